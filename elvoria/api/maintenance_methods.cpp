// The settings page's actions that exchange files with the user through the window's
// dialogs: backup and restore, plays, the debug log, playlists, and the restart that
// applies a staged restore.
#include <chrono>
#include <ctime>
#include <thread>

#include "elvoria/api/api.hpp"
#include "elvoria/api/maintenance.hpp"
#include "elvoria/core/debuglog.hpp"
#include "elvoria/core/i18n.hpp"
#include "elvoria/library/backup.hpp"
#include "elvoria/library/library.hpp"
#include "elvoria/util/fs.hpp"
#include "elvoria/util/text.hpp"
#include "elvoria/util/clock.hpp"

namespace elvoria::api {
namespace fs = std::filesystem;

namespace {

// These labels are only marked as French text here; save and open translate them when a dialog
// opens. The pattern in parentheses is part of the translated text, so a translation has to keep
// it.
constexpr const char* BACKUP_FILTER = i18n::french("Sauvegarde Elvoria (*.zip)");
constexpr const char* PLAYS_FILTER = i18n::french("Écoutes Elvoria (*.json)");
constexpr const char* LOG_FILTER = i18n::french("Journal (*.log)");
constexpr const char* PLAYLIST_FILTER = i18n::french("Playlist M3U (*.m3u8;*.m3u)");
constexpr const char* ALL_FILTER = i18n::french("Tous les fichiers (*.*)");

}  // namespace

std::string safe_playlist_name(const std::string& name) {
    std::string kept;
    // Going byte by byte is fine for UTF-8, as the bytes of a multi-byte character never equal an
    // ASCII one. "AC/DC: Live?" becomes "ACDC Live".
    for (char c : name)
        if (std::string_view("\\/:*?\"<>|").find(c) == std::string_view::npos) kept += c;
    // Trimmed after the removal, which can bare a space at either end: "? Mix" becomes " Mix",
    // then "Mix".
    kept = util::trim(kept);
    return kept.empty() ? "playlist" : kept;
}

void Api::expose_maintenance() {
    library::Library& lib = *services_.library;
    // The debug log is kept in the data folder, beside everything a backup holds.
    const fs::path data = debug_log_path_.parent_path();

    // Gives nothing when the user cancels. Handlers capture save and open by copy, because these
    // locals are gone once this method returns.
    auto save = [this](const std::string& suggested, const char* filter) {
        return dialog_window()->save_file({tr(filter)}, suggested);
    };
    auto open = [this](const char* filter) -> std::optional<std::string> {
        // The second filter lets the user pick a file with any extension, so the extension proves
        // nothing about the content.
        auto chosen = dialog_window()->open_files({tr(filter), tr(ALL_FILTER)}, false);
        if (chosen.empty()) return std::nullopt;
        return chosen.front();
    };
    // The shared answer to a cancelled dialog: a null path and no error.
    const Json no_path{{"path", nullptr}};

    expose("export_backup", [&lib, data, save, no_path](const Args&) {
        auto dest = save(util::local_time_text("Elvoria-sauvegarde-%Y-%m-%d.zip"), BACKUP_FILTER);
        if (!dest) return no_path;
        // Asked for only once a destination is known, so the library's database is not involved
        // while the user is still choosing.
        auto [db, lock] = lib.backup_db();
        return library::export_backup(data, db, lock, *dest);
    });
    expose("import_backup", [data, open, no_path](const Args&) {
        auto source = open(BACKUP_FILTER);
        if (!source) return no_path;
        // The chosen archive is only staged in the data folder, which is why "cancel_import" can
        // still drop it before a restart.
        Json summary = library::stage_import(*source, data);
        summary["path"] = util::display_path(*source);
        return summary;
    });
    expose("cancel_import", [data](const Args&) {
        library::cancel_pending_import(data);
        return Json::object();
    });
    expose("export_plays", [&lib, save, no_path](const Args&) {
        auto dest = save(util::local_time_text("Elvoria-ecoutes-%Y-%m-%d.json"), PLAYS_FILTER);
        if (!dest) return no_path;
        auto count = library::export_plays(lib.all_plays(), *dest);
        return Json{{"path", util::display_path(*dest)}, {"count", count}};
    });
    expose("import_plays", [&lib, open, no_path](const Args&) {
        auto source = open(PLAYS_FILTER);
        if (!source) return no_path;
        auto rows = library::read_plays(*source);
        auto updated = lib.merge_plays(rows);
        // "read" counts the rows found in the file, "updated" is what the merge reports, so the
        // two can differ.
        return Json{
            {"path", util::display_path(*source)}, {"read", rows.size()}, {"updated", updated}};
    });
    expose("export_debug_log", [save, no_path](const Args&) {
        // The hour and minute in the name keep two logs exported on the same day apart.
        auto dest = save(util::local_time_text("Elvoria-debug-%Y-%m-%d-%H%M.log"), LOG_FILTER);
        if (!dest) return no_path;
        util::write_file_atomic(*dest, util::to_valid_utf8(debuglog::read_all()));
        return Json{{"path", util::display_path(*dest)}};
    });
    expose("export_playlist", [&lib, save, no_path](const Args& a) {
        auto list = lib.playlist(a.integer(0));
        // Looked up before the dialog, so an unknown playlist is reported without asking for a
        // destination.
        if (!list) return Json{{"error", tr("Playlist introuvable")}};
        auto dest = save(safe_playlist_name((*list).value("name", std::string())) + ".m3u8",
                         PLAYLIST_FILTER);
        if (!dest) return no_path;
        // The playlist text is built in full before the write starts, so a failure while building
        // it leaves the destination untouched.
        util::write_file_atomic(*dest, lib.export_m3u(a.integer(0)));
        return Json{{"path", util::display_path(*dest)}};
    });
    expose("import_playlist", [&lib, open](const Args&) {
        auto source = open(PLAYLIST_FILTER);
        // The page gets a null id here instead of a null path, matching the key of the successful
        // answer.
        if (!source) return Json{{"id", nullptr}};
        auto made = lib.import_m3u(*source);
        return Json{{"id", made.id}, {"found", made.found}, {"missing", made.not_found}};
    });
    expose("restart", [this](const Args&) {
        // Set before the window is closed, so the flag is already up when the closing takes
        // effect. Without a window, raising it is all this call does.
        restart_requested = true;
        std::shared_ptr<window::Window> window;
        {
            std::lock_guard lock(window_mutex_);
            // The copy made under the lock keeps the window alive for the thread below, even if
            // the member is reset meanwhile. The thread captures nothing else, so it does not
            // depend on this object.
            window = window_;
        }
        // Later, so that the page receives this call's answer first.
        if (window)
            std::thread([window] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                try {
                    // An exception leaving a thread would end the whole program, so a failed close
                    // is swallowed.
                    window->destroy();
                } catch (...) {
                }
            }).detach();
        return Json::object();
    });
}

}  // namespace elvoria::api
