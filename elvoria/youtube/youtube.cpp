/*
 * Relays the sound of a video page, shown in its own window, to a network speaker as an MP3
 * stream. The page calls the bridge, which checks the arguments and drives the controller:
 * "started" opens a stream generation and queues a play call with its path, "push" feeds it
 * samples, and "stopped" ends it. Leaving the player page, closing the window or choosing another
 * speaker ends it too. A push before "started" is dropped. The chosen speaker and the one being
 * fed are kept apart under one mutex, which is released before the window or a speaker is called.
 */
#include "elvoria/youtube/youtube.hpp"

#include <thread>

#include "elvoria/core/i18n.hpp"
#include "elvoria/server/media_server.hpp"
#include "elvoria/sonos/sonos.hpp"
#include "elvoria/util/json_parse.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::youtube {

const std::string SITE_HOST = "youtube.com";
const std::string SHORT_HOST = "youtu.be";
const std::string NOCOOKIE_HOST = "youtube-nocookie.com";
const std::string ALT_HOST = "yout-ube.com";
const std::string HOME = "https://www.youtube.com/";

namespace {

bool id_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// The longest run of id characters at the start of `s`.
std::string_view id_run(std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && id_char(s[n])) ++n;
    return s.substr(0, n);
}

// `rest` is written on a match and left untouched otherwise, so callers must check the result
// before reading it.
bool starts_with_any(std::string_view s, std::initializer_list<std::string> prefixes,
                     std::string_view* rest) {
    for (const auto& p : prefixes)
        if (s.starts_with(p)) {
            *rest = s.substr(p.size());
            return true;
        }
    return false;
}

// "https://", optionally one of `subdomains` and a dot, then `host` and "/".
bool on_host(std::string_view url, const std::string& host,
             std::initializer_list<std::string> subdomains, std::string_view* rest) {
    if (!url.starts_with("https://")) return false;
    url.remove_prefix(8);
    for (const auto& sub : subdomains) {
        std::string prefix = sub + "." + host + "/";
        if (url.starts_with(prefix)) {
            *rest = url.substr(prefix.size());
            return true;
        }
    }
    std::string bare = host + "/";
    if (url.starts_with(bare)) {
        *rest = url.substr(bare.size());
        return true;
    }
    return false;
}

// A missing or non-string argument reads as "", so callers need no separate error path.
std::string text_arg(const Json& args, std::size_t i) {
    if (args.is_array() && i < args.size() && args[i].is_string())
        return args[i].get<std::string>();
    return "";
}

}  // namespace

bool _video_id(std::string_view id) {
    // The run of id characters must cover the whole text, so a single foreign character rejects
    // it; lengths 6 and 20 are both accepted.
    return id.size() >= 6 && id.size() <= 20 && id_run(id).size() == id.size();
}

std::optional<std::string> alt_watch_url(std::string_view url) {
    std::string_view rest;
    std::string_view id;
    bool found = false;
    if (on_host(url, SITE_HOST, {"www", "m"}, &rest)) {
        std::string_view query;
        if (starts_with_any(rest, {"watch?"}, &query)) {
            // `v` as the first parameter or after any "&".
            std::size_t at = query.starts_with("v=") ? 0 : std::string_view::npos;
            if (at == std::string_view::npos) {
                // Searching with the ampersand keeps a parameter that merely ends in "v" from
                // matching. For "list=ab&v=abcDEF_123", `amp` is 7, `at` is 8 and the id starts at
                // 10.
                auto amp = query.find("&v=");
                if (amp != std::string_view::npos) at = amp + 1;
            }
            if (at != std::string_view::npos) {
                id = id_run(query.substr(at + 2));
                found = true;
            }
        } else if (starts_with_any(rest, {"shorts/"}, &query)) {
            id = id_run(query);
            found = true;
        }
    } else if (on_host(url, SHORT_HOST, {}, &rest)) {
        id = id_run(rest);
        found = true;
    }
    // The id run stops at the first other character, such as "&" or "?", and may be empty; the
    // length check here turns an empty or short one into no result.
    if (!found || !_video_id(id)) return std::nullopt;
    return "https://" + ALT_HOST + "/watch?v=" + std::string(id);
}

bool _player_page(std::string_view url) {
    for (const auto* host : {&ALT_HOST, &NOCOOKIE_HOST}) {
        for (const std::string& prefix : {"https://" + *host, "https://www." + *host}) {
            if (!url.starts_with(prefix)) continue;
            std::string_view after = url.substr(prefix.size());
            if (after.empty() || after[0] == '/' || after[0] == ':' || after[0] == '?' ||
                after[0] == '#')
                return true;
        }
    }
    return false;
}

bool _site_page(std::string_view url) {
    std::string_view rest;
    return on_host(url, SITE_HOST, {"www", "m"}, &rest);
}

// Packs four characters of 6 bits into 24 bits and emits up to three bytes. "TWE=" gives 19, 22, 4
// and a zero filler, so the group is 0x4D6100; with one padding sign the last byte is left out and
// the result is "Ma". Empty text decodes to an empty string, not to a failure.
std::optional<std::string> _decode_base64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            char c = text[i + k];
            int v;
            if (c == '=') {
                // A padding sign is accepted only in the closing places of the last group. "AB=C"
                // counts one padding sign, but it sits at place 2, before 4 - 1 = 3, so the text
                // is refused.
                if (!last || k < 4 - padding) return std::nullopt;
                v = 0;
            } else {
                v = value(c);
                if (v < 0) return std::nullopt;
            }
            group = (group << 6) | static_cast<std::uint32_t>(v);
        }
        out += static_cast<char>((group >> 16) & 0xff);
        if (!last || padding < 2) out += static_cast<char>((group >> 8) & 0xff);
        if (!last || padding < 1) out += static_cast<char>(group & 0xff);
    }
    return out;
}

// The callbacks hold a reference to `manager`, which must therefore outlive them and any queued
// call that uses them.
LiveSpeakers sonos_speakers(sonos::SonosManager& manager) {
    LiveSpeakers s;
    s.play_live = [&manager](const std::string& uid, int port, const std::string& path,
                             const std::string& title) {
        manager.play_live(uid, port, path, title);
    };
    s.stop = [&manager](const std::string& uid) { manager.command(uid, "stop"); };
    return s;
}

// `last_url_` is initialised from `home_`, which works because `home_` is declared before it; the
// parameter has already been moved from by then.
YouTube::YouTube(server::MediaServer& media, LiveSpeakers speakers, window::Shell* shell,
                 std::string home)
    : media_(media),
      speakers_(std::move(speakers)),
      shell_(shell),
      live_(std::make_shared<LiveAudio>()),
      home_(std::move(home)),
      last_url_(home_) {
    media_.set_live(live_);
}

YouTube::YouTube(server::MediaServer& media, sonos::SonosManager& manager, window::Shell* shell)
    : YouTube(media, sonos_speakers(manager), shell) {}

YouTube::~YouTube() {
    // The detached worker uses this object, so destruction waits for it without a time limit,
    // unlike shutdown.
    std::unique_lock lock(tasks_mutex_);
    tasks_done_.wait(lock, [this] { return !worker_running_; });
}

std::string YouTube::uid() {
    std::lock_guard lock(mutex_);
    return uid_;
}

std::string YouTube::streaming_uid() {
    std::lock_guard lock(mutex_);
    return streaming_;
}

std::string YouTube::last_url() {
    std::lock_guard lock(mutex_);
    return last_url_;
}

void YouTube::set_last_url(std::string url) {
    std::lock_guard lock(mutex_);
    last_url_ = std::move(url);
}

// The returned pointer shares ownership, so a caller can use the window without the lock even if
// it is closed meanwhile.
std::shared_ptr<window::Window> YouTube::window() {
    std::lock_guard lock(mutex_);
    return window_;
}

void YouTube::open(const std::string& uid) {
    std::shared_ptr<window::Window> existing;
    bool stop = false;
    {
        std::lock_guard lock(mutex_);
        uid_ = uid;
        existing = window_;
        // Reopening for the speaker already being fed leaves its stream running; any other choice,
        // including "" for the PC, ends it.
        stop = !streaming_.empty() && streaming_ != uid;
    }
    // A speaker fed until now must not keep playing a stream that is about to end.
    if (stop) video_stopped();
    if (existing) {
        // A window that can no longer be shown is forgotten, and control falls through to create a
        // new one.
        try {
            existing->show();
            existing->restore();
            notify_page();
            return;
        } catch (...) {
            std::lock_guard lock(mutex_);
            // Another thread may have replaced the window since it was copied, and the newer one
            // must stay.
            if (window_ == existing) window_.reset();
        }
    }
    if (!shell_) throw std::runtime_error(tr("YouTube n'est pas disponible."));
    {
        std::lock_guard lock(fullscreen_mutex_);
        fullscreen_ = false;
    }
    window::WindowOptions options;
    options.title = "Elvoria — YouTube";
    options.url = home_;
    options.width = 1200;
    options.height = 780;
    options.min_width = 700;
    options.min_height = 480;
    options.background = "#0f0f0f";
    options.bridge = std::make_shared<YouTubeBridge>(*this);
    // Also run at the end of each load; the page's marker keeps it to one run.
    options.user_script = inject_script();
    auto created = shell_->create_window(options);
    {
        std::lock_guard lock(mutex_);
        window_ = created;
    }
    // The callbacks are attached after `window_` is set, because both handlers look at it:
    // page_loaded would find no window and window_closed would ignore the event.
    created->on_loaded([this] { page_loaded(); });
    // The raw pointer serves as an identity to compare and is not dereferenced in window_closed.
    created->on_closed([this, which = created.get()] { window_closed(which); });
}

// Changes the target without starting a stream; the new speaker is fed once the page reports
// "started" again.
void YouTube::set_output(const std::string& uid) {
    bool stop = false;
    {
        std::lock_guard lock(mutex_);
        uid_ = uid;
        stop = !streaming_.empty() && streaming_ != uid;
    }
    if (stop) video_stopped();
    notify_page();
}

void YouTube::go_back() {
    auto w = window();
    if (!w) return;
    std::string target = last_url();
    try {
        w->load_url(target.empty() ? home_ : target);
    } catch (...) {
    }
}

bool YouTube::set_fullscreen(std::optional<bool> on) {
    auto w = window();
    if (!w) return false;
    // Held across the toggle so that two simultaneous requests for the same state cannot both flip
    // the window.
    std::lock_guard lock(fullscreen_mutex_);
    bool wanted = on.value_or(!fullscreen_.load());
    if (wanted != fullscreen_.load()) {
        try {
            w->toggle_fullscreen();
        } catch (...) {
            return fullscreen_;
        }
        // Recorded after the toggle has succeeded; if it throws, the old state is kept and
        // returned.
        fullscreen_ = wanted;
    }
    return fullscreen_;
}

void YouTube::video_started(const std::string& title) {
    std::string uid = this->uid();
    if (uid.empty()) {
        video_stopped();
        return;
    }
    // The stream is opened before the speaker is told about it, and its number goes into the path:
    // generation 3 gives "/live/<token>/3.mp3". A restart thus gets a different address from the
    // stream it replaces.
    std::int64_t generation = live_->start();
    {
        std::lock_guard lock(mutex_);
        streaming_ = uid;
    }
    std::string path = "/live/" + media_.token() + "/" + std::to_string(generation) + ".mp3";
    int port = media_.port();
    std::string name = title.empty() ? "YouTube" : title;
    // Everything the call needs is captured by value, since it runs later on the worker, when the
    // chosen speaker may have changed.
    in_background([this, uid, port, path, name] {
        if (speakers_.play_live) speakers_.play_live(uid, port, path, name);
    });
}

void YouTube::video_stopped() {
    live_->stop();
    std::string was;
    {
        std::lock_guard lock(mutex_);
        // Swapping takes the speaker and clears it in one step, so repeated or concurrent calls
        // queue a single stop.
        was.swap(streaming_);
    }
    if (!was.empty())
        in_background([this, was] {
            if (speakers_.stop) speakers_.stop(was);
        });
}

// Sends the final stop on the calling thread instead of queueing it, after waiting at most
// SHUTDOWN_WAIT for earlier speaker calls.
void YouTube::shutdown() {
    live_->stop();
    std::string was;
    {
        std::lock_guard lock(mutex_);
        was.swap(streaming_);
    }
    {
        // A station still being started would otherwise outlive the stop below.
        std::unique_lock lock(tasks_mutex_);
        tasks_done_.wait_for(lock, SHUTDOWN_WAIT, [this] { return !worker_running_; });
    }
    if (was.empty() || !speakers_.stop) return;
    try {
        speakers_.stop(was);
    } catch (...) {
    }
}

void YouTube::page_loaded() {
    auto w = window();
    if (!w) return;
    std::string url;
    try {
        url = w->current_url();
    } catch (...) {
    }
    // If the address could not be read, `url` is empty, which counts as leaving the player page
    // and ends the stream.
    if (!_player_page(url)) video_stopped();
    try {
        w->evaluate_js(inject_script());
    } catch (...) {
    }
}

void YouTube::window_closed(const window::Window* which) {
    {
        std::lock_guard lock(mutex_);
        // A window replaced by a newer one no longer speaks for the controller.
        if (window_.get() != which) return;
        window_.reset();
    }
    fullscreen_ = false;
    video_stopped();
}

void YouTube::notify_page() {
    auto w = window();
    if (!w) return;
    try {
        // The first operand guards against a page where the function is not defined.
        w->evaluate_js("window.__kvnRefresh && window.__kvnRefresh()");
    } catch (...) {
    }
}

void YouTube::in_background(std::function<void()> work) {
    std::lock_guard lock(tasks_mutex_);
    tasks_.push_back(std::move(work));
    // A running worker will find the new task, because it tests the queue under this same lock.
    if (worker_running_) return;
    worker_running_ = true;
    // One short-lived worker at a time, so that a stop never overtakes the start before it.
    std::thread([this] {
        std::unique_lock lock(tasks_mutex_);
        while (!tasks_.empty()) {
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            // Released during the task so that a slow speaker does not block callers queueing more
            // work.
            lock.unlock();
            try {
                task();
            } catch (...) {
                // Best effort: a speaker that fails leaves the page as it is.
            }
            lock.lock();
        }
        // The queue was found empty under this same hold of the lock, so no task can slip in
        // unseen. Notifying before release also keeps the destructor from finishing while the
        // condition variable is still in use.
        worker_running_ = false;
        tasks_done_.notify_all();
    }).detach();
}

// Arguments that do not parse become an empty list, and an exception from the call is answered
// with "null", so neither reaches the page as an error. Invalid UTF-8 in the answer is replaced
// because dump would otherwise throw.
std::string YouTubeBridge::call_json(const std::string& method, const std::string& args_json) {
    auto parsed = util::parse_outside_json(args_json);
    Json args = parsed ? std::move(*parsed) : Json::array();
    try {
        return call(method, args).dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (...) {
        return "null";
    }
}

Json YouTubeBridge::call(const std::string& method, const Json& args) {
    if (method == "output") {
        std::string uid = controller_.uid();
        return Json{{"sonos", !uid.empty()}, {"target", uid}};
    }
    if (method == "started") {
        std::string title = util::cut_chars(util::to_valid_utf8(text_arg(args, 0)), MAX_TITLE);
        controller_.video_started(title);
        // Tells whether a speaker is chosen, not whether it plays: the play call may still be
        // queued.
        return Json{{"sonos", !controller_.uid().empty()}};
    }
    if (method == "stopped") {
        controller_.video_stopped();
        return Json::object();
    }
    if (method == "push") {
        if (!args.is_array() || args.empty() || !args[0].is_string()) return nullptr;
        const auto& text = args[0].get_ref<const std::string&>();
        // The limit applies to the Base64 text: 1048576 characters decode to at most 786432 bytes,
        // about 4 seconds at 192000 bytes per second. Testing for a running stream first avoids
        // decoding sound nobody will receive.
        if (text.size() > MAX_PUSH || !controller_.live()->running()) return nullptr;
        if (auto pcm = _decode_base64(text)) controller_.live()->push(*pcm);
        return nullptr;
    }
    if (method == "browsing") {
        std::string url = text_arg(args, 0);
        // Player pages fail this test and leave the stored address alone, so "back" returns from
        // them to the last reported page of the site.
        if (_site_page(url))
            controller_.set_last_url(util::cut_chars(util::to_valid_utf8(url), MAX_URL));
        return nullptr;
    }
    if (method == "back") {
        controller_.go_back();
        return nullptr;
    }
    if (method == "fullscreen") {
        std::optional<bool> on;
        // Without a boolean argument `on` stays empty, which set_fullscreen takes as a request to
        // toggle.
        if (args.is_array() && !args.empty() && args[0].is_boolean()) on = args[0].get<bool>();
        return Json{{"on", controller_.set_fullscreen(on)}};
    }
    return nullptr;
}

}  // namespace elvoria::youtube
