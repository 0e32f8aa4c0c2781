/*
 * Writes small audio files that real decoders and tag readers accept, and builds format hooks that
 * answer from an extension table, from JSON text inside the files or from a map filled by the
 * test. The writers create parent folders themselves; tags are put on afterwards, since tag_file
 * needs a file that already exists. The hooks keep a pointer to their FakeRetro and count calls in
 * it, so it must outlive whatever uses them. One mutex guards those counters, because hooks may be
 * called from several threads.
 */
#include "fixtures.hpp"

#include <fileref.h>
#include <sndfile.h>
#include <tpropertymap.h>

#include <cmath>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "elvoria/util/fs.hpp"
#include "elvoria/util/json.hpp"
#include "elvoria/util/process.hpp"

namespace elvoria::testing {
namespace fs = std::filesystem;

void write_mp3(const fs::path& path, double seconds) {
    fs::create_directories(path.parent_path());
    // 128 kbit/s, 44.1 kHz, no padding, mono: 417-byte frames of 1152 samples.
    const unsigned char header[4] = {0xFF, 0xFB, 0x90, 0xC4};
    // One second gives 44100 / 1152 = 38.28, so 38 frames. Very short or zero lengths still give
    // one frame, as a file without any would not be recognised as MP3.
    int frames = std::max(1, static_cast<int>(seconds * 44100 / 1152));
    std::ofstream out(path, std::ios::binary);
    // Everything after the four header bytes stays zero, which decodes as silence.
    std::vector<char> frame(417, 0);
    std::copy(header, header + 4, frame.begin());
    for (int i = 0; i < frames; ++i) out.write(frame.data(), static_cast<std::streamsize>(frame.size()));
}

void write_pcm(const fs::path& path, double seconds, int rate, int bits) {
    fs::create_directories(path.parent_path());
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    std::string ext = path.extension().string();
    // Only 24 selects 24 bits; other values fall back to 16. Ogg Vorbis has no sample width, so
    // `bits` has no effect there.
    int sub = bits == 24 ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_16;
    if (ext == ".flac")
        info.format = SF_FORMAT_FLAC | sub;
    else if (ext == ".ogg")
        info.format = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    else
        info.format = SF_FORMAT_WAV | sub;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    // There is no handle after a failed open, so the null argument asks for the library's last
    // general error.
    if (!f) throw std::runtime_error(std::string("sndfile: ") + sf_strerror(nullptr));
    std::vector<float> samples(static_cast<std::size_t>(seconds * rate));
    // A quiet sine at a tenth of full scale, about 351 Hz at a rate of 44100.
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.1f * static_cast<float>(std::sin(static_cast<double>(i) * 0.05));
    sf_write_float(f, samples.data(), static_cast<sf_count_t>(samples.size()));
    // Closing completes the file, so it must not be read or tagged before this.
    sf_close(f);
}

void tag_file(const fs::path& path, const std::map<std::string, std::string>& tags) {
    TagLib::FileRef ref(path.c_str());
    if (ref.isNull()) throw std::runtime_error("taglib cannot open " + path.string());
    TagLib::PropertyMap props;
    // The encoding is named because TagLib would otherwise take the bytes as Latin-1 and spoil
    // accented letters.
    for (const auto& [k, v] : tags)
        props.insert(k, TagLib::StringList(TagLib::String(v, TagLib::String::UTF8)));
    ref.file()->setProperties(props);
    if (!ref.save()) throw std::runtime_error("taglib cannot save " + path.string());
}

// Also false when ffmpeg is there but fails, for example without an AAC encoder, so callers can
// skip their test. A failure to tag the finished file throws instead.
bool write_m4a(const fs::path& path, const std::map<std::string, std::string>& tags) {
    auto ffmpeg = util::find_on_path("ffmpeg");
    if (!ffmpeg) return false;
    fs::create_directories(path.parent_path());
    auto r = util::run({ffmpeg->string(), "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                        "-i", "sine=frequency=440:duration=2", "-c:a", "aac", path.string()});
    if (!r.ok()) return false;
    tag_file(path, tags);
    return true;
}

library::FormatHooks FakeRetro::hooks() {
    library::FormatHooks h;
    // Static, so it is shared by the hooks of all FakeRetro objects and outlives each of them.
    static std::mutex m;
    h.kind_of = [this](const fs::path& p) -> std::optional<std::string> {
        {
            std::lock_guard<std::mutex> lock(m);
            ++classified;
        }
        static const std::map<std::string, std::string> kinds = {
            {".mp3", "audio"}, {".flac", "audio"}, {".ogg", "audio"}, {".m4a", "audio"},
            {".wav", "audio"}, {".mod", "module"}, {".sid", "sid"},   {".amg", "amiga"},
            {".spc", "game"},  {".ads", "stream"}, {".mid", "midi"}};
        // The match is exact and case-sensitive: ".mp3" is audio, ".MP3" is unknown and gives
        // nullopt.
        auto it = kinds.find(p.extension().string());
        if (it == kinds.end()) return std::nullopt;
        return it->second;
    };
    h.codec_of = [](const fs::path& p, const std::string&) {
        // Drops the dot and turns "mod" into "MOD". The path must have an extension, since
        // substr(1) throws on an empty string.
        std::string e = p.extension().string().substr(1);
        for (auto& c : e) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return e;
    };
    h.read_retro_tags = [this](const fs::path& p, const std::string&,
                               const library::SongLengths& lengths, double default_length) {
        {
            std::lock_guard<std::mutex> lock(m);
            ++reads;
        }
        auto text = util::read_file(p);
        if (!text) throw fs::filesystem_error("read", p, std::make_error_code(std::errc::no_such_file_or_directory));
        Json j = Json::parse(*text);
        // A file holding {"fail": "text"} makes the reader throw that text, which lets a test play
        // a broken file.
        if (j.contains("fail")) throw std::runtime_error(j["fail"].get<std::string>());
        // A SID file names its digest; the table gives its lengths.
        if (j.contains("md5")) {
            // The default holds only if the digest is not in the table; otherwise the first listed
            // length replaces it. A table entry must therefore have at least one length.
            j["duration"] = default_length;
            auto it = lengths.find(j["md5"].get<std::string>());
            if (it != lengths.end()) {
                j["lengths"] = it->second;
                j["duration"] = it->second.front();
            }
        }
        return j;
    };
    h.modland_parts = [](const fs::path&) { return std::nullopt; };
    h.find_songlengths = [](const fs::path& folder) -> std::optional<fs::path> {
        fs::path p = folder / "DOCUMENTS" / "Songlengths.md5";
        std::error_code ec;
        if (fs::is_regular_file(p, ec)) return p;
        return std::nullopt;
    };
    h.load_songlengths = [](const fs::path& p) {
        // Test databases are JSON: {"md5": [seconds, ...]}.
        library::SongLengths table;
        // An unreadable file gives an empty table, while text that is not JSON throws.
        auto text = util::read_file(p);
        if (!text) return table;
        Json parsed = Json::parse(*text);
        for (auto& [k, v] : parsed.items()) table[k] = v.get<std::vector<double>>();
        return table;
    };
    h.uade_info = [this](const std::vector<fs::path>& paths, const fs::path& tmp) {
        std::lock_guard<std::mutex> lock(m);
        ++uade_calls;
        uade_folders.push_back(tmp);
        // Fails the call unless the caller has already created the folder under the expected
        // prefix. The folder is recorded first, so a test can see even a rejected one.
        if (!fs::is_directory(tmp) || tmp.filename().string().rfind("elvoria-uade-", 0) != 0)
            throw std::runtime_error("bad temporary folder");
        library::UadeInfos out;
        // Looked up by file name but returned under the full path, so tests need not know the
        // temporary root. Files not in `uade` are simply left out.
        for (const auto& p : paths)
            if (auto it = uade.find(p.filename().string()); it != uade.end())
                out[p.string()] = it->second;
        return out;
    };
    h.console_extensions = {"spc", "nsf", "ads"};
    return h;
}

}  // namespace elvoria::testing
