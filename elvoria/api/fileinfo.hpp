#pragma once
// The information sheet of a track and the technical details of a retro file, built on
// request from the file itself; every reading step has its own fallback row.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "elvoria/util/json.hpp"

namespace elvoria::retro {
struct Tools;
class UadeBridge;
}  // namespace elvoria::retro

namespace elvoria::api {

// What the retro rows ask of the outside world; absent parts give their fallback rows.
struct SheetTools {
    const retro::Tools* tools = nullptr;
    bool openmpt_banner = false;
    retro::UadeBridge* uade = nullptr;
};

extern const std::vector<std::pair<std::string, std::string>> TOOL_TITLES;

std::string _size(std::uint64_t bytes);
// "12 345 octets (12.1 Ko)".
std::string exact_size(std::uint64_t bytes);
std::string duration_text(double seconds);

struct ModuleDetails {
    Json rows = Json::array();
    std::vector<std::string> lines;
};
// The module tool's own output read into rows and message lines.
ModuleDetails parse_module_output(std::string_view output);
ModuleDetails module_details(const std::filesystem::path& path, const SheetTools& tools);

Json sid_rows(const std::filesystem::path& path, std::int64_t subsong);
// Stream properties from the audio-tag reader; ["Détails", "illisibles"] when none.
Json audio_rows(const std::filesystem::path& path);

Json file_info(const Json& track, std::int64_t play_count, std::optional<double> last_played,
               const SheetTools& tools);
Json legacy_details(const Json& track, const SheetTools& tools);

}  // namespace elvoria::api
