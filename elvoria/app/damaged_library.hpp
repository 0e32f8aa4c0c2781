#pragma once
// A library.db that cannot be opened because of what it holds (not a database, pages
// damaged, tables of another shape) is set aside, never deleted, and replaced by a
// fresh one, so that one bad file does not stop every start.

#include <filesystem>
#include <functional>
#include <string>

namespace elvoria::app {

enum class DbVerdict {
    damaged,      // SQLite itself finds the file damaged
    sound,        // readable, intact and writable: a failure to open is in its content
    unreachable,  // busy, read-only, missing, full disk, I/O error: the file may be fine
};

// What SQLite finds in `db`, without changing it; `detail` says why.
DbVerdict examine_database(const std::filesystem::path& db, std::string& detail);

// Moves `db` and its -wal, -shm and -journal files to `db`.bad-<local time> (with the
// same suffixes), the main file first; returns its new path. Throws when one cannot
// be moved.
std::filesystem::path set_aside_database(const std::filesystem::path& db);

// Runs `open`. When it fails over a file that is damaged, or sound but still fails a
// second time, sets the file aside, leaves a notice for the page and runs `open` on a
// fresh file. Any other failure propagates.
void open_or_replace_database(const std::filesystem::path& db, const std::function<void()>& open);

}  // namespace elvoria::app
