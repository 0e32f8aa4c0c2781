#include "elvoria/window/compositing.hpp"

#include <cstdlib>
#include <system_error>

namespace elvoria::window {
namespace fs = std::filesystem;

namespace {

constexpr const char* DISABLE_COMPOSITING = "WEBKIT_DISABLE_COMPOSITING_MODE";

std::optional<std::string> process_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

bool truthy(const std::optional<std::string>& value) {
    return value && !value->empty() && *value != "0" && *value != "false" && *value != "no";
}

bool has_render_node(const fs::path& dri) {
    std::error_code ec;
    for (fs::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind("renderD", 0) == 0) return true;
    return false;
}

}  // namespace

bool gl_is_software(const GlOffer& offer) {
    auto env = offer.env ? offer.env : process_env;
    if (truthy(env("LIBGL_ALWAYS_SOFTWARE"))) return true;
    if (auto driver = env("GALLIUM_DRIVER");
        driver && (*driver == "llvmpipe" || *driver == "softpipe"))
        return true;
    // Asking GL for its renderer would itself set GL up, the very cost in question. A GPU
    // that Mesa can draw with always has a render node; without one (no GPU, or a plain
    // frame buffer such as simpledrm) Mesa falls back to llvmpipe. NVIDIA's own driver
    // may draw without a render node.
    std::error_code ec;
    if (fs::exists(offer.nvidia_control, ec)) return false;
    return !has_render_node(offer.dri_dir);
}

bool compositing_off(const GlOffer& offer) {
    auto env = offer.env ? offer.env : process_env;
    if (env(DISABLE_COMPOSITING)) return false;
    // Compositing through llvmpipe costs the browser a GL set-up in its processes and
    // draws no faster than its plain software path: on such machines it is all cost. On
    // a real GPU it stays on, for smooth scrolling and video.
    return gl_is_software(offer);
}

void choose_compositing() {
    if (!compositing_off(GlOffer{})) return;
    ::setenv(DISABLE_COMPOSITING, "1", 0);
    // Without compositing nothing of ours draws with GL, yet GTK probes GLX when it opens
    // the display, which maps llvmpipe and LLVM: tens of milliseconds for nothing.
    ::setenv("GDK_GL", "disable", 0);
}

}  // namespace elvoria::window
