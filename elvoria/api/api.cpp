#include "elvoria/api/api.hpp"

#include <typeinfo>

#include "elvoria/core/config.hpp"
#include "elvoria/core/debuglog.hpp"

namespace elvoria::api {

Api::Api(Config& config, std::filesystem::path debug_log_path, Services services)
    : config_(config), debug_log_path_(std::move(debug_log_path)), services_(services) {
    expose_settings();
    expose_window();
    expose_status();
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
    table_[name] = Entry{std::move(handler), wrapped};
}

bool Api::exposes(const std::string& method) const { return table_.count(method) > 0; }

std::vector<std::string> Api::methods() const {
    std::vector<std::string> names;
    for (const auto& [name, entry] : table_) names.push_back(name);
    return names;
}

Json Api::call(const std::string& method, const Json& args) {
    auto it = table_.find(method);
    if (it == table_.end()) {
        debuglog::log.warning("{} : méthode inconnue", method);
        return Json{{"error", "Méthode inconnue : " + method}};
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
        return it->second.handler(positional);
    } catch (const std::exception& e) {
        std::string message = e.what();
        if (message.empty()) message = typeid(e).name();
        debuglog::log.warning("{} : {}", method, message);
        return Json{{"error", message}};
    } catch (...) {
        debuglog::log.warning("{} : {}", method, "erreur inconnue");
        return Json{{"error", "erreur inconnue"}};
    }
}

std::string Api::call_json(const std::string& method, const std::string& args_json) {
    Json args = Json::parse(args_json, nullptr, false);
    Json result = args.is_discarded() ? Json{{"error", "arguments illisibles"}} : call(method, args);
    return result.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void Api::attach_window(std::shared_ptr<window::Window> window) {
    std::lock_guard lock(window_mutex_);
    window_ = std::move(window);
}

std::shared_ptr<window::Window> Api::window_or_throw() const {
    std::lock_guard lock(window_mutex_);
    if (!window_) throw std::runtime_error("Aucune fenêtre");
    return window_;
}

void Api::attach_remote(std::shared_ptr<RemoteControl> remote) {
    remote_ = std::move(remote);
    if (remote_) expose_remote();
}

void Api::shutdown() {}

}  // namespace elvoria::api
