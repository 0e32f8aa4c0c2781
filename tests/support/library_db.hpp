#pragma once
// Reading a running program's library.db from a test (link sqlite3).
#include <sqlite3.h>

#include <filesystem>

namespace elvoria::testing {

// The number of indexed tracks, or -1 while the database cannot be read.
inline long long indexed_tracks(const std::filesystem::path& db) {
    sqlite3* h = nullptr;
    long long n = -1;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(h, "SELECT COUNT(*) FROM tracks", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return n;
}

// True once at least `tracks` tracks are indexed and the scan that wrote them has ended:
// it marks the database unfinished before its first track and clears the mark after the
// album list is rebuilt.
inline bool scanned(const std::filesystem::path& db, long long tracks) {
    if (indexed_tracks(db) < tracks) return false;
    sqlite3* h = nullptr;
    bool done = false;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(h, "SELECT COUNT(*) FROM meta WHERE key = 'scan_unfinished'", -1,
                               &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            done = sqlite3_column_int64(st, 0) == 0;
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return done;
}

}  // namespace elvoria::testing
