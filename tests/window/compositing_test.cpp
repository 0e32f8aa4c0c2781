// Compositing is turned off only where GL would be drawn by the processor.
#include <gtest/gtest.h>

#include <map>

#include "elvoria/window/compositing.hpp"
#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using elvoria::testing::TempDir;
using elvoria::testing::write_text;
namespace fs = std::filesystem;

TEST(Compositing, OffOnlyWhereGlIsSoftwareAndTheUserHasNotChosen) {
    // A render node of any card counts as hardware GL, while card0 alone does not. The two
    // expected values differ only in the last two cases: once WEBKIT_DISABLE_COMPOSITING_MODE is
    // set, to 0 or 1, compositing_off answers false and the user's setting stands.
    struct Case {
        const char* name;
        std::vector<std::string> devices;  // what /dev/dri holds; empty: no such folder
        bool nvidia;
        std::map<std::string, std::string> env;
        bool software;
        bool off;
    } cases[] = {
        {"no GPU at all", {}, false, {}, true, true},
        {"a GPU with its render node", {"card0", "renderD128"}, false, {}, false, false},
        {"a plain frame buffer", {"card0"}, false, {}, true, true},
        {"a second GPU's node", {"card0", "card1", "renderD129"}, false, {}, false, false},
        {"NVIDIA's driver without a node", {}, true, {}, false, false},
        {"software GL forced", {"renderD128"}, false, {{"LIBGL_ALWAYS_SOFTWARE", "1"}}, true, true},
        {"software GL declined",
         {"renderD128"},
         false,
         {{"LIBGL_ALWAYS_SOFTWARE", "0"}},
         false,
         false},
        {"llvmpipe named", {"renderD128"}, false, {{"GALLIUM_DRIVER", "llvmpipe"}}, true, true},
        {"a hardware driver named",
         {"renderD128"},
         false,
         {{"GALLIUM_DRIVER", "iris"}},
         false,
         false},
        {"user keeps compositing",
         {},
         false,
         {{"WEBKIT_DISABLE_COMPOSITING_MODE", "0"}},
         true,
         false},
        {"user turned it off already",
         {},
         false,
         {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}},
         true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir base;
        // The offer carries all that the decision looks at, so these paths in a temporary folder
        // keep the real /dev of the machine out of the result.
        window::GlOffer offer;
        offer.dri_dir = base / "dri";
        offer.nvidia_control = base / "nvidiactl";
        // Without devices the folder itself is missing, as on a machine with no GPU.
        if (!c.devices.empty()) fs::create_directories(offer.dri_dir);
        // These are empty ordinary files, so their names and presence are all there is to judge
        // by.
        for (const auto& d : c.devices) write_text(offer.dri_dir / d, "");
        if (c.nvidia) write_text(offer.nvidia_control, "");
        // An unset variable gives nullopt, which is not the same as one set to "0". Only the
        // case's own map is read, never the environment of the test run.
        offer.env = [&c](const char* name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(window::gl_is_software(offer), c.software);
        EXPECT_EQ(window::compositing_off(offer), c.off);
    }
}
