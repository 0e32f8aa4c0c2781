// Start-up data, status polling, the scan trigger, the settings that reach the library
// at once, and the remote-access pass-throughs.
#include <set>

#include "elvoria/api/api.hpp"
#include "elvoria/retro/renderer.hpp"
#include "elvoria/core/config.hpp"
#include "elvoria/core/debuglog.hpp"
#include "elvoria/core/i18n.hpp"
#include "elvoria/core/notices.hpp"
#include "elvoria/core/version.hpp"
#include "elvoria/library/library.hpp"
#include "elvoria/retro/formats.hpp"
#include "elvoria/retro/uade.hpp"
#include "elvoria/server/media_server.hpp"
#include "elvoria/server/web_files.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::api {
namespace fs = std::filesystem;

namespace {

// Allowed values of the retro sound settings.
const std::map<std::string, std::vector<Json>>& legacy_settings() {
    // Built once, on the first call. C++ makes that initialisation thread-safe, and the table is
    // only read afterwards, so handlers need no lock.
    static const std::map<std::string, std::vector<Json>> table = [] {
        std::map<std::string, std::vector<Json>> t;
        t["legacy_clock"] = {"auto", "pal", "ntsc"};
        t["amiga_led"] = {"auto", "on", "off"};
        t["amiga_reverse"] = {true, false};
        t["legacy_3d"] = {true, false};
        for (int i = 1; i <= 10; ++i) t["legacy_loops"].push_back(i);
        return t;
    }();
    return table;
}

std::vector<fs::path> folders_of(const Json& stored) {
    std::vector<fs::path> out;
    if (stored.is_array())
        for (const auto& f : stored)
            if (f.is_string() && !util::trim(f.get<std::string>()).empty())
                out.emplace_back(f.get<std::string>());
    return out;
}

}  // namespace

// Changes when either the program version or the stamp of the web files does, which lets a page
// polling status notice that its interface has been replaced.
std::string ui_stamp(const fs::path& web_dir) {
    return std::string(core::VERSION) + "-" + std::to_string(server::web_stamp(web_dir));
}

// The helpers below test their service on each call and return an empty or zeroed object without
// it, so init and status can answer even with no library or formats.
void Api::expose_status() {
    // Start-up data must not wait for the Amiga emulator's first probe.
    auto tools = [this]() {
        return services_.formats ? retro::tools_status(services_.formats->tools(), services_.uade, false)
                                 : Json::object();
    };
    auto scan_status = [this]() {
        return services_.library ? services_.library->scan_status() : Json::object();
    };
    auto stats = [this]() {
        return services_.library ? services_.library->stats()
                                 : Json{{"tracks", 0}, {"albums", 0}, {"artists", 0}};
    };

    expose("init", [this, tools, scan_status, stats](const Args&) {
        Json out = Json::object();
        // The page gets all it needs to draw itself in one answer. Counts that need the library
        // fall back to 0 without it.
        out["settings"] = config_.all();
        out["stats"] = stats();
        out["scan"] = scan_status();
        out["tools"] = tools();
        out["lang"] = std::string(i18n::LANG.load());
        out["version"] = core::VERSION;
        auto* lib = services_.library;
        out["junk"] = lib ? lib->junk_count() : 0;
        out["dups"] = lib ? lib->dup_count() : 0;
        out["favorites"] = lib ? static_cast<std::int64_t>(lib->favorite_keys().size()) : 0;
        // What start-up had to own up to, shown once.
        out["notices"] = core::take_notices();
        return out;
    });

    expose("status", [this, scan_status, stats](const Args&) {
        Json out = Json::object();
        out["scan"] = scan_status();
        out["stats"] = stats();
        // Left out entirely when there is no media server, so the page must accept an answer
        // without "ui".
        if (services_.media) out["ui"] = ui_stamp(services_.media->web_dir());
        return out;
    });

    expose("set_legacy_option", [this](const Args& a) {
        std::string key = a.text(0);
        Json value = a.get(1, nullptr);
        // Text digits are accepted for this setting alone: "3" becomes the integer 3. Fewer than
        // ten digits means at most 999999999, which fits an int, so stoi cannot overflow. "12"
        // converts too, but the table stops at 10 and refuses it.
        if (key == "legacy_loops" && value.is_string()) {
            std::string digits = value.get<std::string>();
            if (!digits.empty() && digits.size() < 10 &&
                digits.find_first_not_of("0123456789") == std::string::npos)
                value = std::stoi(digits);
        }
        auto it = legacy_settings().find(key);
        // A float 3.0 is not the integer 3, and true is not 1: compare types too.
        bool allowed = it != legacy_settings().end() &&
                       std::any_of(it->second.begin(), it->second.end(), [&](const Json& v) {
                           // Integers are handled apart because the JSON library stores signed and
                           // unsigned ones as different types. A plain type comparison could
                           // refuse a 3 parsed from the page against the 3 in the table.
                           if (v.is_number_integer())
                               return value.is_number_integer() && v == value;
                           return v.type() == value.type() && v == value;
                       });
        // An unknown key and a value outside the table end here alike, before the config is
        // written.
        if (!allowed) throw std::invalid_argument(tr("Réglage inconnu"));
        config_.set(key, value);
        return Json::object();
    });

    expose("set_elite", [this](const Args& a) {
        bool on = a.boolean(0);
        config_.set("elite", on);
        if (!on) stop_youtube_video();
        // Goes through the exposed method so that the stored setting and the running log are both
        // switched off. It therefore relies on set_debug_log being registered by the time this
        // runs. Turning elite back on does not turn the log on again.
        if (!on) call("set_debug_log", Json::array({false}));
        return Json{{"elite", on}};
    });

    // Without a library the scan method does not exist at all, instead of failing when called.
    if (services_.library) {
        expose("scan", [this](const Args&) {
            auto folders = folders_of(config_.get("music_folders"));
            // A stored length that cannot be read as a number falls back to 180.
            auto length = to_number(config_.get("sid_default_length")).value_or(180);
            return Json{{"started", services_.library->start_scan(folders, length)}};
        });
    }
}

// Must be called only when a library is present: unlike the status helpers, these handlers use it
// without testing.
void Api::expose_library_settings() {
    expose("set_hide_junk", [this](const Args& a) {
        bool on = a.boolean(0);
        config_.set("hide_legacy_in_music_folders", on);
        // Both places are written: the config keeps the choice, and the library's own flag applies
        // it to the current run. The count is read after the flag is set.
        services_.library->hide_junk = on;
        return Json{{"hidden", services_.library->junk_count()}};
    });

    expose("set_hide_duplicates", [this](const Args& a) {
        bool on = a.boolean(0);
        config_.set("hide_duplicates", on);
        services_.library->hide_dups = on;
        return Json{{"hidden", services_.library->dup_count()}};
    });
}

// Needs remote_ to be set before any of these methods is called, since none of them tests it.
void Api::expose_remote() {
    expose("remote_status", [this](const Args&) { return remote_->status(); });
    expose("remote_new_code", [this](const Args&) { return remote_->new_code(); });
    expose("remote_revoke", [this](const Args& a) {
        remote_->revoke(a.text(0));
        return remote_->status();
    });
    expose("set_remote", [this](const Args& a) {
        bool on = a.boolean(0);
        // Stored before the service is started or stopped, so the choice is kept even if that step
        // throws. The status returned is read afterwards and reflects the change.
        config_.set("remote_enabled", on);
        if (on)
            remote_->start();
        else
            remote_->stop();
        return remote_->status();
    });
}

}  // namespace elvoria::api
