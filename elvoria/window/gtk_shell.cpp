/*
 * Builds desktop windows, each a GTK window around a WebKit view, and lets other threads drive
 * them. Calls that touch widgets pass through on_gtk, which runs them on the thread that
 * initialised GTK and hands back the result, so that thread's loop must be turning for other
 * threads to get an answer. A page call goes the other way: it arrives on the GTK thread, is
 * answered by the bridge on a thread of its own, and returns through an idle callback. The shell
 * shares one browser context among its windows and leaves the main loop when the last open one is
 * destroyed. display_available must come first, on the thread that will run the loop.
 */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "elvoria/util/json_parse.hpp"
#include "elvoria/window/shell.hpp"

namespace elvoria::window {
namespace {

// The thread that initialised GTK owns every widget.
std::thread::id gtk_thread;

// False on every thread until display_available has recorded the GTK thread, since a default
// thread id equals that of no running thread.
bool on_gtk_thread() { return std::this_thread::get_id() == gtk_thread; }

// Runs `fn` on the toolkit's thread and waits for its result.
template <typename F>
auto on_gtk(F&& fn) -> decltype(fn()) {
    using R = decltype(fn());
    // Already on the toolkit's thread: queuing and then waiting would block the very loop that has
    // to run the task.
    if (on_gtk_thread()) return fn();
    // The packaged task stores the result or the exception, so a throw inside `fn` reaches the
    // waiting caller and does not unwind through GLib's C frames.
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto future = task->get_future();
    // GLib carries only a plain pointer, so the shared pointer travels in a heap holder; the
    // destroy notify below deletes it when the source is removed.
    auto* holder = new std::shared_ptr<std::packaged_task<R()>>(task);
    // Default priority puts the task ahead of ordinary idle work, so a busy window does not keep
    // the caller waiting behind it.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (**static_cast<std::shared_ptr<std::packaged_task<R()>>*>(data))();
            // One run only: a packaged task throws if it is called a second time.
            return G_SOURCE_REMOVE;
        },
        holder,
        [](gpointer data) { delete static_cast<std::shared_ptr<std::packaged_task<R()>>*>(data); });
    // Blocks until the main loop has run the task. The GTK thread must therefore never wait for a
    // thread that may be in here, or both stand still.
    return future.get();
}

std::string js_string(const std::string& s) {
    std::string out = "\"";
    // Unsigned, so that bytes from 0x80 up do not turn negative where char is signed and fall into
    // the control character branch.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Page side of the bridge. A call is posted as the method, a line break and the JSON array of
// arguments: call("seek", 5) sends "seek", a break, then "[5]". JSON.stringify escapes breaks
// inside strings, so on_message can split at the first one. The proxy turns any property name into
// such a call, so new bridge methods need no change here; the early return keeps an object already
// installed under that name.
std::string bridge_script(const std::string& name) {
    return "(() => {\n"
           "  const name = " + js_string(name) + ";\n"
           "  if (window[name]) return;\n"
           "  const handler = window.webkit.messageHandlers[name];\n"
           "  const call = (method, ...args) =>\n"
           "    handler.postMessage(String(method) + '\\n' + JSON.stringify(args))\n"
           "      .then((text) => JSON.parse(text));\n"
           "  const api = new Proxy({}, { get: (_, m) => (...args) => call(String(m), ...args) });\n"
           "  window[name] = Object.freeze({ call, api });\n"
           "})();\n";
}

// One answer on its way from a worker thread to the GTK thread. It owns the references on_message
// took on the reply and the context, and the idle callback there releases both.
struct ReplyJob {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::string result;
};

// Declared ahead because a window reports its end to the shell; on_destroy is defined below the
// shell for the same reason.
class GtkShell;

// One window and its view. Widget work goes through run or on_gtk holding a shared pointer to the
// object, so a queued operation cannot outlive it. The object must be owned by a shared_ptr before
// any such operation is called, which rules them out inside the constructor.
class GtkWin : public Window, public std::enable_shared_from_this<GtkWin> {
public:
    GtkWin(GtkShell& shell, WebKitWebContext* context, const WindowOptions& options);
    ~GtkWin() override = default;

    void restore() override {
        run([this] {
            gtk_window_deiconify(GTK_WINDOW(window_));
            // maximized_ is the state last reported by on_state; a window that is only minimised
            // keeps its size.
            if (maximized_) gtk_window_unmaximize(GTK_WINDOW(window_));
        });
    }
    void show() override { run([this] { gtk_window_present(GTK_WINDOW(window_)); }); }
    void set_topmost(bool on) override {
        run([this, on] { gtk_window_set_keep_above(GTK_WINDOW(window_), on); });
    }
    void resize(int width, int height) override {
        run([this, width, height] { gtk_window_resize(GTK_WINDOW(window_), width, height); });
    }
    // Does its own closed check because run returns nothing; a closed window reads as 0 by 0.
    std::pair<int, int> size() override {
        return on_gtk([self = shared_from_this()]() -> std::pair<int, int> {
            if (self->closed_) return {0, 0};
            int w = 0, h = 0;
            gtk_window_get_size(GTK_WINDOW(self->window_), &w, &h);
            return {w, h};
        });
    }
    // An atomic read without a hop to the GTK thread, so it does not wait; it gives what the last
    // state event said.
    bool maximized() override { return maximized_.load(); }
    void toggle_fullscreen() override {
        run([this] {
            if (fullscreen_)
                gtk_window_unfullscreen(GTK_WINDOW(window_));
            else
                gtk_window_fullscreen(GTK_WINDOW(window_));
            // Flipped at once, without waiting for the window manager's event, so two quick
            // toggles cancel out; on_state then writes the state really reached.
            fullscreen_ = !fullscreen_;
        });
    }
    bool fullscreen() override { return fullscreen_.load(); }
    // GTK emits "destroy" during this call, so on_destroy and the closed callbacks have run by the
    // time it returns. A second call finds closed_ set and does nothing.
    void destroy() override { run([this] { gtk_widget_destroy(window_); }); }
    void load_url(const std::string& url) override {
        run([this, url] { webkit_web_view_load_uri(view_, url.c_str()); });
    }
    // Returns once the script is handed to the view, not once it has run. With no completion
    // callback, its value and its errors are dropped.
    void evaluate_js(const std::string& script) override {
        run([this, script] {
            webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr,
                                                nullptr, nullptr, nullptr);
        });
    }
    std::string current_url() override {
        return on_gtk([self = shared_from_this()]() -> std::string {
            // Thrown on the GTK thread and rethrown in the caller by the future in on_gtk.
            if (self->closed_) throw std::runtime_error("window closed");
            const char* uri = webkit_web_view_get_uri(self->view_);
            return uri ? uri : "";
        });
    }
    // The callback runs after every finished load, not just the next; one added after a load has
    // finished waits for the following load.
    void on_loaded(std::function<void()> callback) override {
        std::lock_guard lock(mutex_);
        loaded_.push_back(std::move(callback));
    }
    void on_closed(std::function<void()> callback) override {
        std::lock_guard lock(mutex_);
        closed_callbacks_.push_back(std::move(callback));
    }
    // Empty when the user cancels or the window is closed, as with save_file; dialog gives an
    // empty list in both cases.
    std::optional<std::string> choose_folder() override {
        return on_gtk([self = shared_from_this()]() -> std::optional<std::string> {
            auto files = self->dialog(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, {}, false, "");
            if (files.empty()) return std::nullopt;
            return files.front();
        });
    }
    std::vector<std::string> open_files(const std::vector<std::string>& filters,
                                        bool multiple) override {
        return on_gtk([self = shared_from_this(), filters, multiple] {
            return self->dialog(GTK_FILE_CHOOSER_ACTION_OPEN, filters, multiple, "");
        });
    }
    std::optional<std::string> save_file(const std::vector<std::string>& filters,
                                         const std::string& suggested_name) override {
        return on_gtk([self = shared_from_this(), filters,
                       suggested_name]() -> std::optional<std::string> {
            auto files = self->dialog(GTK_FILE_CHOOSER_ACTION_SAVE, filters, false, suggested_name);
            if (files.empty()) return std::nullopt;
            return files.front();
        });
    }

    GtkWidget* widget() const { return window_; }
    bool closed() const { return closed_.load(); }

private:
    // Window operations on a closed window are silently dropped.
    template <typename F>
    void run(F&& fn) {
        // `fn` holds a bare `this`; the captured `self` is what keeps that pointer valid until the
        // task has run. The closed check belongs inside the task, because the window may be
        // destroyed while it is queued.
        on_gtk([self = shared_from_this(), fn = std::forward<F>(fn)]() {
            if (!self->closed_) fn();
        });
    }

    // Shared by the three file dialogs; must run on the GTK thread. gtk_dialog_run spins a nested
    // loop, so the windows go on drawing and tasks from other threads still run while the user
    // decides.
    std::vector<std::string> dialog(GtkFileChooserAction action,
                                    const std::vector<std::string>& filters, bool multiple,
                                    const std::string& suggested) {
        if (closed_) return {};
        // The toolkit's own words, in the language its catalogues were pointed at.
        const char* accept = g_dgettext("gtk30", action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Open");
        GtkWidget* chooser = gtk_file_chooser_dialog_new(
            nullptr, GTK_WINDOW(window_), action, g_dgettext("gtk30", "_Cancel"),
            GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
        GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
        gtk_file_chooser_set_select_multiple(fc, multiple);
        if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
            // The dialog itself asks before an existing file is chosen, so a returned name already
            // has the user's consent.
            gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
            if (!suggested.empty()) gtk_file_chooser_set_current_name(fc, suggested.c_str());
        }
        for (const auto& text : filters) {
            FileFilter parsed = parse_filter(text);
            GtkFileFilter* filter = gtk_file_filter_new();
            // The user sees the whole text, such as "Sauvegarde Elvoria (*.zip)", while only the
            // parsed patterns select files.
            gtk_file_filter_set_name(filter, text.c_str());
            for (const auto& pattern : parsed.patterns)
                gtk_file_filter_add_pattern(filter, pattern.c_str());
            // The chooser takes over the new filter's floating reference, so nothing is released
            // here.
            gtk_file_chooser_add_filter(fc, filter);
        }
        std::vector<std::string> chosen;
        if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
            GSList* list = gtk_file_chooser_get_filenames(fc);
            for (GSList* it = list; it; it = it->next) {
                chosen.emplace_back(static_cast<char*>(it->data));
                // The caller owns both the strings and the list: each name is freed once copied,
                // the list nodes after the loop.
                g_free(it->data);
            }
            g_slist_free(list);
        }
        gtk_widget_destroy(chooser);
        return chosen;
    }

    // Receives one page call on the GTK thread. JavaScript values are read here, before the worker
    // starts; the worker only carries the reply and context pointers back. Calls run side by side,
    // so the bridge must stand concurrent use, and answers may arrive in another order than the
    // questions.
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer data) {
        auto* self = static_cast<GtkWin*>(data);
        // A copy of the shared pointer, so the worker needs nothing from the window, which may
        // close before the bridge answers.
        auto bridge = self->options_.bridge;
        char* raw = jsc_value_to_string(value);
        std::string text = raw ? raw : "";
        g_free(raw);
        // WebKit drops its own reference when the handler returns; this one keeps the reply open
        // until the idle callback has answered.
        webkit_script_message_reply_ref(reply);
        JSCContext* context = jsc_value_get_context(value);
        g_object_ref(context);
        // Slow calls must never freeze the window: each one gets a thread of its own.
        std::thread([bridge, text = std::move(text), reply, context] {
            // "seek", a break and "[5]" give method "seek" and arguments "[5]". Without a break
            // the whole text is the method and the arguments are an empty array.
            auto newline = text.find('\n');
            std::string method = text.substr(0, newline);
            std::string args = newline == std::string::npos ? "[]" : text.substr(newline + 1);
            std::string result;
            try {
                // Whatever reads the arguments walks them recursively; deep nesting
                // from a page must not end the program.
                if (!util::json_depth_within(args))
                    result = "{\"error\":\"arguments illisibles\"}";
                else
                    result = bridge ? bridge->call_json(method, args)
                                    : "{\"error\":\"no bridge\"}";
            } catch (const std::exception& e) {
                // Failures come back as ordinary JSON with an "error" key, so the page's promise
                // resolves and the page has to look for that key. The exception's own text is not
                // sent.
                result = "{\"error\":\"bridge failure\"}";
            }
            // Back to the GTK thread, where the JavaScript context may be used again. The unique
            // pointer frees the job on the way out.
            g_idle_add(
                [](gpointer data) -> gboolean {
                    std::unique_ptr<ReplyJob> job(static_cast<ReplyJob*>(data));
                    JSCValue* v = jsc_value_new_string(job->context, job->result.c_str());
                    webkit_script_message_reply_return_value(job->reply, v);
                    g_object_unref(v);
                    webkit_script_message_reply_unref(job->reply);
                    g_object_unref(job->context);
                    return G_SOURCE_REMOVE;
                },
                new ReplyJob{reply, context, std::move(result)});
        }).detach();
        // Tells WebKit that the reply is taken care of, here at a later time.
        return TRUE;
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event != WEBKIT_LOAD_FINISHED) return;
        auto* self = static_cast<GtkWin*>(data);
        std::vector<std::function<void()>> callbacks;
        {
            std::lock_guard lock(self->mutex_);
            // Copied under the lock and run outside it, so a callback may itself call on_loaded
            // without deadlock.
            callbacks = self->loaded_;
        }
        for (auto& cb : callbacks) {
            // Loaded handlers may call back into the window; keep them off this thread.
            std::thread([cb] {
                try {
                    // An exception leaving a thread's function would end the program, hence the
                    // catch around it. Each callback has its own thread, so their order is not
                    // fixed.
                    cb();
                } catch (...) {
                }
            }).detach();
        }
    }

    // Keeps the two flags true to the window manager, which can change the state without any call
    // from here. FALSE lets other handlers see the event too.
    static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        auto* self = static_cast<GtkWin*>(data);
        self->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        self->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        return FALSE;
    }

    static void on_destroy(GtkWidget*, gpointer data);

    GtkShell& shell_;
    // A copy kept for the window's life; it holds the bridge that on_message hands to its workers.
    WindowOptions options_;
    // Neither pointer may be used once closed_ is set, as the widgets are then being destroyed.
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    // Set once, in on_destroy, and never cleared. Atomic because the shell reads it from any
    // thread.
    std::atomic<bool> closed_{false};
    std::atomic<bool> maximized_{false};
    std::atomic<bool> fullscreen_{false};
    // Guards the two callback lists, which any thread may extend.
    std::mutex mutex_;
    std::vector<std::function<void()>> loaded_;
    std::vector<std::function<void()>> closed_callbacks_;
    // Keeps the object alive while its GTK window exists.
    std::shared_ptr<GtkWin> self_ref_;
    // Lets create_window fill self_ref_.
    friend class GtkShell;
};

// Owns the browser context and the list of windows. The context is common to them all, so a login
// made in one window holds in the others.
class GtkShell : public Shell {
public:
    explicit GtkShell(const std::filesystem::path& storage_dir) {
        // Throws if the folder cannot be made, before any WebKit object exists.
        std::filesystem::create_directories(storage_dir);
        std::string data = storage_dir.string();
        std::string cache = (storage_dir / "cache").string();
        manager_ = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                   "base-cache-directory", cache.c_str(),
                                                   nullptr);
        context_ = webkit_web_context_new_with_website_data_manager(manager_);
        WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(manager_);
        std::string cookie_file = (storage_dir / "cookies.sqlite").string();
        // Without a file, cookies would live in memory only and logins would be lost at exit.
        webkit_cookie_manager_set_persistent_storage(cookies, cookie_file.c_str(),
                                                     WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }

    std::shared_ptr<Window> create_window(const WindowOptions& options) override {
        return on_gtk([this, options]() -> std::shared_ptr<Window> {
            auto win = std::make_shared<GtkWin>(*this, context_, options);
            // Possible only now: inside the constructor no shared pointer to the window exists
            // yet. GTK's signal handlers hold a bare pointer, which this reference keeps valid.
            win->self_ref_ = win;
            std::lock_guard lock(mutex_);
            windows_.push_back(win);
            return win;
        });
    }

    std::vector<std::shared_ptr<Window>> windows() override {
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<Window>> out;
        // Closed windows stay in the list, so they are filtered out here. The result is a
        // snapshot; a window in it may close at any time after.
        for (auto& w : windows_)
            if (!w->closed()) out.push_back(w);
        return out;
    }

    void run() override {
        {
            std::lock_guard lock(mutex_);
            // With no window there would be nothing to end the loop. The lock is released before
            // gtk_main, because window_closed takes it while the loop runs.
            if (windows_.empty()) return;
        }
        gtk_main();
    }

    // Called by on_destroy on the GTK thread. With two windows open, closing the first finds the
    // second and the loop goes on; closing the second finds none and ends it.
    void window_closed(GtkWin* win) {
        std::lock_guard lock(mutex_);
        bool any_open = false;
        for (auto& w : windows_)
            if (w.get() != win && !w->closed()) any_open = true;
        // gtk_main_quit is valid only inside a running gtk_main; a window may also be destroyed
        // before the loop starts.
        if (!any_open && gtk_main_level() > 0) gtk_main_quit();
    }

private:
    WebKitWebsiteDataManager* manager_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    std::mutex mutex_;
    std::vector<std::shared_ptr<GtkWin>> windows_;
};

// Builds everything the first page needs before loading it: the bridge handler, scripts and style
// go into the content manager, the view is made with it, the signals are connected, and the load
// comes last. Runs on the GTK thread, through create_window.
GtkWin::GtkWin(GtkShell& shell, WebKitWebContext* context, const WindowOptions& options)
    : shell_(shell), options_(options) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), options.width, options.height);
    GdkGeometry geometry{};
    geometry.min_width = options.min_width;
    geometry.min_height = options.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);

    GdkRGBA background;
    // The parsed colour is for the view and the CSS rule below for the window around it, so no
    // other colour flashes before the page paints.
    if (!gdk_rgba_parse(&background, options.background.c_str())) gdk_rgba_parse(&background, "#121212");
    GtkCssProvider* css = gtk_css_provider_new();
    std::string rule = "window { background-color: " + options.background + "; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (options.bridge) {
        // The signal's detail after "::" is the handler name, so it must match the name registered
        // below. It is connected first so that no message can arrive unheard.
        std::string signal = "script-message-with-reply-received::" + options.bridge_name;
        g_signal_connect(content, signal.c_str(), G_CALLBACK(&GtkWin::on_message), this);
        webkit_user_content_manager_register_script_message_handler_with_reply(
            content, options.bridge_name.c_str(), nullptr);
        std::string script = bridge_script(options.bridge_name);
        WebKitUserScript* bridge = webkit_user_script_new(
            script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, bridge);
        webkit_user_script_unref(bridge);
    }
    if (!options.user_script.empty()) {
        WebKitUserScript* user = webkit_user_script_new(
            options.user_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, user);
        webkit_user_script_unref(user);
    }
    if (!options.user_style.empty()) {
        WebKitUserStyleSheet* style = webkit_user_style_sheet_new(
            options.user_style.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
        webkit_user_content_manager_add_style_sheet(content, style);
        webkit_user_style_sheet_unref(style);
    }

    // Media keys and files opened from the file manager start sound without a click
    // in the page, which the default policy would refuse.
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    // The context, content manager and policies can be set only while the view is being
    // constructed, hence g_object_new with properties.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                         "user-content-manager", content, "website-policies",
                                         policies, nullptr));
    // The view holds its own references by now; these drop the constructor's.
    g_object_unref(policies);
    g_object_unref(content);
    webkit_web_view_set_background_color(view_, &background);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    // Being set is enough: even ELVORIA_CONSOLE=0 turns the output on.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings,
                                                                 g_getenv("ELVORIA_CONSOLE") != nullptr);

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWin::on_load_changed), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkWin::on_state), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWin::on_destroy), this);
    if (!options.url.empty()) webkit_web_view_load_uri(view_, options.url.c_str());
    gtk_widget_show_all(window_);
}

void GtkWin::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkWin*>(data);
    // Set before the callbacks run, so a window operation called from one of them is dropped and
    // does not touch a dying widget.
    self->closed_ = true;
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard lock(self->mutex_);
        callbacks = self->closed_callbacks_;
    }
    // Run one after another on the GTK thread, in the order they were added, so a slow one holds
    // up the interface. Exceptions stop here because they must not unwind through GTK's C code.
    for (auto& cb : callbacks) {
        try {
            cb();
        } catch (...) {
        }
    }
    // Last, so that every closed callback has finished before the loop may be told to quit.
    self->shell_.window_closed(self);
}

}  // namespace

// The first call initialises GTK and makes its caller the GTK thread for good; later calls, from
// any thread, return the same answer, failure included.
bool display_available() {
    static const bool ok = [] {
        gtk_thread = std::this_thread::get_id();
        return gtk_init_check(nullptr, nullptr) != FALSE;
    }();
    return ok;
}

// The shell is built directly on the calling thread, not through on_gtk, so call this on the
// thread that first called display_available. Throws when there is no display.
std::unique_ptr<Shell> make_gtk_shell(const std::filesystem::path& storage_dir) {
    if (!display_available())
        throw std::runtime_error("Impossible d'ouvrir une fenêtre : aucun affichage disponible");
    return std::make_unique<GtkShell>(storage_dir);
}

}  // namespace elvoria::window
