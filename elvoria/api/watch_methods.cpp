// The folder-following switches, and the folder list edits that re-arm the watches.
#include "elvoria/api/api.hpp"
#include "elvoria/core/config.hpp"

namespace elvoria::api {

void Api::attach_watch(std::function<void()> rearm, std::function<Json()> status) {
    auto notify = std::make_shared<std::function<void()>>(std::move(rearm));
    for (const char* name : {"add_folder", "remove_folder"}) {
        auto it = table_.find(name);
        if (it == table_.end()) continue;
        Handler inner = it->second.handler;
        it->second.handler = [inner, notify](const Args& a) {
            Json result = inner(a);
            if (*notify) (*notify)();
            return result;
        };
    }

    expose("set_watch_folders", [this, notify](const Args& a) {
        bool on = a.boolean(0);
        config_.set("watch_folders", on);
        if (*notify) (*notify)();
        return Json{{"watch_folders", on}};
    });

    expose("set_rescan_minutes", [this, notify](const Args& a) {
        int minutes = rescan_minutes_setting(a.get(0, nullptr));
        config_.set("rescan_minutes", minutes);
        if (*notify) (*notify)();
        return Json{{"rescan_minutes", minutes}};
    });

    expose("watch_status", [status](const Args&) { return status ? status() : Json::object(); });
}

}  // namespace elvoria::api
