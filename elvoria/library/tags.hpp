#pragma once
// One file to the rows that describe it: tags, folder fall-backs, album key, pieces.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "elvoria/library/formats.hpp"
#include "elvoria/util/json.hpp"

namespace elvoria::library {

inline constexpr const char* UNKNOWN_ARTIST = "Artiste inconnu";
inline constexpr const char* UNKNOWN_ALBUM = "Album inconnu";
extern const std::vector<std::string> COVER_FILENAMES;

std::optional<long long> parse_number(const std::optional<std::string>& value);

std::string album_key(const std::string& album_artist, const std::string& album);

// Tag set of one file. Failures of the audio-tag reader are absorbed; a retro reader's
// failure propagates.
Json read_tags(const FormatHooks& formats, const std::filesystem::path& path,
               const std::string& kind = "audio", const SongLengths& lengths = {},
               double default_length = 180);

std::vector<Json> with_subsongs(const Json& tags, const std::vector<int>& numbers,
                                const std::map<int, double>& lengths = {});

std::vector<Json> expand_tags(const FormatHooks& formats, const std::filesystem::path& path,
                              const std::string& kind, const SongLengths& lengths,
                              double default_length,
                              const std::optional<UadeInfo>& uade = std::nullopt);

// As expand_tags, for a file the caller has opened (checked to be a regular file with
// open_regular): the descriptor is taken over and closed.
std::vector<Json> expand_opened(const FormatHooks& formats, const std::filesystem::path& path,
                                int fd, const std::string& kind, const SongLengths& lengths,
                                double default_length,
                                const std::optional<UadeInfo>& uade = std::nullopt);

struct Picture {
    std::string data;
    std::string mime;
};
// A read-only descriptor of a regular file, or -1.
using FileOpen = std::function<int(const std::filesystem::path&)>;
// A folder holding one disc of a set: "CD1", "CD 2", "Disc 2", "Disk 1", "Disque 1",
// whatever the case, maybe followed by more words ("CD 2 - Live").
bool is_disc_folder(const std::string& name);
// The track's own picture, else a picture file beside it, else, in a disc folder, one in
// the folder above; every file is opened through `open` (open_regular when it is empty).
std::optional<Picture> extract_cover(const std::filesystem::path& path, const FileOpen& open = {});

}  // namespace elvoria::library
