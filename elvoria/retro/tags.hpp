#pragma once
// Parsers of the metadata that retro files and their tools carry. Every one takes
// bytes from the user's disk or an outside program and bounds what it reads.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "elvoria/util/json.hpp"

namespace elvoria::retro {

inline constexpr std::size_t SID_READ_LIMIT = 4194304;
inline constexpr std::size_t GAME_READ_LIMIT = 33554432;
inline constexpr std::size_t MIDI_READ_LIMIT = 8388608;
inline constexpr std::size_t PSF_TAG_LIMIT = 50000;

// At most `limit` bytes from the start of a file; nothing when it cannot be read.
std::optional<std::string> read_prefix(const std::filesystem::path& path, std::size_t limit);


struct SidHeader {
    std::string title;
    std::string author;
    std::string released;
    int songs = 1;
    int start_song = 1;
    bool rsid = false;
    // Information-sheet fields.
    int version = 0;
    int data_offset = 0;
    int load_address = 0;
    int init_address = 0;
    int play_address = 0;
    int flags = 0;  // 0 before version 2
};
// Throws std::invalid_argument when the data are shorter than 118 bytes or the magic
// is wrong.
SidHeader read_sid_header(std::string_view data);
SidHeader read_sid_header_file(const std::filesystem::path& path);

using Songlengths = std::map<std::string, std::vector<double>>;
Songlengths parse_songlengths(std::string_view text);
// An empty table when the file cannot be read.
Songlengths load_songlengths(const std::filesystem::path& path);
// The song-length database for a music folder: DOCUMENTS/Songlengths.md5 or
// Songlengths.md5 in the folder or one of its parents.
std::optional<std::filesystem::path> find_songlengths(const std::filesystem::path& folder,
                                                      int max_levels = 8);

// (artist, album) from a Modland-style tree: .../modules/<format>/<artist>[/<album>]/file.
std::optional<std::pair<std::string, std::string>> modland_parts(const std::filesystem::path& path);

// openmpt123 --info lines: dotted keys (lower case) to values.
std::map<std::string, std::string> parse_module_info(std::string_view output);
// "it (Impulse Tracker)" gives "Impulse Tracker"; other types stay as they are.
std::string module_type_name(std::string_view type);

// The PSF tag block ("[TAG]" after reserved area and program): keys lower case.
std::map<std::string, std::string> psf_tags(std::string_view data);
// SPC ID666 length (seconds, 0 when absent).
double spc_length(std::string_view data);
// VGM/VGZ length: one pass and one loop (seconds, 0 when unknown).
double vgm_length(std::string_view data);

struct ZxRow {
    std::string subpath, title, author, program, date;
};
// index.csv of zxtune123: heading dropped, short rows dropped.
std::vector<ZxRow> parse_zxtune_index(std::string_view csv);

// A four-digit year 1900..2099 at the start (after blanks) or anywhere in a text.
std::string leading_year(std::string_view text);
std::string any_year(std::string_view text);

// vgmstream-cli -m -I output: the JSON object from its first "{", or null.
Json parse_stream_info(std::string_view output);

// A standard MIDI file's title, texts and duration; an empty object otherwise.
Json midi_info(std::string_view data);

// MD5 of bytes as lower-case hexadecimal.
std::string md5_hex(std::string_view data);

}  // namespace elvoria::retro
