#pragma once
// The window shell lives in a module of its own, loaded only when a window opens, so
// that --check, --nogui and the other switches never map the toolkit and its browser.

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "elvoria/window/media_keys.hpp"
#include "elvoria/window/shell.hpp"

namespace elvoria::window {

// Raised whenever the layout of ShellModule or of the classes it hands out changes.
constexpr int SHELL_MODULE_ABI = 1;
constexpr const char* SHELL_MODULE_FILE = "elvoria-gtk.so";
// extern "C" const ShellModule* elvoria_shell_module(void)
constexpr const char* SHELL_MODULE_ENTRY = "elvoria_shell_module";

// What the page reports as playing, handed to the desktop's sound menu.
using NowPlayingSink = std::function<void(const NowPlaying&)>;

struct ShellModule {
    int abi;
    const char* version;  // the program version the module was built with
    bool (*display_available)();
    std::unique_ptr<Shell> (*make_shell)(const std::filesystem::path& storage_dir);
    // Takes the media keys on the session bus; the sink keeps them alive.
    NowPlayingSink (*media_keys)(std::string bus_name, std::string desktop_entry,
                                 MediaKeys::Command on_command);
};

// Beside the program's bin folder, as installed and as built: <prefix>/lib/elvoria.
std::filesystem::path shell_module_path(const std::filesystem::path& executable);

// A module that is absent, damaged or from another build; the message is for the user.
class ShellModuleError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Loads the module at `path` once per process (later calls return the first result).
// `version` must match the module's.
const ShellModule& load_shell_module(const std::filesystem::path& path, const std::string& version);

}  // namespace elvoria::window
