#pragma once
// What the library needs from the retro formats: classification, the retro tag
// readers, song-length databases and the UADE bridge, gathered in one value so that
// the scan and the temporary tracks can be driven by fakes in tests.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "elvoria/util/json.hpp"

namespace elvoria::retro {
class Formats;
class UadeBridge;
}  // namespace elvoria::retro

namespace elvoria::library {

// MD5 of a SID file to its pieces' lengths in seconds.
using SongLengths = std::map<std::string, std::vector<double>>;

struct UadeInfo {
    int min = 1;
    int max = 1;
    double duration = 0;
};
using UadeInfos = std::map<std::string, UadeInfo>;  // keyed by path string

struct FormatHooks {
    std::function<std::optional<std::string>(const std::filesystem::path&)> kind_of;
    std::function<std::string(const std::filesystem::path&, const std::string& kind)> codec_of;
    // Tag record of a file of a retro kind (title, artist, genre, duration, year and
    // optionally album, codec, songs, lengths).
    std::function<Json(const std::filesystem::path&, const std::string& kind,
                       const SongLengths& lengths, double default_length)>
        read_retro_tags;
    std::function<std::optional<std::pair<std::string, std::string>>(
        const std::filesystem::path&)>
        modland_parts;
    std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)>
        find_songlengths;
    std::function<SongLengths(const std::filesystem::path&)> load_songlengths;
    // One bridge call for a whole lot of Amiga files; `tmp` is a fresh folder that the
    // bridge removes.
    std::function<UadeInfos(const std::vector<std::filesystem::path>&,
                            const std::filesystem::path& tmp)>
        uade_info;
    // Extensions (lower case, no dot) of console music and game streams: rows once
    // classified as modules under these names are read again.
    std::vector<std::string> console_extensions;
};

// The hooks as the program runs them, on the retro area's detection, readers and
// bridge (`uade` may be null: then Amiga files are stored without pieces).
FormatHooks retro_hooks(const retro::Formats& formats, retro::UadeBridge* uade);

}  // namespace elvoria::library
