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

}  // namespace elvoria::testing
