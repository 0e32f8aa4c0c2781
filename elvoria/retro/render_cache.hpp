#pragma once
// The conversion cache on disk: the names of its entries and its size limits.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "elvoria/retro/legacy_dsp.hpp"
#include "elvoria/util/json.hpp"

namespace elvoria::retro {

// Bump to leave every older conversion behind.
inline constexpr const char* CACHE_GENERATION = "mp3v1";

// Lower-case hexadecimal SHA-1 of the bytes of `text`.
std::string sha1_hex(const std::string& text);

// Only the options that change the sound of that kind, e.g. "auto|0|1|x2" for a module.
std::string options_key(const std::string& kind, const LegacyOptions& options);

// The cache key of a retro conversion: file, player subsong, modification time, SID
// length and the kind's options. `real_subsong` is nothing for the player's default song.
std::string retro_key(const Json& track, std::optional<long long> real_subsong,
                      const LegacyOptions& options);

// The cache key of a CD-quality copy.
std::string hd_key(const Json& track);

// A name under a final name: neither in progress (".part") nor UADE's PCM (".raw").
bool is_finished_entry(const std::filesystem::path& name);

// Bytes held by the regular files of `dir`; 0 when it cannot be read.
std::uint64_t folder_usage(const std::filesystem::path& dir);

// Deletes finished entries, oldest modification time first, until they hold at most
// `max_bytes`. Files that cannot be deleted are skipped. Returns how many went.
int trim_folder(const std::filesystem::path& dir, std::uint64_t max_bytes);

// Deletes every finished entry; returns how many were deleted.
int clear_finished(const std::filesystem::path& dir);

// Sets the modification time to now: the cache evicts the least recently used first.
void touch(const std::filesystem::path& file);

}  // namespace elvoria::retro
