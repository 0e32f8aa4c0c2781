/*
 * Gives each test a Renderer over its own temporary folder, with converters and options the test
 * can replace. A test changes conv first and then calls make(), which hands the converters to a
 * new Renderer. Limits and options are read through callbacks, so they can still be changed later.
 * CollectSink gathers what a source writes, including the part that came before an exception.
 */
#pragma once
// A renderer over a fresh cache, with the real converters and, where a test asks for
// it, a stand-in emulator from tests/fakes.

#include <atomic>
#include <memory>
#include <string>

#include "elvoria/retro/formats.hpp"
#include "elvoria/retro/renderer.hpp"
#include "elvoria/retro/tools.hpp"
#include "tests/support/temp_dir.hpp"

namespace elvoria::testing {

inline std::string fake(const std::string& name) {
    return std::string(ELVORIA_SOURCE_DIR) + "/tests/fakes/" + name;
}

struct CollectSink : server::Sink {
    std::string data;
    void write(std::string_view d) override { data.append(d); }
};

class RendererFixture {
  public:
    RendererFixture()
        : tools(retro::Tools::locate(dir / "tools")),
          formats(tools, nullptr),
          conv(retro::default_converters(tools, formats, nullptr)) {}

    retro::Renderer& make() {
        // A second call destroys the earlier renderer, so references to it from before no longer
        // hold.
        renderer = std::make_unique<retro::Renderer>(
            dir / "render", [this] { return max_mb.load(); },
            [this] { return loop_seconds.load(); },
            [this] {
                // The renderer may ask for the options from its own threads, so they are copied
                // out under the lock.
                std::lock_guard lock(m);
                return options;
            },
            [] { return 2048; }, conv);
        return *renderer;
    }

    void set_options(Json o) {
        std::lock_guard lock(m);
        options = std::move(o);
    }

    // Every run of the module converter is counted in a file.
    void count_module_runs() {
        // The original is copied first, since the new lambda replaces it and would otherwise call
        // itself.
        auto real = conv.module;
        conv.module = [this, real](const Json& t, int loops, const std::filesystem::path& out) {
            auto argv = real(t, loops, out);
            argv.insert(argv.begin(), {fake("counting_exec"), (dir / "module-runs").string()});
            return argv;
        };
    }
    int module_runs() const {
        auto text = read_text(dir / "module-runs");
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }

    // The order of the members matters: dir comes first because the others are built from it, and
    // renderer comes last so that it is destroyed before the state its callbacks read.
    TempDir dir;
    retro::Tools tools;
    retro::Formats formats;
    retro::Converters conv;
    std::atomic<int> max_mb{1024};
    std::atomic<int> loop_seconds{300};
    std::mutex m;
    Json options = Json::object();
    std::unique_ptr<retro::Renderer> renderer;
};

}  // namespace elvoria::testing
