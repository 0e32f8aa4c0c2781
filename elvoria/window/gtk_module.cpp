// The entry of the shell module: the GTK + WebKitGTK shell and the media keys.
#include "elvoria/core/version.hpp"
#include "elvoria/window/shell_module.hpp"

namespace elvoria::window {
namespace {

NowPlayingSink gtk_media_keys(std::string bus_name, std::string desktop_entry,
                              MediaKeys::Command on_command) {
    auto keys = std::make_shared<MediaKeys>(std::move(bus_name), std::move(desktop_entry),
                                            std::move(on_command));
    return [keys](const NowPlaying& now) { keys->update(now); };
}

const ShellModule MODULE{SHELL_MODULE_ABI, core::VERSION, &display_available, &make_gtk_shell,
                         &gtk_media_keys};

}  // namespace
}  // namespace elvoria::window

extern "C" __attribute__((visibility("default"))) const elvoria::window::ShellModule*
elvoria_shell_module() {
    return &elvoria::window::MODULE;
}
