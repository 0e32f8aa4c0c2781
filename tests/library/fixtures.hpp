#pragma once
// Small real files for the library tests, and format hooks driven by file contents.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "elvoria/library/formats.hpp"

namespace elvoria::testing {

// A few frames of silent MPEG-1 layer III (about `seconds` long).
void write_mp3(const std::filesystem::path& path, double seconds = 1.0);
// Through libsndfile: FLAC (16 or 24 bits), Ogg Vorbis or WAV by the extension.
void write_pcm(const std::filesystem::path& path, double seconds = 1.0, int rate = 44100,
               int bits = 16);
// Replaces the file's tags with these common fields (TITLE, ARTIST, ...).
void tag_file(const std::filesystem::path& path, const std::map<std::string, std::string>& tags);
// An MP4 audio file made by ffmpeg; false when ffmpeg is missing.
bool write_m4a(const std::filesystem::path& path, const std::map<std::string, std::string>& tags);

// Hooks for tests: kinds by extension (.mp3 .flac .ogg .m4a .wav audio, .mod module,
// .sid sid, .amg amiga, .spc game, .ads stream, .mid midi); a retro file's contents are
// the JSON tag record its reader returns. UADE information comes from `uade`.
struct FakeRetro {
    std::map<std::string, library::UadeInfo> uade;
    std::map<std::string, library::SongLengths> songlength_files;  // path -> table
    int reads = 0;        // retro tag reads
    int classified = 0;   // kind_of calls
    int uade_calls = 0;
    std::vector<std::filesystem::path> uade_folders;  // the temporary folders handed over
    library::FormatHooks hooks();
};

}  // namespace elvoria::testing
