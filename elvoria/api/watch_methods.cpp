// The folder-following switches, and the folder list edits that re-arm the watches.
#include <memory>
#include <mutex>

#include "elvoria/api/api.hpp"
#include "elvoria/core/config.hpp"
#include "elvoria/library/library.hpp"

namespace elvoria::api {

// The add_folder, remove_folder and status entries are wrapped in place, so they must be in the
// table before this runs; a name that is not there is skipped without an error. The other methods
// below are new entries.
void Api::attach_watch(std::function<void()> rearm, std::function<Json()> status) {
    // The wrapped folder methods and both setters share this one callback, which lives as long as
    // a handler holds it.
    auto notify = std::make_shared<std::function<void()>>(std::move(rearm));
    for (const char* name : {"add_folder", "remove_folder"}) {
        auto it = table_.find(name);
        if (it == table_.end()) continue;
        Handler inner = it->second.handler;
        // The edit runs first and rearm after it; an edit that throws skips rearm.
        it->second.handler = [inner, notify](const Args& a) {
            Json result = inner(a);
            if (*notify) (*notify)();
            return result;
        };
    }

    // The status poll carries a fingerprint of the index, read again only when a scan
    // has ended, so that open pages redraw after a scan that changed something.
    if (auto it = table_.find("status"); it != table_.end() && services_.library) {
        struct Stamp {
            std::mutex mutex;
            Json finished_at;
            std::string value;
        };
        auto stamp = std::make_shared<Stamp>();
        Handler inner = it->second.handler;
        it->second.handler = [inner, stamp, lib = services_.library](const Args& a) {
            Json result = inner(a);
            // A status without a scan, or a scan without an end time, counts as 0.
            Json finished =
                result.contains("scan") ? result["scan"].value("finished_at", Json(0)) : Json(0);
            std::lock_guard lock(stamp->mutex);
            // The empty value forces a read on the first poll. After that, polls showing 0 reuse
            // the stamp until finished_at changes, say from 0 to 1700.
            if (stamp->value.empty() || finished != stamp->finished_at) {
                stamp->value = lib->content_stamp();
                stamp->finished_at = finished;
            }
            result["library"] = stamp->value;
            return result;
        };
    }

    expose("set_watch_folders", [this, notify](const Args& a) {
        bool on = a.boolean(0);
        // Stored before rearm runs, so a callback that reads the setting finds the new value.
        config_.set("watch_folders", on);
        if (*notify) (*notify)();
        return Json{{"watch_folders", on}};
    });

    expose("set_rescan_minutes", [this, notify](const Args& a) {
        // A missing argument arrives as null; the number stored and returned is the converted one.
        int minutes = rescan_minutes_setting(a.get(0, nullptr));
        config_.set("rescan_minutes", minutes);
        if (*notify) (*notify)();
        return Json{{"rescan_minutes", minutes}};
    });

    expose("watch_status", [status](const Args&) { return status ? status() : Json::object(); });
}

}  // namespace elvoria::api
