#pragma once
// The whole state in one ZIP archive (settings, database, downloaded covers), a restore
// checked and staged while the program runs and applied at the next start, and the
// small plays export that keeps play counts in step between PCs.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "elvoria/library/library.hpp"
#include "elvoria/library/sqlite.hpp"
#include "elvoria/util/json.hpp"

namespace elvoria::library {

// A refused import; the text is the message for the user, already translated.
class BackupError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* FORMAT = "elvoria-backup";
inline constexpr const char* PLAYS_FORMAT = "elvoria-plays";
inline constexpr std::uint64_t MAX_TOTAL = 4294967296ULL;
inline constexpr const char* PENDING = "import-pending";
inline constexpr const char* EXPORT_DB = "library.export.db";
inline constexpr std::size_t MAX_PLAY_PATH = 4096;

// "covers/" + 40 characters of 0-9a-f + optional ".demo" + ".img".
bool is_cover_name(std::string_view name);
// The names an archive may hold: the three files and the cover names.
bool is_valid_entry_name(std::string_view name);

// What an export's part files are named: the destination, this, six characters.
inline constexpr const char* PART_INFIX = ".part.";

// Removes the part files beside `dest` that a killed export left, keeping those a
// running export still writes (it holds a lock on them). Errors are ignored.
void remove_stale_parts(const std::filesystem::path& dest);

// {path, covers, size}. Holds `lock` only while the database is copied. The archive is
// written into a locked part file beside `dest` and renamed over it once complete;
// part files left by killed runs are removed first.
Json export_backup(const std::filesystem::path& data_dir, sql::Db& db, std::recursive_mutex& lock,
                   const std::filesystem::path& dest);

// The manifest's own checks (a JSON object whose format is ours); throws BackupError.
Json check_manifest(std::string_view text);

// Every check, then a fresh import-pending; {folders, covers, created}. Throws
// BackupError for a refused archive, and leaves nothing staged when writing fails.
Json stage_import(const std::filesystem::path& archive, const std::filesystem::path& data_dir);

void cancel_pending_import(const std::filesystem::path& data_dir);

// Removes the half-built restore a killed staging left beside import-pending, unless
// a staging is under way (it holds a lock on the data folder). Errors are ignored.
void remove_abandoned_staging(const std::filesystem::path& data_dir);

// True when a staged restore replaced the library; false when nothing was staged or
// the old database stayed in use for `wait_seconds`.
bool apply_pending_import(const std::filesystem::path& data_dir, double wait_seconds = 15);

// Rows as all_plays gives them; returns how many were written.
std::int64_t export_plays(const Json& rows, const std::filesystem::path& dest);
std::vector<Library::PlayRow> read_plays(const std::filesystem::path& path);
// The same from text already read (the fuzz harness and read_plays share it).
std::vector<Library::PlayRow> parse_plays(std::string_view text);

}  // namespace elvoria::library
