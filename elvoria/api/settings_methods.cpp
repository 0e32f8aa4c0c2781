// Setting and window methods whose services exist.
#include <algorithm>

#include "elvoria/api/api.hpp"
#include "elvoria/core/config.hpp"
#include "elvoria/core/debuglog.hpp"
#include "elvoria/core/i18n.hpp"
#include "elvoria/core/instance_limit.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::api {
namespace {

// Entries that are not text are dropped, and a stored value that is not an array counts as an
// empty list, so callers can read each entry as a string without a throw.
Json folder_list(const Json& stored) {
    Json folders = Json::array();
    if (stored.is_array())
        for (const auto& f : stored)
            if (f.is_string()) folders.push_back(f);
    return folders;
}

Json debug_state(int n) {
    Json lines = Json::array();
    for (auto& line : debuglog::tail(n)) lines.push_back(line);
    return Json{{"enabled", debuglog::enabled()}, {"lines", lines}};
}

}  // namespace

void Api::expose_settings() {
    expose("set_language", [this](const Args& a) {
        Json setting = a.get(0, nullptr);
        std::string value = setting.is_string() ? setting.get<std::string>() : "";
        // Anything but the two known codes, "de" or a number for instance, is stored as "auto";
        // the reply carries what i18n::set_language returns for it.
        if (value != "fr" && value != "en") value = "auto";
        config_.set("language", value);
        return Json{{"lang", i18n::set_language(value)}};
    });

    expose("set_max_instances", [this](const Args& a) {
        int n = core::clamp(a.get(0, nullptr));
        config_.set("max_instances", n);
        return Json{{"max_instances", n}};
    });

    expose("add_folder", [this](const Args& a) {
        std::string folder = util::trim(a.text(0));
        Json folders = folder_list(config_.get("music_folders"));
        bool present = std::any_of(folders.begin(), folders.end(),
                                   [&](const Json& f) { return f.get<std::string>() == folder; });
        // A name that is empty once trimmed, or already listed, leaves the configuration unwritten
        // and still gets the list back. The comparison is on exact text, so "/music" and "/music/"
        // are two entries.
        if (!folder.empty() && !present) {
            folders.push_back(folder);
            config_.set("music_folders", folders);
        }
        return Json{{"folders", folders}};
    });

    expose("remove_folder", [this](const Args& a) {
        std::string folder = a.text(0);
        Json kept = Json::array();
        // Each entry equal to the name goes, duplicates included. An unknown name is no error: the
        // list is saved again and returned.
        for (const auto& f : folder_list(config_.get("music_folders")))
            if (f.get<std::string>() != folder) kept.push_back(f);
        config_.set("music_folders", kept);
        return Json{{"folders", kept}};
    });

    expose("set_volume", [this](const Args& a) {
        config_.set("volume", a.number(0));
        return Json::object();
    });

    expose("set_mini_visualizer", [this](const Args& a) {
        config_.set("mini_visualizer", a.boolean(0));
        return Json::object();
    });

    expose("set_online_lyrics", [this](const Args& a) {
        config_.set("online_lyrics", a.boolean(0));
        return Json::object();
    });

    expose("set_equalizer", [this](const Args& a) {
        Json bands = Json::array();
        Json given = a.get(1, Json::array());
        if (given.is_array()) {
            // Bands past the fifth are not looked at, whatever they hold. A short list is filled
            // up with 0 further down: [20, -3] is stored as [12, -3, 0, 0, 0].
            for (std::size_t i = 0; i < given.size() && bands.size() < 5; ++i) {
                auto n = to_number(given[i]);
                // The throw comes before config_.set, so one bad band leaves the saved equalizer
                // as it was. The band number in the message counts from 1.
                if (!n)
                    throw std::invalid_argument(
                        tr("bande {n} : nombre attendu", {{"n", std::to_string(i + 1)}}));
                bands.push_back(std::clamp(*n, -12.0, 12.0));
            }
        }
        while (bands.size() < 5) bands.push_back(0.0);
        config_.set("equalizer", Json{{"enabled", a.boolean(0)}, {"bands", bands}});
        return Json::object();
    });

    expose("set_debug_log", [this](const Args& a) {
        bool on = a.boolean(0);
        config_.set("debug_log", on);
        debuglog::configure(debug_log_path_, on);
        return debug_state(20);
    });

    expose("debug_tail", [](const Args& a) {
        auto n = a.has(0) ? to_integer(a.at(0)) : std::optional<long long>(20);
        if (!n) throw std::invalid_argument(tr("n : entier attendu"));
        // The clamp works on the long long, before the cast, so a huge number becomes 200 instead
        // of wrapping; 0 and negative numbers become 1.
        return debug_state(static_cast<int>(std::clamp<long long>(*n, 1, 200)));
    });

    expose(
        "log_event",
        [](const Args& a) {
            if (debuglog::enabled()) {
                // Phones reach this too: their text must never forge a line of its own.
                debuglog::log.info("[{}] {}", util::one_line(a.text(1, "PC"), 24),
                                   util::one_line(a.text(0, ""), 400));
            }
            return Json::object();
        },
        false);
}

void Api::expose_window() {
    expose("set_mini", [this](const Args& a) {
        bool on = a.boolean(0);
        auto window = window_or_throw();
        if (on) {
            // Recorded on the first call alone: a second set_mini(true) would otherwise take the
            // mini size for the one to go back to. Leaving mini mode clears it, so the next switch
            // records afresh.
            if (!remembered_size_) remembered_size_ = window->size();
            window->restore();
            window->resize(MINI_SIZE.first, MINI_SIZE.second);
        } else {
            auto size = remembered_size_.value_or(FULL_SIZE);
            window->resize(size.first, size.second);
            remembered_size_.reset();
        }
        return Json{{"mini", on}};
    });

    expose("set_fullscreen", [this](const Args& a) {
        bool on = a.boolean(0);
        std::shared_ptr<window::Window> window;
        {
            // The lock covers the copy alone; the shared_ptr keeps the window alive while the
            // toggle runs outside the lock.
            std::lock_guard lock(window_mutex_);
            window = window_;
        }
        // The window call flips the state instead of setting it, so a repeated request for the
        // same state must not reach it.
        if (window && on != fullscreen_) {
            window->toggle_fullscreen();
            fullscreen_ = on;
        }
        return Json{{"on", fullscreen_}};
    });

    expose("choose_folder", [this](const Args&) {
        auto folder = dialog_window()->choose_folder();
        return Json{{"folder", folder ? Json(*folder) : Json(nullptr)}};
    });
}

}  // namespace elvoria::api
