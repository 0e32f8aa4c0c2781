#pragma once
// Whether the browser composites its pages with GL, chosen from what the machine offers
// before the toolkit starts.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace elvoria::window {

// What the choice looks at: the device folder and the environment.
struct GlOffer {
    std::filesystem::path dri_dir = "/dev/dri";
    std::filesystem::path nvidia_control = "/dev/nvidiactl";
    std::function<std::optional<std::string>(const char*)> env;  // unset when empty
};

// True when GL would be rendered by the processor (llvmpipe, softpipe).
bool gl_is_software(const GlOffer& offer);

// Whether to turn the browser's compositing off: GL is software-rendered and the user
// has not said either way (WEBKIT_DISABLE_COMPOSITING_MODE).
bool compositing_off(const GlOffer& offer);

// Applies that choice (and keeps GTK from setting GL up) for this process and the
// browser processes it starts, through the environment they inherit: call it before
// any thread starts.
void choose_compositing();

}  // namespace elvoria::window
