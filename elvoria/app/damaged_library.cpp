/*
 * Opens the library through a callback and, when the file itself is at fault, moves it aside and
 * lets the callback start a new one. After a failed open the file is examined with SQLite, and the
 * verdict decides between passing the error on, trying once more and replacing the file. Setting
 * aside renames the database and its companion files under one new base name.
 */
#include "elvoria/app/damaged_library.hpp"

#include <sqlite3.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <system_error>

#include "elvoria/core/debuglog.hpp"
#include "elvoria/core/i18n.hpp"
#include "elvoria/core/notices.hpp"
#include "elvoria/util/fs.hpp"
#include "elvoria/util/clock.hpp"

namespace elvoria::app {
namespace fs = std::filesystem;

namespace {

// Below this the failure may just be a disk too full for the open's own writes.
constexpr unsigned long long ROOM_NEEDED = 8ull << 20;

// These are added to the whole file name, as SQLite does: library.db has library.db-wal beside it.
const char* const COMPANIONS[] = {"-wal", "-shm", "-journal"};

// The low byte of an extended result code is its primary code: 267 & 0xFF is 11, which is
// SQLITE_CORRUPT.
bool damage_code(int rc) {
    rc &= 0xFF;
    return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB;
}

// A failed open can leave no handle at all when memory runs out; the text then comes from the code
// alone.
DbVerdict failed(int rc, sqlite3* h, std::string& detail) {
    detail = h ? sqlite3_errmsg(h) : sqlite3_errstr(rc);
    return damage_code(rc) ? DbVerdict::damaged : DbVerdict::unreachable;
}

DbVerdict examine(sqlite3* h, const fs::path& db, std::string& detail) {
    sqlite3_extended_result_codes(h, 1);
    // A lock held by another program is waited for up to two seconds before it counts as a
    // failure.
    sqlite3_busy_timeout(h, 2000);
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(h, "PRAGMA quick_check", -1, &st, nullptr);
    if (rc != SQLITE_OK) return failed(rc, h, detail);
    rc = sqlite3_step(st);
    // quick_check returns a single "ok" row or one row per problem, so the first row is enough to
    // decide.
    if (rc == SQLITE_ROW) {
        const char* first = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        // Copied now, because finalizing the statement frees the text.
        std::string verdict = first ? first : "";
        sqlite3_finalize(st);
        if (verdict != "ok") {
            detail = verdict;
            return DbVerdict::damaged;
        }
    } else {
        sqlite3_finalize(st);
        return failed(rc, h, detail);
    }
    // Writable, not held by another program.
    rc = sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return failed(rc, h, detail);
    // Nothing was written; this only gives the write lock back.
    sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);

    struct statvfs disk {};
    const fs::path folder = db.has_parent_path() ? db.parent_path() : fs::path(".");
    // With 1000 free blocks of 4096 bytes there are 4096000 bytes, under the 8388608 needed, so
    // the file is not blamed. If statvfs fails, the test is skipped.
    if (::statvfs(folder.c_str(), &disk) == 0 &&
        static_cast<unsigned long long>(disk.f_bavail) * disk.f_frsize < ROOM_NEEDED) {
        detail = "disque plein";
        return DbVerdict::unreachable;
    }
    detail = "contenu illisible";
    return DbVerdict::sound;
}


// symlink_status does not follow links, so a dangling link also counts as taken. The companions
// are checked too, since rename would silently replace an existing file.
bool taken(const fs::path& main) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(main, ec))) return true;
    for (const char* suffix : COMPANIONS)
        if (fs::exists(fs::symlink_status(main.string() + suffix, ec))) return true;
    return false;
}

void move(const fs::path& from, const fs::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0)
        throw std::runtime_error("Impossible de renommer " + util::display_path(from) + " : " +
                                 std::strerror(errno));
}

}  // namespace

DbVerdict examine_database(const fs::path& db, std::string& detail) {
    sqlite3* h = nullptr;
    // No creation, and a missing file is no damage.
    int rc = sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr);
    DbVerdict verdict = rc == SQLITE_OK ? examine(h, db, detail) : failed(rc, h, detail);
    // SQLite wants the handle closed even after a failed open, and accepts a null one here.
    sqlite3_close_v2(h);
    return verdict;
}

fs::path set_aside_database(const fs::path& db) {
    const std::string base = db.string() + ".bad-" + util::local_time_text("%Y%m%d-%H%M%S");
    fs::path aside = base;
    // A second file set aside within the same second gets "-2" after the time, the next one "-3".
    for (int n = 2; taken(aside); ++n) aside = base + "-" + std::to_string(n);
    // The main file first: without it a moved journal would be lost to it.
    move(db, aside);
    std::error_code ec;
    for (const char* suffix : COMPANIONS) {
        const fs::path companion = db.string() + suffix;
        if (fs::exists(fs::symlink_status(companion, ec))) move(companion, aside.string() + suffix);
    }
    return aside;
}

void open_or_replace_database(const fs::path& db, const std::function<void()>& open) {
    std::string first_error;
    try {
        open();
        return;
    } catch (const std::exception& e) {
        first_error = e.what();
        std::string detail;
        DbVerdict verdict = examine_database(db, detail);
        // Passes on the exception from open() itself, not what the examination found.
        if (verdict == DbVerdict::unreachable) throw;
        if (verdict == DbVerdict::sound) {
            // Another program may have held it for a moment.
            try {
                open();
                return;
            } catch (const std::exception&) {
            }
        }
    }
    // Reached when the file is damaged, or sound but refused twice.
    const fs::path aside = set_aside_database(db);
    const std::string name = util::display_path(aside.filename());
    debuglog::log.warning("{} inutilisable ({}) : mise de côté sous {}",
                          util::display_path(db.filename()), first_error, name);
    core::add_notice(
        tr("La bibliothèque était endommagée : elle a été mise de côté ({name}) et "
           "une nouvelle a été créée.",
           {{"name", name}}));
    // Not caught: if even the new file cannot be opened, the caller gets the error.
    open();
}

}  // namespace elvoria::app
