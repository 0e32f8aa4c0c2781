/*
 * Fixes where the outside converters are expected and builds the argument lists to run them.
 * Tools::locate only composes paths; whether a program is there is asked later through present, so
 * a tool added while the application runs is noticed. The command builders have no side effects
 * and return one string per argument, which means file names need no shell quoting. _run executes
 * such a list and waits for it.
 */
#include "elvoria/retro/tools.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include "elvoria/util/text.hpp"

namespace elvoria::retro {
namespace fs = std::filesystem;

// Decided at compile time; systems other than Windows and Apple's count as linux_like.
Platform host_platform() {
#if defined(_WIN32)
    return Platform::windows;
#elif defined(__APPLE__)
    return Platform::macos;
#else
    return Platform::linux_like;
#endif
}

namespace {

// An empty lookup function is allowed and leads straight to the fallback. The fallback is not
// tested here, so the result may name a program that does not exist.
fs::path on_path_or(const ProgramLookup& lookup, const std::string& name,
                    const fs::path& fallback) {
    if (lookup) {
        if (auto found = lookup(name)) return *found;
    }
    return fallback;
}

}  // namespace

// On Windows the programs all come from tools_dir and lookup is not consulted. macOS looks up
// WildMIDI, and Linux also openmpt123 and sidplayfp; the others stay in tools_dir there.
Tools Tools::locate(const fs::path& tools_dir, Platform platform, const ProgramLookup& lookup) {
    Tools t;
    t.dir = tools_dir;
    t.platform = platform;
    const fs::path& d = tools_dir;
    switch (platform) {
        case Platform::windows:
            t.openmpt = d / "libopenmpt" / "openmpt123" / "amd64" / "openmpt123.exe";
            t.sidplay = d / "sidplayfp" / "sidplayfp.exe";
            t.zxtune = d / "zxtune" / "zxtune123.exe";
            t.vgmstream = d / "vgmstream" / "vgmstream-cli.exe";
            t.wildmidi = d / "wildmidi" / "wildmidi.exe";
            break;
        case Platform::macos:
            t.openmpt = d / "libopenmpt" / "openmpt123" / "openmpt123";
            t.sidplay = d / "sidplayfp" / "sidplayfp";
            t.zxtune = d / "zxtune" / "zxtune123";
            t.vgmstream = d / "vgmstream" / "vgmstream-cli";
            t.wildmidi = on_path_or(lookup, "wildmidi", "/opt/homebrew/bin/wildmidi");
            break;
        case Platform::linux_like:
            t.openmpt = on_path_or(lookup, "openmpt123", "/usr/bin/openmpt123");
            t.sidplay = on_path_or(lookup, "sidplayfp", "/usr/bin/sidplayfp");
            t.zxtune = d / "zxtune" / "zxtune123";
            t.vgmstream = d / "vgmstream" / "vgmstream-cli";
            t.wildmidi = on_path_or(lookup, "wildmidi", "/usr/bin/wildmidi");
            break;
    }
    // Order is preference: midi_config returns the first entry that exists, so patches in the
    // tools folder win over those of the system.
    t.midi_patches = {d / "freepats" / "freepats.cfg", "/etc/wildmidi/wildmidi.cfg",
                      "/etc/timidity/freepats.cfg"};
    return t;
}

bool Tools::present(const fs::path& tool) {
    if (tool.empty()) return false;
    std::error_code ec;
    // The error_code form turns an unreachable path into false instead of an exception.
    return fs::is_regular_file(tool, ec);
}

std::optional<fs::path> Tools::midi_config() const {
    // Patches are useless without the player, so callers can treat an empty result as "no MIDI
    // conversion" whatever the cause.
    if (!has_wildmidi()) return std::nullopt;
    for (const auto& p : midi_patches) {
        std::error_code ec;
        if (fs::exists(p, ec)) return p;
    }
    return std::nullopt;
}

util::RunResult _run(const std::vector<std::string>& command, std::chrono::milliseconds timeout,
                     const std::optional<fs::path>& cwd) {
    util::RunOptions options;
    options.timeout = timeout;
    options.cwd = cwd;
    return util::run(command, options);
}

std::string last_line(std::string_view text) {
    std::string last;
    for (const auto& line : util::split(text, '\n')) {
        // Trimming removes the "\r" of Windows line ends too, so a line holding nothing else does
        // not count as the last one.
        auto t = util::trim(line);
        if (!t.empty()) last = t;
    }
    return last;
}

std::vector<std::string> openmpt_help_command(const fs::path& openmpt) {
    return {openmpt.string(), "--help"};
}

std::vector<std::string> openmpt_info_command(const fs::path& openmpt, const fs::path& file,
                                              bool banner, bool message) {
    std::vector<std::string> c{openmpt.string(), "--info"};
    if (message) c.push_back("--message");
    if (banner) c.insert(c.end(), {"--banner", "0"});
    // "--" ends the options, so a file name that begins with a dash is not read as one.
    c.insert(c.end(), {"--", file.string()});
    return c;
}

// loops counts how often the module is played, while --repeat counts the extra passes: 1 gives "0"
// and 3 gives "2". --end-time caps the output at MAX_MODULE_SECONDS, 1800 seconds, however long
// the loops would run.
std::vector<std::string> openmpt_render_command(const fs::path& openmpt, const fs::path& out,
                                                const fs::path& file, int loops, bool banner) {
    std::vector<std::string> c{openmpt.string(), "--batch", "--quiet"};
    if (banner) c.insert(c.end(), {"--banner", "0"});
    c.insert(c.end(), {"--no-float", "--samplerate", std::to_string(SAMPLE_RATE), "--repeat",
                       std::to_string(loops - 1), "--end-time", std::to_string(MAX_MODULE_SECONDS),
                       "--force", "-o", out.string(), "--", file.string()});
    return c;
}

std::vector<std::string> sidplay_command(const fs::path& sidplay, const fs::path& file,
                                         const fs::path& out, int seconds, Clock clock,
                                         std::optional<int> subsong) {
    // sidplayfp takes its values joined to the flag, so 90 seconds become "-t90". Clock::automatic
    // adds no -v flag and leaves the choice to the program.
    std::vector<std::string> c{sidplay.string(), "-q", "-m"};
    if (clock == Clock::pal) c.push_back("-vpf");
    if (clock == Clock::ntsc) c.push_back("-vnf");
    if (subsong) c.push_back("-o" + std::to_string(*subsong));
    c.push_back("-t" + std::to_string(seconds));
    c.push_back("-f" + std::to_string(SAMPLE_RATE));
    c.push_back("-w" + out.string());
    c.push_back(file.string());
    return c;
}

// The columns stand in the order of ZxRow's fields, separated by "|"; changing one side means
// changing the other. index.csv is a relative name, so the run's working folder decides where it
// lands.
std::vector<std::string> zxtune_index_command(const fs::path& zxtune, const fs::path& file) {
    return {zxtune.string(), "--index",
            "filename=index.csv,csv=[Subpath]|[Title]|[Author]|[Program]|[Date]", "--quiet",
            file.string()};
}

std::vector<std::string> zxtune_render_command(const fs::path& zxtune, const std::string& stem,
                                               double duration, const fs::path& file,
                                               std::optional<int> subsong) {
    // lround has no usable result for NaN or infinity, so these become 1 first. Otherwise the
    // value is rounded and kept at 1 or more: 90.6 gives 91, 0.4 gives 1.
    long seconds = std::isfinite(duration) ? std::lround(duration) : 1;
    if (seconds < 1) seconds = 1;
    std::string target = file.string();
    // zxtune123 addresses a piece inside a file by a suffix on its name: subsong 2 of a.ay is
    // "a.ay?#2".
    if (subsong) target += "?#" + std::to_string(*subsong);
    return {zxtune.string(),
            "--wav",
            "filename=" + stem,
            "--core-options",
            "plugins.default_duration=" + std::to_string(seconds),
            "--quiet",
            target};
}

std::vector<std::string> vgmstream_info_command(const fs::path& vgmstream, const fs::path& file) {
    return {vgmstream.string(), "-m", "-I", file.string()};
}

std::vector<std::string> vgmstream_render_command(const fs::path& vgmstream, const fs::path& out,
                                                  int loops, std::optional<int> subsong,
                                                  const fs::path& file) {
    // At least two loops are requested: loops of 0 or 1 is sent as 2, while 3 stays 3. "-f 10"
    // asks for a ten-second fade after them.
    std::vector<std::string> c{vgmstream.string(),
                               "-o",
                               out.string(),
                               "-l",
                               std::to_string(std::max(loops, 2)),
                               "-f",
                               "10"};
    if (subsong) c.insert(c.end(), {"-s", std::to_string(*subsong)});
    c.push_back(file.string());
    return c;
}

std::vector<std::string> wildmidi_render_command(const fs::path& wildmidi, const fs::path& patches,
                                                 const fs::path& out, const fs::path& file) {
    // WildMIDI gets the same SAMPLE_RATE as openmpt123 and sidplayfp, so their WAV files share one
    // rate.
    return {wildmidi.string(),           "-c",         patches.string(), "-o", out.string(), "-r",
            std::to_string(SAMPLE_RATE), file.string()};
}

}  // namespace elvoria::retro
