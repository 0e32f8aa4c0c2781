#include "elvoria/api/api.hpp"

#include <malloc.h>

#include <set>
#include <typeinfo>

#include "elvoria/api/decorate.hpp"
#include "elvoria/core/config.hpp"
#include "elvoria/core/debuglog.hpp"
#include "elvoria/core/dialog_language.hpp"
#include "elvoria/core/i18n.hpp"
#include "elvoria/util/json_parse.hpp"

namespace elvoria::api {

namespace {

thread_local std::string caller_on_thread;
thread_local int scopes_on_thread = 0;
// Set while this thread holds a heavy turn: the dump of a result stays inside it.
thread_local bool turn_on_thread = false;
// A turn taken inside a caller scope is kept until the scope ends, so that the caller's
// own writing of the result (a second copy of it) counts within the turn.
thread_local Api* kept_turn_api = nullptr;
thread_local std::string kept_turn_caller;

// Methods that build whole lists of records.
const std::set<std::string, std::less<>>& heavy_methods() {
    static const std::set<std::string, std::less<>> names = {
        "album",   "albums",      "artist",   "artists",   "browse", "favorites", "folder_tracks",
        "history", "most_played", "playlist", "playlists", "search", "subsongs",  "tracks"};
    return names;
}

}  // namespace

// One of a caller's few heavy calls at a time; waits briefly for a turn, then refuses.
class Api::HeavyTurn {
  public:
    HeavyTurn(Api& api, const std::string& method) : api_(api) {
        if (turn_on_thread || !heavy_methods().count(method)) return;
        caller_ = current_caller();
        std::unique_lock lock(api_.heavy_mutex_);
        // Looked up afresh each time: the entry goes when its count falls to zero.
        if (!api_.heavy_cv_.wait_for(lock, api_.heavy_wait, [&] {
                auto it = api_.heavy_.find(caller_);
                return it == api_.heavy_.end() || it->second < HEAVY_PER_CALLER;
            }))
            throw std::runtime_error(tr("Trop de demandes en cours : réessayez dans un instant"));
        ++api_.heavy_[caller_];
        held_ = turn_on_thread = true;
    }
    ~HeavyTurn() {
        if (!held_) return;
        if (scopes_on_thread > 0) {
            kept_turn_api = &api_;
            kept_turn_caller = std::move(caller_);
            return;
        }
        turn_on_thread = false;
        api_.release_heavy(caller_);
    }
    HeavyTurn(const HeavyTurn&) = delete;
    HeavyTurn& operator=(const HeavyTurn&) = delete;

  private:
    Api& api_;
    std::string caller_;
    bool held_ = false;
};

const std::string& current_caller() {
    return caller_on_thread;
}

CallerScope::CallerScope(std::string caller) : previous_(std::move(caller_on_thread)) {
    caller_on_thread = std::move(caller);
    ++scopes_on_thread;
}
CallerScope::~CallerScope() {
    caller_on_thread = std::move(previous_);
    if (--scopes_on_thread > 0 || !kept_turn_api) return;
    Api* api = kept_turn_api;
    kept_turn_api = nullptr;
    turn_on_thread = false;
    api->release_heavy(kept_turn_caller);
}

void Api::release_heavy(const std::string& caller) {
    {
        std::lock_guard lock(heavy_mutex_);
        if (--heavy_[caller] == 0) heavy_.erase(caller);
        heavy_cv_.notify_all();
    }
#ifdef __GLIBC__
    // Each calling thread frees its list into an arena of its own, which glibc keeps:
    // without this, a burst of calls on many threads holds as many lists' worth.
    ::malloc_trim(0);
#endif
}

int Api::heavy_calls(const std::string& caller) const {
    std::lock_guard lock(heavy_mutex_);
    auto it = heavy_.find(caller);
    return it == heavy_.end() ? 0 : it->second;
}

Api::Api(Config& config, std::filesystem::path debug_log_path, Services services)
    : config_(config), debug_log_path_(std::move(debug_log_path)), services_(services) {
    expose_settings();
    expose_window();
    expose_status();
    expose_covers();
    expose_youtube();
    if (services_.library) expose_library_settings();
    if (services_.library) expose_maintenance();
    if (services_.library && services_.formats) expose_fileinfo();
    if (services_.library && services_.media) {
        expose_browsing();
        expose_playlists();
        if (services_.formats) expose_folders();
    }
}

Api::~Api() = default;

void Api::expose(const std::string& name, Handler handler, bool wrapped) {
    // Internal names never reach the page.
    if (name.empty() || name.front() == '_') return;
    table_[name] = Entry{std::move(handler), wrapped, {}};
}

void Api::expose_stream(const std::string& name, StreamHandler handler) {
    if (name.empty() || name.front() == '_') return;
    // Callers that want records get the text read back.
    Handler records = [handler](const Args& a) {
        std::string text;
        ChunkedText out([&text](std::string_view part) { text += part; });
        handler(a, out);
        out.flush();
        return Json::parse(text);
    };
    table_[name] = Entry{std::move(records), true, std::move(handler)};
}

bool Api::exposes(const std::string& method) const {
    return table_.count(method) > 0;
}

std::vector<std::string> Api::methods() const {
    std::vector<std::string> names;
    for (const auto& [name, entry] : table_) names.push_back(name);
    return names;
}

namespace {

// The error mapping of the exception being handled.
Json failure(const std::string& method) {
    try {
        throw;
    } catch (const std::exception& e) {
        std::string message = e.what();
        if (message.empty()) message = typeid(e).name();
        debuglog::log.warning("{} : {}", method, message);
        return Json{{"error", message}};
    } catch (...) {
        debuglog::log.warning("{} : {}", method, "erreur inconnue");
        return Json{{"error", tr("erreur inconnue")}};
    }
}

}  // namespace

Json Api::call(const std::string& method, const Json& args) {
    auto it = table_.find(method);
    if (it == table_.end()) {
        debuglog::log.warning("{} : méthode inconnue", method);
        return Json{{"error", tr("Méthode inconnue : {method}", {{"method", method}})}};
    }
    Args positional(args);
    if (!it->second.wrapped) {
        try {
            return it->second.handler(positional);
        } catch (...) {
            return Json::object();
        }
    }
    try {
        HeavyTurn turn(*this, method);
        return it->second.handler(positional);
    } catch (...) {
        return failure(method);
    }
}

std::string Api::call_text(const std::string& method, const Json& args) {
    std::string text;
    call_stream(method, args, [&text](std::string_view part) { text += part; });
    return text;
}

void Api::call_stream(const std::string& method, const Json& args, const Sink& sink) {
    auto it = table_.find(method);
    if (it == table_.end() || !it->second.stream) {
        sink(call(method, args).dump(-1, ' ', false, Json::error_handler_t::replace));
        return;
    }
    Args positional(args);
    bool sent = false;
    ChunkedText out([&](std::string_view part) {
        sent = true;
        sink(part);
    });
    try {
        HeavyTurn turn(*this, method);
        it->second.stream(positional, out);
        out.flush();
    } catch (...) {
        if (sent) throw StreamBroken(failure(method).value("error", std::string()));
        sink(failure(method).dump(-1, ' ', false, Json::error_handler_t::replace));
    }
}

std::string Api::call_json(const std::string& method, const std::string& args_json) {
    auto parsed = util::parse_outside_json(args_json);
    if (!parsed) return Json{{"error", tr("arguments illisibles")}}.dump();
    Json args = std::move(*parsed);
    std::optional<HeavyTurn> turn;
    try {
        // The text of a long list is a second copy of it: written within the same turn.
        turn.emplace(*this, method);
    } catch (const std::exception& e) {
        return Json{{"error", e.what()}}.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    return call_text(method, args);
}

void Api::attach_window(std::shared_ptr<window::Window> window) {
    std::lock_guard lock(window_mutex_);
    window_ = std::move(window);
}

std::shared_ptr<window::Window> Api::window_or_throw() const {
    std::lock_guard lock(window_mutex_);
    if (!window_) throw std::runtime_error(tr("Aucune fenêtre"));
    return window_;
}

std::shared_ptr<window::Window> Api::dialog_window() const {
    auto window = window_or_throw();
    i18n::use_dialog_language(i18n::language());
    return window;
}

void Api::attach_remote(std::shared_ptr<RemoteControl> remote) {
    remote_ = std::move(remote);
    if (remote_) expose_remote();
}

void Api::shutdown() {
    shutdown_youtube();
    if (outputs_shutdown_) outputs_shutdown_();
    if (sonos_shutdown_) sonos_shutdown_();
}

}  // namespace elvoria::api
