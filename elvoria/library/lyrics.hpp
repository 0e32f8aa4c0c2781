#pragma once
// Lyrics for the panel of ordinary audio tracks: a side-car LRC file, the file's tags,
// then LRCLIB, whose answers ("not found" included) are kept in the lyrics table.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "elvoria/util/json.hpp"
#include "elvoria/util/music_folders.hpp"

namespace elvoria::library {

class Library;

inline constexpr double LYRICS_RETRY_MISSING = 2592000;
inline constexpr std::size_t SIDECAR_LIMIT = 524288;  // characters
inline constexpr int LYRICS_TIMEOUT = 8;
inline constexpr double DURATION_TOLERANCE = 10;

using LyricLine = std::pair<double, std::string>;

// "Elvoria/<version> (<web address>)".
std::string lyrics_user_agent();

// What one reading of LRC text may produce. A line's words are repeated once per time
// tag, so a few bytes of tags can otherwise ask for gigabytes.
inline constexpr std::size_t LRC_MAX_LINES = 20000;
inline constexpr std::size_t LRC_MAX_TAGS = 100;        // on one line
inline constexpr std::size_t LRC_MAX_BYTES = 4u << 20;  // of words, all pairs together

// Every [m:ss.xx] tag of every line gives one pair; sorted by time, ties in order.
// Nothing for text that would produce more than the bounds above.
std::optional<std::vector<LyricLine>> read_lrc(std::string_view text);
// The pairs of read_lrc, or none at all beyond its bounds.
std::vector<LyricLine> parse_lrc(std::string_view text);

// {found, synced, plain, source}: synced is null without lines; an empty plain text
// becomes the lines' texts.
Json lyrics_result(const std::vector<LyricLine>& lines, const std::string& plain,
                   const std::string& source);

// The side-car beside `path`, then the file's tags. With `real_folders` (resolved), the
// side-car is read only when the file it leads to lies within them: one swapped for a
// link to a file elsewhere reads as none.
std::optional<Json> from_file(
    const std::filesystem::path& path,
    const std::optional<std::vector<std::filesystem::path>>& real_folders = std::nullopt);
// Throws util::NetworkError, util::HttpError (not 404) and JSON errors.
Json from_lrclib(const Json& track);
// Never throws for the service: an unreachable one gives source "error". With
// `music_folders`, an indexed track's side-car is read only from within them.
Json get_lyrics(Library& library, const Json& track, bool online = true,
                const util::FolderReader& music_folders = {});

std::optional<Json> lyrics_cache(Library& library, const std::string& path,
                                 std::int64_t subsong = 0);
void save_lyrics(Library& library, const std::string& path, std::int64_t subsong,
                 const Json& result);

}  // namespace elvoria::library
