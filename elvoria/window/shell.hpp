#pragma once
// The window shell: desktop windows with an embedded browser and a script bridge.
// Every Window operation may be called from any thread; it runs on the toolkit's
// thread and returns once done.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace elvoria::window {

// The object whose methods the page may call by name. `args_json` is a JSON array of
// positional arguments; the result is JSON text. Called off the toolkit's thread.
class Bridge {
public:
    virtual ~Bridge() = default;
    virtual std::string call_json(const std::string& method, const std::string& args_json) = 0;
};

// "Sauvegarde Elvoria (*.zip)" gives the description and the patterns.
struct FileFilter {
    std::string description;
    std::vector<std::string> patterns;
};
FileFilter parse_filter(std::string_view text);

struct WindowOptions {
    std::string title = "Elvoria";
    std::string url;
    int width = 1280;
    int height = 800;
    int min_width = 340;
    int min_height = 520;
    std::string background = "#121212";
    std::shared_ptr<Bridge> bridge;
    // The page reaches the bridge as window[bridge_name].call(method, ...args) and
    // window[bridge_name].api.method(...args), both returning promises.
    std::string bridge_name = "elvoria";
    // Run at the end of every page load in the main frame (the YouTube page script).
    std::string user_script;
    // A style sheet over every page in the main frame, above the page's own rules.
    std::string user_style;
};

class Window {
public:
    virtual ~Window() = default;
    virtual void restore() = 0;
    virtual void show() = 0;
    virtual void set_topmost(bool on) = 0;
    virtual void resize(int width, int height) = 0;
    virtual std::pair<int, int> size() = 0;
    virtual bool maximized() = 0;
    virtual void toggle_fullscreen() = 0;
    virtual bool fullscreen() = 0;
    virtual void destroy() = 0;
    virtual void load_url(const std::string& url) = 0;
    virtual void evaluate_js(const std::string& script) = 0;
    virtual std::string current_url() = 0;
    virtual void on_loaded(std::function<void()> callback) = 0;
    virtual void on_closed(std::function<void()> callback) = 0;
    // Native dialogs; they block the caller until the user answers.
    virtual std::optional<std::string> choose_folder() = 0;
    virtual std::vector<std::string> open_files(const std::vector<std::string>& filters,
                                                bool multiple) = 0;
    virtual std::optional<std::string> save_file(const std::vector<std::string>& filters,
                                                 const std::string& suggested_name) = 0;
};

class Shell {
public:
    virtual ~Shell() = default;
    virtual std::shared_ptr<Window> create_window(const WindowOptions& options) = 0;
    virtual std::vector<std::shared_ptr<Window>> windows() = 0;
    // Runs the event loop on the calling thread until every window is closed.
    virtual void run() = 0;
};

// Whether a display can be opened (false under a bare terminal).
bool display_available();

// The GTK + WebKitGTK shell, keeping the browser's storage in `storage_dir`.
std::unique_ptr<Shell> make_gtk_shell(const std::filesystem::path& storage_dir);

}  // namespace elvoria::window
