#include "elvoria/app/startup.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>

#include "elvoria/api/api.hpp"
#include "elvoria/api/retro_methods.hpp"
#include "elvoria/app/backup_switches.hpp"
#include "elvoria/app/check.hpp"
#include "elvoria/app/command_line.hpp"
#include "elvoria/app/opening.hpp"
#include "elvoria/app/damaged_library.hpp"
#include "elvoria/app/exit.hpp"
#include "elvoria/core/config.hpp"
#include "elvoria/covers/cover_service.hpp"
#include "elvoria/core/debuglog.hpp"
#include "elvoria/core/dialog_language.hpp"
#include "elvoria/core/i18n.hpp"
#include "elvoria/core/notices.hpp"
#include "elvoria/app/instance.hpp"
#include "elvoria/app/nogui.hpp"
#include "elvoria/app/output_families.hpp"
#include "elvoria/app/service_switches.hpp"
#include "elvoria/library/backup.hpp"
#include "elvoria/library/library.hpp"
#include "elvoria/library/watch.hpp"
#include "elvoria/retro/formats.hpp"
#include "elvoria/retro/renderer.hpp"
#include "elvoria/retro/uade.hpp"
#include "elvoria/remote/remote_access.hpp"
#include "elvoria/server/http_core.hpp"
#include "elvoria/server/media_server.hpp"
#include "elvoria/server/net.hpp"
#include "elvoria/sonos/sonos.hpp"
#include "elvoria/outputs/registry.hpp"
#include "elvoria/util/fs.hpp"
#include "elvoria/util/json_parse.hpp"
#include "elvoria/util/paths.hpp"
#include "elvoria/util/process.hpp"
#include "elvoria/util/text.hpp"
#include "elvoria/window/compositing.hpp"
#include "elvoria/window/shell_module.hpp"
#include "elvoria/youtube/youtube.hpp"

namespace elvoria::app {
namespace fs = std::filesystem;

bool has_switch(const std::vector<std::string>& args, const std::string& name) {
    for (const auto& a : args)
        if (a == name) return true;
    return false;
}

namespace {

// Straight to the descriptor: a thread stuck inside stdio may hold stderr's lock.
void print_error(const std::string& message) {
    // French spaces its colon, English does not.
    const bool english = std::string_view(i18n::LANG.load()) == "en";
    const std::string line = std::string(APP_NAME) + (english ? ": " : " : ") + message + "\n";
    for (std::size_t done = 0; done < line.size();) {
        ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// The language setting as stored, without the side effects of loading the settings.
std::optional<std::string> language_in(const fs::path& data) {
    try {
        auto text = util::read_file(data / "config.json");
        if (!text) return std::nullopt;
        auto stored = util::parse_outside_json(*text);
        if (!stored || !stored->is_object()) return std::nullopt;
        auto it = stored->find("language");
        if (it != stored->end() && it->is_string()) return it->get<std::string>();
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::optional<std::string> language_setting() {
    try {
        return language_in(data_dir());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// For --help and --version, which leave no trace: the data folder is read where it
// lies (under its former name too), never created or moved.
std::optional<std::string> language_setting_untouched() {
#ifdef _WIN32
    const fs::path base = data_base_folder(true);
#else
    const fs::path base = data_base_folder(false);
#endif
    for (const char* name : {"Elvoria", "Tessaly"}) {
        std::error_code ec;
        if (fs::is_directory(base / name, ec)) return language_in(base / name);
    }
    return std::nullopt;
}

// The window opens before the interface API exists; the page it loads once the API is
// built reaches it through this.
class LateBridge : public window::Bridge {
  public:
    void attach(std::shared_ptr<window::Bridge> target) {
        std::lock_guard lock(mutex_);
        target_ = std::move(target);
    }
    std::string call_json(const std::string& method, const std::string& args_json) override {
        std::shared_ptr<window::Bridge> target;
        {
            std::lock_guard lock(mutex_);
            target = target_;
        }
        if (!target) return Json{{"error", "no bridge"}}.dump();
        return target->call_json(method, args_json);
    }

  private:
    std::mutex mutex_;
    std::shared_ptr<window::Bridge> target_;
};

// A config.json that could not be read was set aside: said at every start until the
// owner deals with it, since its settings are no longer in force.
std::vector<std::string> set_aside_notices(const fs::path& data) {
    std::vector<std::string> out;
    std::error_code ec;
    const fs::path bad = data / "config.json.bad";
    if (fs::exists(bad, ec))
        out.push_back(tr("Réglages illisibles mis de côté dans {file} : les réglages par défaut "
                         "s'appliquent",
                         {{"file", util::display_path(bad)}}));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const bool nogui = has_switch(args, "--nogui");
    if (has_switch(args, "--help") || has_switch(args, "--version")) {
        i18n::set_language(language_setting_untouched());
        std::fputs((has_switch(args, "--help") ? help_text() : version_text()).c_str(), stdout);
        leave(0);
    }
    // Still ignored (a restart passes them on), but a typo should not go unnoticed.
    const auto unknown_ones = unknown_switches(args);
    if (!unknown_ones.empty()) i18n::set_language(language_setting_untouched());
    for (const auto& unknown : unknown_ones)
        print_error(tr("option inconnue {name}, ignorée (voir --help)", {{"name", unknown}}));

    // Idle connections to both servers cost a descriptor each.
    server::raise_descriptor_limit();

    fs::path data;
    try {
        data = data_dir();
    } catch (const std::exception& e) {
        print_error(e.what());
        return 1;
    }

    {
        std::string out, error;
        std::error_code cwd_ec;
        if (auto status = run_backup_switch(args, data, fs::current_path(cwd_ec), out, error,
                                            [] { i18n::set_language(language_setting()); })) {
            if (*status == 0)
                std::printf("%s\n", out.c_str());
            else
                print_error(error);
            leave(*status);
        }
    }

    {
        std::string out, error;
        std::error_code cwd_ec;
        const fs::path cwd = fs::current_path(cwd_ec);
        i18n::set_language(language_setting());
        if (auto status = run_service_switch(args, data, cwd, out, error)) {
            if (*status == 0) {
                std::fputs(out.c_str(), stdout);
                std::fflush(stdout);
            } else {
                print_error(error);
            }
            leave(*status);
        }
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
            if (nogui) {
                // A service manager restarting a duplicate for ever would hide it.
                i18n::set_language(language_setting());
                auto where = instance.ask_running("where", Json::object());
                std::string lines = where ? address_lines(*where) : "";
                print_error(lines.empty()
                                ? tr("une autre instance tourne déjà (max_instances atteint)")
                                : tr("une autre instance sert déjà les téléphones (max_instances "
                                     "atteint) :") +
                                      "\n" + lines.substr(0, lines.size() - 1));
                leave(1);
            }
            try {
                std::error_code cwd_ec;
                if (!nogui) hand_over(data, file_arguments(args, fs::current_path(cwd_ec)));
            } catch (const std::exception& e) {
                print_error(e.what());  // the knock still brings the window to the front
            }
            instance.wake_first();
            leave(0);
        }
    } catch (const std::exception& e) {
        print_error(e.what());
        leave(1);
    }

    // A restore staged by the settings page replaces the files before anything reads them;
    // one whose staging was killed midway is thrown away.
    bool restored = false;
    try {
        library::remove_abandoned_staging(data);
        restored = library::apply_pending_import(data);
    } catch (const std::exception& e) {
        print_error(e.what());
    }

    // Only the headless loop handles these; threads started from here inherit the mask.
    if (nogui) block_termination_signals();
    // Sets the environment the browser reads, so before the first thread starts.
    if (!nogui) window::choose_compositing();
    // Before any thread reads the environment, and before the toolkit reads its locale.
    if (!nogui) i18n::use_dialog_language(i18n::set_language(language_in(data)));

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
    // Said in the language of the settings the restore brought back.
    if (restored)
        core::add_notice(tr("La sauvegarde a été restaurée : ce qu'elle a remplacé est gardé dans "
                            "le dossier de données, sous « avant-import »."));
    const std::vector<std::string> notices = set_aside_notices(data);
    for (const auto& notice : notices) print_error(notice);
    try {
        debuglog::configure(data / "debug.log",
                            config->get_bool("debug_log", false) && config->get_bool("elite", false));
    } catch (const std::exception& e) {
        print_error(e.what());
    }

    // The toolkit and its browser are the slowest part of opening the window. Their
    // module loads on a thread of its own while the services below are built; the
    // window then opens straight on the page, which the media server serves by then.
    // Started only now, so that the module's messages come in the user's language.
    std::unique_ptr<window::Shell> shell;
    const window::ShellModule* gui = nullptr;
    std::shared_ptr<window::Window> main_window;
    auto late_bridge = std::make_shared<LateBridge>();
    std::future<const window::ShellModule*> gui_loading;
    if (!nogui)
        gui_loading = std::async(std::launch::async, [] {
            return &window::load_shell_module(window::shell_module_path(util::executable_path()),
                                              VERSION);
        });

    // The library classifies files through retro detection and the UADE bridge.
    auto retro_formats = std::make_unique<retro::Formats>(
        retro::Tools::locate(util::default_tools_dir()), uade.get());
    std::unique_ptr<library::Library> music;
    try {
        const fs::path db = data / "library.db";
        open_or_replace_database(db, [&] {
            music = std::make_unique<library::Library>(
                db, library::retro_hooks(*retro_formats, uade.get()));
        });
    } catch (const std::exception& e) {
        print_error(e.what());
        leave(1);
    }
    music->hide_junk = config->get_bool("hide_legacy_in_music_folders", true);
    music->hide_dups = config->get_bool("hide_duplicates", true);

    // Tracks and their pictures are served from within the music folders as they are
    // configured at the time.
    const server::FolderReader music_folders = [&cfg = *config] {
        std::vector<fs::path> folders;
        Json stored = cfg.get("music_folders");
        if (stored.is_array())
            for (const auto& f : stored)
                if (f.is_string() && !util::trim(f.get<std::string>()).empty())
                    folders.emplace_back(f.get<std::string>());
        return folders;
    };

    // The cover switches are read on every use, so the settings screen reaches the worker at once.
    std::shared_ptr<covers::CoverService> cover_service;
    try {
        Config& cfg = *config;
        cover_service = std::make_shared<covers::CoverService>(
            *music, data / "covers", [&cfg] { return cfg.get_bool("online_covers", true); },
            nullptr, [&cfg] { return cfg.get_bool("demo_covers", false); },
            std::make_shared<covers::DemoSource>(), music_folders);
        music->on_scan_done.push_back([c = cover_service.get()] { c->backfill(); });
    } catch (const std::exception& e) {
        print_error(e.what());
    }

    // A scan frees nearly all it allocated, spread over its readers' arenas, which glibc
    // would otherwise keep for good.
    music->on_scan_done.push_back([] { ::malloc_trim(0); });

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
            [lib = music.get()](std::int64_t id) { return lib->track(id); },
            server::port_setting(config->get("port"), 8765), cover_service, renderer,
            server::MediaServer::default_web_dir(), music_folders);
        media->start();
        media->set_focus_key(instance.key());
    } catch (const std::exception& e) {
        print_error(e.what());
        leave(1);
    }
    try {
        instance.publish(media->port());
    } catch (const std::exception& e) {
        // Only a later start's knock is lost, e.g. on a full disk.
        debuglog::log.warning("instance non publiée : {}", e.what());
        print_error(e.what());
    }

    // The page's calls wait in the event loop, which runs once the interface API below
    // is attached to the bridge.
    if (!nogui) {
        try {
            gui = gui_loading.get();
            // The module keeps a language of its own, never set: its refusal is said here.
            if (!gui->display_available())
                throw std::runtime_error(
                    tr("Impossible d'ouvrir une fenêtre : aucun affichage disponible"));
            shell = gui->make_shell(data / "webview");
            window::WindowOptions options;
            options.title = APP_NAME;
            options.url = media->base_url() + "/ui/index.html";
            options.bridge = late_bridge;
            // This browser always knows system-ui: the families the page lists after it
            // are for browsers that do not, and each one missing here cost about 15 ms of
            // the first layout in font lookups.
            options.user_style = ":root { --font: system-ui, sans-serif !important; }";
            main_window = shell->create_window(options);
        } catch (const std::exception& e) {
            print_error(e.what());
            leave(1);
        }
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
    api->attach_outputs(std::make_shared<outputs::Outputs>(output_families(config.get())));

    api->attach_covers(cover_service);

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

    std::unique_ptr<HeadlessNotice> headless;
    if (nogui) headless = std::make_unique<HeadlessNotice>(data, *remote, notices);
    {
        ServiceLinks links;
        links.where = [r = remote.get()] {
            if (!r->running()) return Json::object();
            Json status = r->status();
            return Json{{"addresses", status.value("addresses", Json::array())},
                        {"port", r->port().value_or(0)}};
        };
        links.pair = [r = remote.get(), h = headless.get(), where = links.where] {
            if (h) return h->issue();
            if (!r->running())
                throw std::runtime_error(
                    tr("L'accès à distance n'est pas activé dans l'instance en cours"));
            Json answer = where();
            Json code = r->new_code();
            answer["code"] = code["code"];
            answer["expires_in"] = code["expires_in"];
            return answer;
        };
        // As the settings page does it: the list changes, then its scan starts.
        links.add_folder = [a = api.get()](const std::string& path) {
            Json answer = a->call("add_folder", Json::array({path}));
            a->call("scan", Json::array());
            return answer;
        };
        links.remove_folder = [a = api.get()](const std::string& path) {
            Json answer = a->call("remove_folder", Json::array({path}));
            a->call("scan", Json::array());
            return answer;
        };
        links.folders = [c = config.get()] {
            Json folders = Json::array();
            Json stored = c->get("music_folders");
            if (stored.is_array())
                for (const auto& f : stored)
                    if (f.is_string()) folders.push_back(f);
            return Json{{"folders", folders}};
        };
        media->set_on_command([links](const std::string& name, const std::string& body) {
            return answer_service_command(name, body, links);
        });
    }

    // The index follows its folders; a window launch catches up with what changed while
    // closed (a headless service scans below anyway).
    std::shared_ptr<library::FolderWatch> watch;
    try {
        Config& cfg = *config;
        library::WatchLinks links;
        links.folders = [&cfg] {
            std::vector<fs::path> out;
            Json stored = cfg.get("music_folders");
            if (stored.is_array())
                for (const auto& f : stored)
                    if (f.is_string()) out.emplace_back(f.get<std::string>());
            return out;
        };
        links.enabled = [&cfg] { return cfg.get_bool("watch_folders", true); };
        links.rescan_minutes = [&cfg] { return rescan_minutes_setting(cfg.get("rescan_minutes")); };
        links.start_scan = [a = api.get()] {
            return a->call("scan", Json::array()).value("started", false);
        };
        links.scanning = [lib = music.get()] {
            return lib->scan_status().value("scanning", false);
        };
        links.ignore = {data};
        watch = std::make_shared<library::FolderWatch>(std::move(links));
        api->attach_watch([w = watch.get()] { w->rearm(); },
                          [w = watch.get()] { return w->status(); });
        watch->start(!nogui && config->get_bool("watch_folders", true));
    } catch (const std::exception& e) {
        print_error(e.what());
    }

    if (nogui) {
        int status = 0;
        try {
            // A headless service that never indexed its folders would serve nothing.
            Json folders = config->get("music_folders");
            if (folders.is_array() && !folders.empty()) api->call("scan", Json::array());
            status = serve_headless(*headless);
        } catch (const std::exception& e) {
            print_error(e.what());
            status = 1;
        }
        media->set_on_command(nullptr);
        remote->stop();
        api->shutdown();
        media->stop();
        leave(status);
    }

    // The YouTube window needs the shell, so the controller exists in window mode only.
    auto youtube_mode = std::make_shared<youtube::YouTube>(*media, *sonos, shell.get());
    api->attach_youtube(youtube_mode);

    // Media keys reach the page through the window, which exists only below.
    auto keys_window = std::make_shared<std::weak_ptr<window::Window>>();
    auto media_keys = gui->media_keys(
        instance.slot() <= 1 ? std::string("elvoria") : "elvoria.instance" + std::to_string(::getpid()),
        "org.elvoria.Elvoria", [keys_window](const std::string& name, double value) {
            auto window = keys_window->lock();
            if (!window) return;
            try {
                if (name == "raise") {
                    window->restore();
                    window->show();
                    return;
                }
                window->evaluate_js("window.elvoriaMedia && window.elvoriaMedia(" + Json(name).dump() + ", " +
                                    Json(value).dump() + ")");
            } catch (...) {
            }
        });
    api->attach_desktop(media_keys);
    std::error_code cwd_ec;
    api->offer_files(file_arguments(args, fs::current_path(cwd_ec)));

    late_bridge->attach(api);
    *keys_window = main_window;
    api->attach_window(main_window);
    media->set_on_focus([w = std::weak_ptr<window::Window>(main_window), api, data] {
        auto window = w.lock();
        if (!window) return;
        try {
            window->restore();
            window->show();
            window->set_topmost(true);
            window->set_topmost(false);
            // A later start may have left files to open before knocking.
            auto files = take_handed_over(data);
            if (!files.empty()) {
                api->offer_files(std::move(files));
                window->evaluate_js("window.elvoriaOpenFiles && window.elvoriaOpenFiles()");
            }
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

    media->set_on_command(nullptr);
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
