#include "elvoria/app/startup.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "elvoria/api/api.hpp"
#include "elvoria/api/retro_methods.hpp"
#include "elvoria/app/check.hpp"
#include "elvoria/core/config.hpp"
#include "elvoria/core/debuglog.hpp"
#include "elvoria/core/i18n.hpp"
#include "elvoria/app/instance.hpp"
#include "elvoria/app/nogui.hpp"
#include "elvoria/library/library.hpp"
#include "elvoria/retro/formats.hpp"
#include "elvoria/retro/renderer.hpp"
#include "elvoria/retro/uade.hpp"
#include "elvoria/remote/remote_access.hpp"
#include "elvoria/server/media_server.hpp"
#include "elvoria/server/net.hpp"
#include "elvoria/sonos/sonos.hpp"
#include "elvoria/util/fs.hpp"
#include "elvoria/util/paths.hpp"
#include "elvoria/util/process.hpp"
#include "elvoria/window/shell.hpp"

namespace elvoria::app {
namespace fs = std::filesystem;

bool has_switch(const std::vector<std::string>& args, const std::string& name) {
    for (const auto& a : args)
        if (a == name) return true;
    return false;
}

namespace {

// Background threads never keep the process alive, and must not see static
// destructors run under their feet.
[[noreturn]] void leave(int status) {
    std::cout.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}

void print_error(const std::string& message) {
    std::fprintf(stderr, "%s : %s\n", APP_NAME, message.c_str());
}

int run_nogui(const fs::path& data, remote::RemoteAccess& remote) {
    std::string code = remote.new_code()["code"].get<std::string>();
    Json addresses = remote.status()["addresses"];
    std::vector<std::string> list;
    for (const auto& a : addresses) list.push_back(a.get<std::string>());
    std::string text = nogui_text(list, remote.port().value_or(0), code);
    util::write_file_atomic(data / "nogui.txt", text);
    if (isatty(STDOUT_FILENO)) {
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
    }
    wait_for_termination();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const bool nogui = has_switch(args, "--nogui");

    fs::path data;
    try {
        data = data_dir();
    } catch (const std::exception& e) {
        print_error(e.what());
        return 1;
    }

    if (has_switch(args, "--check")) {
        try {
            auto path = check(data);
            std::printf("%s\n", util::display_path(path).c_str());
        } catch (const std::exception& e) {
            print_error(e.what());
            leave(1);
        }
        leave(0);
    }

    InstanceLock instance(data);
    try {
        if (!instance.acquire(Config(data / "config.json").get("max_instances"))) {
            instance.wake_first();
            leave(0);
        }
    } catch (const std::exception& e) {
        print_error(e.what());
        leave(1);
    }

    // Only the headless loop handles these; threads started from here inherit the mask.
    if (nogui) block_termination_signals();

    // WSL may take a while to start: let it do so while the window opens.
    auto uade = std::make_shared<retro::UadeBridge>(retro::UadeOptions::from_environment(util::default_tools_dir(), data));
    uade->warm_up();

    std::unique_ptr<Config> config;
    try {
        config = std::make_unique<Config>(data / "config.json");
    } catch (const std::exception& e) {
        print_error(e.what());
        leave(1);
    }
    {
        Json language = config->get("language");
        i18n::set_language(language.is_string() ? std::optional(language.get<std::string>())
                                                : std::nullopt);
    }
    try {
        debuglog::configure(data / "debug.log",
                            config->get_bool("debug_log", false) && config->get_bool("elite", false));
    } catch (const std::exception& e) {
        print_error(e.what());
    }

    // The library classifies files through retro detection and the UADE bridge.
    auto retro_formats = std::make_unique<retro::Formats>(
        retro::Tools::locate(util::default_tools_dir()), uade.get());
    std::unique_ptr<library::Library> music;
    try {
        music = std::make_unique<library::Library>(data / "library.db",
                                                   library::retro_hooks(*retro_formats, uade.get()));
    } catch (const std::exception& e) {
        print_error(e.what());
        leave(1);
    }
    music->hide_junk = config->get_bool("hide_legacy_in_music_folders", true);
    music->hide_dups = config->get_bool("hide_duplicates", true);

    // The renderer reads its limits and sound options on every use, so that a change
    // made in the settings screen applies at once.
    std::shared_ptr<retro::Renderer> renderer;
    try {
        Config& cfg = *config;
        renderer = std::make_shared<retro::Renderer>(
            data / "render", [&cfg] { return cfg.get_int("legacy_cache_mb", 1024); },
            [&cfg] { return cfg.get_int("amiga_loop_seconds", 300); },
            [&cfg] {
                return Json{{"clock", cfg.get("legacy_clock")}, {"led", cfg.get("amiga_led")},
                            {"reverse", cfg.get("amiga_reverse")}, {"wide", cfg.get("legacy_3d")},
                            {"loops", cfg.get("legacy_loops")}};
            },
            [&cfg] { return cfg.get_int("render_cache_mb", 2048); },
            retro::default_converters(retro_formats->tools(), *retro_formats, uade.get()));
        renderer->set_on_duration([lib = music.get()](long long id, double s) { lib->set_duration(id, s); });
    } catch (const std::exception& e) {
        print_error(e.what());
    }

    std::unique_ptr<server::MediaServer> media;
    try {
        media = std::make_unique<server::MediaServer>(
            [lib = music.get()](std::int64_t id) { return lib->track(id); }, config->get_int("port", 8765),
            nullptr, renderer);
        media->start();
        instance.publish(media->port());
        media->set_focus_key(instance.key());
    } catch (const std::exception& e) {
        print_error(e.what());
        leave(1);
    }

    sonos::ManagerLinks sonos_links;
    sonos_links.album_id_for_key = [lib = music.get()](const std::string& key) { return lib->album_id_for_key(key); };
    if (renderer) sonos_links.prefetch = [renderer](const std::vector<Json>& t) { renderer->prefetch(t, true); };
    auto sonos = std::make_shared<sonos::SonosManager>(*media, sonos_links);

    auto api = std::make_shared<api::Api>(
        *config, data / "debug.log", api::Services{music.get(), media.get(), retro_formats.get(), uade.get()});
    {
        auto links = std::make_shared<api::RetroLinks>();
        links->renderer = renderer;
        links->tools = &retro_formats->tools();
        links->uade = uade.get();
        links->track = [lib = music.get()](std::int64_t id) { return lib->track(id); };
        links->warm = [m = media.get()](const Json& t) { m->warm(t, false); };
        api->attach_retro(links);
    }
    api->attach_sonos(sonos);

    remote::RemoteOptions remote_options;
    // Any globally routed address serves: nothing is sent to it.
    remote_options.towards_internet = [] { return std::optional(server::local_ip_towards("1.1.1.1")); };
    auto remote = std::make_shared<remote::RemoteAccess>(*config, *api, *media, remote_options);
    api->attach_remote(remote);
    if (nogui || config->get_bool("remote_enabled", false)) {
        try {
            remote->start();
        } catch (const std::exception& e) {
            // The settings page shows the error; without a window it ends the program.
            if (nogui) {
                print_error(e.what());
                media->stop();
                leave(1);
            }
        }
    }

    if (nogui) {
        int status = 0;
        try {
            // A headless service that never indexed its folders would serve nothing.
            Json folders = config->get("music_folders");
            if (folders.is_array() && !folders.empty()) api->call("scan", Json::array());
            status = run_nogui(data, *remote);
        } catch (const std::exception& e) {
            print_error(e.what());
            status = 1;
        }
        remote->stop();
        api->shutdown();
        media->stop();
        leave(status);
    }

    std::unique_ptr<window::Shell> shell;
    try {
        shell = window::make_gtk_shell(data / "webview");
    } catch (const std::exception& e) {
        print_error(e.what());
        leave(1);
    }
    window::WindowOptions options;
    options.title = APP_NAME;
    options.url = media->base_url() + "/ui/index.html";
    options.bridge = api;
    auto main_window = shell->create_window(options);
    api->attach_window(main_window);
    media->set_on_focus([w = std::weak_ptr<window::Window>(main_window)] {
        auto window = w.lock();
        if (!window) return;
        try {
            window->restore();
            window->show();
            window->set_topmost(true);
            window->set_topmost(false);
        } catch (...) {
        }
    });
    window::Shell* shell_ptr = shell.get();
    main_window->on_closed([shell_ptr, main_window] {
        for (auto& other : shell_ptr->windows()) {
            if (other == main_window) continue;
            try {
                other->destroy();
            } catch (...) {
            }
        }
    });
    shell->run();

    remote->stop();
    api->shutdown();
    media->stop();
    if (api->restart_requested.load()) {
        instance.release();
        std::vector<std::string> command{util::executable_path().string()};
        command.insert(command.end(), args.begin(), args.end());
        try {
            util::spawn_detached(command);
        } catch (const std::exception& e) {
            print_error(e.what());
        }
    }
    leave(0);
}

}  // namespace elvoria::app
