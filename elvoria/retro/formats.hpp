#pragma once
// Which kind of music a file holds, decided from its name and at most four bytes, and
// the format names shown for retro files.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "elvoria/retro/tools.hpp"
#include "elvoria/util/json.hpp"

namespace elvoria::retro {

class UadeBridge;

using NameSet = std::set<std::string, std::less<>>;
using SystemTable = std::map<std::string, std::string, std::less<>>;

inline const std::map<std::string, std::string, std::less<>> OUTPUT_EXT{
    {"module", ".mp3"}, {"sid", ".mp3"},    {"amiga", ".mp3"},
    {"game", ".mp3"},   {"stream", ".mp3"}, {"midi", ".mp3"}};
inline const NameSet RETRO_KINDS{"module", "sid", "amiga", "game", "stream", "midi"};
inline const NameSet DEMO_KINDS{"sid", "amiga", "module"};
inline const NameSet TOOL_KINDS{"game", "midi", "stream"};
inline const NameSet AUDIO_EXTENSIONS{".aac", ".m4a", ".mp3", ".ogg", ".wav", ".flac"};
inline const NameSet SID_EXTENSIONS{".sid", ".psid", ".rsid"};
inline const NameSet MIDI_EXTENSIONS{".hmi", ".hmp", ".kar", ".mid", ".xmi", ".midi"};
inline const NameSet GAME_LIBRARIES{"2sflib", "dsflib", "gsflib",  "psflib",
                                    "ssflib", "usflib", "ncsflib", "psf2lib"};
inline const NameSet AMIGA_PREFIXES{"fc",   "dbm",  "gmc",  "ice",  "ims",  "m15",   "med",  "mod",
                                    "nst",  "okt",  "sfx",  "stk",  "stp",  "digi",  "dsym", "fc13",
                                    "fc14", "pt36", "sfx2", "st26", "unic", "symmod"};
inline const NameSet IGNORED_EXTENSIONS{".db",  ".bmp", ".cue",  ".doc",  ".gif", ".ini",
                                        ".jpg", ".lha", ".lnk",  ".log",  ".lzh", ".m3u",
                                        ".md5", ".nfo", ".pdf",  ".png",  ".sfv", ".txt",
                                        ".url", ".zip", ".info", ".jpeg", ".m3u8"};
inline const NameSet IGNORED_NAMES{".ds_store", "cover.jpg", "thumbs.db", "folder.jpg",
                                   "desktop.ini"};
inline const SystemTable GAME_SYSTEMS{{"spc", "Super Nintendo"},
                                      {"nsf", "NES"},
                                      {"nsfe", "NES"},
                                      {"usf", "Nintendo 64"},
                                      {"miniusf", "Nintendo 64"},
                                      {"gsf", "Game Boy Advance"},
                                      {"minigsf", "Game Boy Advance"},
                                      {"2sf", "Nintendo DS"},
                                      {"mini2sf", "Nintendo DS"},
                                      {"ncsf", "Nintendo DS"},
                                      {"minincsf", "Nintendo DS"},
                                      {"psf", "PlayStation"},
                                      {"minipsf", "PlayStation"},
                                      {"psf2", "PlayStation 2"},
                                      {"minipsf2", "PlayStation 2"},
                                      {"ssf", "Sega Saturn"},
                                      {"minissf", "Sega Saturn"},
                                      {"dsf", "Sega Dreamcast"},
                                      {"minidsf", "Sega Dreamcast"},
                                      {"vgm", "VGM (Sega, arcade…)"},
                                      {"vgz", "VGM (Sega, arcade…)"},
                                      {"gym", "Sega Mega Drive"}};
inline const SystemTable STREAM_SYSTEMS{{"dsp", "GameCube / Wii"},
                                        {"ast", "GameCube / Wii"},
                                        {"idsp", "GameCube / Wii"},
                                        {"hps", "GameCube"},
                                        {"brstm", "Wii"},
                                        {"bcstm", "Nintendo 3DS"},
                                        {"bfstm", "Wii U / Switch"},
                                        {"bwav", "Nintendo Switch"},
                                        {"adx", "CRI ADX (Sega, GameCube, PS2…)"},
                                        {"hca", "CRI HCA"},
                                        {"ads", "PlayStation 2"},
                                        {"ss2", "PlayStation 2"},
                                        {"vag", "PlayStation 2"},
                                        {"vpk", "PlayStation 2"},
                                        {"mib", "PlayStation 2"},
                                        {"at3", "PSP / PlayStation 3"},
                                        {"xvag", "PlayStation 3"},
                                        {"msf", "PlayStation 3"}};

// Lower-case base name and last extension with its dot (empty when there is none).
std::string lower_name(const std::filesystem::path& path);
std::string lower_ext(std::string_view lower_name);

// "03:25.120" is 205.12; any part that is not a number makes the whole 0.
double _parse_time(std::string_view text);

// The converter's own piece number: nothing for subsong 0 or absent.
std::optional<int> real_subsong(const Json& track);

// The formats named after "Supported file formats:" in openmpt123's help text.
std::set<std::string> parse_module_formats(std::string_view help);

// Recognition and the tag readers of every retro kind. One object serves the whole
// program; it is safe to call from several threads at once.
class Formats {
  public:
    // `uade` may be null: then no file is an Amiga custom format.
    Formats(Tools tools, UadeBridge* uade);

    const Tools& tools() const { return tools_; }

    // The kind of a file, or nothing for a file to leave out.
    std::optional<std::string> kind_of(const std::filesystem::path& path) const;
    std::string codec_of(const std::filesystem::path& path, std::string_view kind) const;
    bool is_prefixed(std::string_view lower_name, std::string_view kind) const;
    // The fallback title.
    std::string _display_name(const std::filesystem::path& path, std::string_view kind) const;

    // Tracker-module extensions (lower case, no dot), asked of openmpt123 once per process.
    const std::set<std::string>& module_extensions() const;
    // Whether this openmpt123 accepts "--banner" (learnt from the same help text).
    bool openmpt_has_banner() const;

    // Tag records: title, artist, genre, duration, year, and for some codec, album,
    // songs and lengths. None of them fails.
    Json read_module_tags(const std::filesystem::path& path) const;
    Json read_sid_tags(const std::filesystem::path& path,
                       const std::map<std::string, std::vector<double>>* songlengths,
                       double default_length) const;
    Json read_amiga_tags(const std::filesystem::path& path) const;
    Json read_game_tags(const std::filesystem::path& path) const;
    Json read_stream_tags(const std::filesystem::path& path) const;
    Json read_midi_tags(const std::filesystem::path& path) const;

    // How many files detection has opened so far (it reads only where names cannot
    // decide).
    std::uint64_t detection_reads() const { return reads_.load(std::memory_order_relaxed); }

  private:
    struct Help {
        std::set<std::string> formats;
        bool banner = false;
    };
    const Help& help() const;
    bool starts_with(const std::filesystem::path& path,
                     std::initializer_list<std::string_view> magic, std::size_t n) const;
    bool handles_extension(std::string_view ext) const;

    Tools tools_;
    UadeBridge* uade_;
    mutable std::atomic<std::uint64_t> reads_{0};
    mutable std::mutex help_mutex_;
    mutable const Help* help_ = nullptr;
};

}  // namespace elvoria::retro
