#pragma once
// Where the outside converters live, the command line of every run, and the one
// helper that runs them to completion.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "elvoria/util/process.hpp"

namespace elvoria::retro {

enum class Platform { linux_like, windows, macos };
Platform host_platform();

inline constexpr int SAMPLE_RATE = 44100;
inline constexpr int MAX_MODULE_SECONDS = 1800;

using ProgramLookup = std::function<std::optional<std::filesystem::path>(const std::string&)>;

// Time limits of the short runs made while reading tags; tests shrink them.
struct ToolTimeouts {
    std::chrono::milliseconds help{std::chrono::seconds(20)};
    std::chrono::milliseconds info{std::chrono::seconds(60)};
    std::chrono::milliseconds index{std::chrono::seconds(60)};
    std::chrono::milliseconds stream_info{std::chrono::seconds(60)};
};

struct Tools {
    std::filesystem::path dir;  // TOOLS_DIR
    Platform platform = Platform::linux_like;
    std::filesystem::path openmpt;                    // OPENMPT
    std::filesystem::path sidplay;                    // SIDPLAY
    std::filesystem::path zxtune;                     // ZXTUNE
    std::filesystem::path vgmstream;                  // VGMSTREAM
    std::filesystem::path wildmidi;                   // WILDMIDI
    std::vector<std::filesystem::path> midi_patches;  // MIDI_PATCHES, in order
    ToolTimeouts timeouts;

    // The locations for `platform`, programs on the search path found by `lookup`.
    static Tools locate(const std::filesystem::path& tools_dir, Platform platform = host_platform(),
                        const ProgramLookup& lookup = util::find_on_path);

    // A tool is present when its file exists as a regular file (checked on every call).
    static bool present(const std::filesystem::path& tool);
    bool has_openmpt() const { return present(openmpt); }
    bool has_sidplay() const { return present(sidplay); }
    bool has_zxtune() const { return present(zxtune); }
    bool has_vgmstream() const { return present(vgmstream); }
    bool has_wildmidi() const { return present(wildmidi); }
    // The first patch set that exists; nothing without WildMIDI.
    std::optional<std::filesystem::path> midi_config() const;
};

// Runs a tool to completion: standard input on the null device, both outputs captured,
// killed (with its process group) when the time-out passes. Throws util::ProcessError
// on a failed start or a time-out.
util::RunResult _run(const std::vector<std::string>& command,
                     std::chrono::milliseconds timeout = std::chrono::seconds(300),
                     const std::optional<std::filesystem::path>& cwd = std::nullopt);


// The last non-empty line of a text (a tool's own failure message).
std::string last_line(std::string_view text);

// ---- Command lines (everything after the program is the program's own syntax) ----

std::vector<std::string> openmpt_help_command(const std::filesystem::path& openmpt);
// `banner` says whether this openmpt123 knows "--banner" (older ones reject it).
std::vector<std::string> openmpt_info_command(const std::filesystem::path& openmpt,
                                              const std::filesystem::path& file, bool banner,
                                              bool message = false);
std::vector<std::string> openmpt_render_command(const std::filesystem::path& openmpt,
                                                const std::filesystem::path& out,
                                                const std::filesystem::path& file, int loops,
                                                bool banner);

enum class Clock { automatic, pal, ntsc };
std::vector<std::string> sidplay_command(const std::filesystem::path& sidplay,
                                         const std::filesystem::path& file,
                                         const std::filesystem::path& out, int seconds, Clock clock,
                                         std::optional<int> subsong);

std::vector<std::string> zxtune_index_command(const std::filesystem::path& zxtune,
                                              const std::filesystem::path& file);
// `stem` is the output name without ".wav"; the tool writes <stem>.wav in its cwd.
std::vector<std::string> zxtune_render_command(const std::filesystem::path& zxtune,
                                               const std::string& stem, double duration,
                                               const std::filesystem::path& file,
                                               std::optional<int> subsong);

std::vector<std::string> vgmstream_info_command(const std::filesystem::path& vgmstream,
                                                const std::filesystem::path& file);
std::vector<std::string> vgmstream_render_command(const std::filesystem::path& vgmstream,
                                                  const std::filesystem::path& out, int loops,
                                                  std::optional<int> subsong,
                                                  const std::filesystem::path& file);

std::vector<std::string> wildmidi_render_command(const std::filesystem::path& wildmidi,
                                                 const std::filesystem::path& patches,
                                                 const std::filesystem::path& out,
                                                 const std::filesystem::path& file);

}  // namespace elvoria::retro
