// The stream rows of an ordinary audio file, from TagLib's audio properties.
#include <fmt/format.h>
#include <taglib/aifffile.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/tpropertymap.h>
#include <taglib/wavfile.h>

#include <cmath>
#include <cstring>

#include "elvoria/api/fileinfo.hpp"
#include "elvoria/core/i18n.hpp"
#include "elvoria/retro/tags.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::api {
namespace fs = std::filesystem;

namespace {

Json row(std::string label, std::string value) {
    // The value may be tag text taken straight from a file, so it is repaired here: the JSON
    // library's default dump throws on invalid UTF-8. Labels are literals from this file and go in
    // as they are.
    return Json::array({std::move(label), util::to_valid_utf8(value)});
}

// The mode of an MP3 from the header of its first frame: "Info" is written for constant
// bit rates, "Xing" and "VBRI" for variable ones, and LAME's own tag tells ABR apart.
std::string mp3_mode(const fs::path& path) {
    // The first 128 KiB are searched. When a leading tag reaches past them, no frame is found and
    // the empty result makes audio_rows show the bit rate without a mode.
    auto data = retro::read_prefix(path, 1 << 17);
    if (!data) return "";
    const std::string& d = *data;
    std::size_t at = 0;
    if (d.size() >= 10 && d.compare(0, 3, "ID3") == 0) {
        // An ID3v2 size holds seven bits per byte and leaves out the ten-byte header, hence the
        // masks and the 10. Size bytes 0, 0, 2, 1 give 2 * 128 + 1 = 257, so the search starts at
        // 267.
        at = 10 + ((static_cast<std::size_t>(d[6] & 0x7F) << 21) |
                   (static_cast<std::size_t>(d[7] & 0x7F) << 14) |
                   (static_cast<std::size_t>(d[8] & 0x7F) << 7) |
                   static_cast<std::size_t>(d[9] & 0x7F));
    }
    // A frame starts with eleven set bits: 0xFF, then a byte whose top three bits are set.
    // Stepping byte by byte also passes over padding after the tag.
    while (at + 4 < d.size() &&
           !(static_cast<unsigned char>(d[at]) == 0xFF && (d[at + 1] & 0xE0) == 0xE0))
        ++at;
    if (at + 4 >= d.size()) return "";
    // The marker's offset in the frame depends on the MPEG version and channel count, so it is
    // searched for in a short window rather than computed.
    const std::string frame = d.substr(at, 200);
    if (frame.find("VBRI") != std::string::npos) return "VBR";
    const auto xing = frame.find("Xing");
    const auto info = frame.find("Info");
    if (xing == std::string::npos && info == std::string::npos) return "CBR";
    // With all its optional fields, the header takes 120 bytes: name, flags, frame count and byte
    // count at 4 each, a 100-byte seek table and 4 for quality. The encoder's name follows.
    const std::size_t tag = at + (xing != std::string::npos ? xing : info) + 120;
    if (tag + 10 <= d.size() && (d.compare(tag, 4, "LAME") == 0 || d.compare(tag, 4, "Lavc") == 0 ||
                                 d.compare(tag, 4, "Lavf") == 0)) {
        // The low four bits of the tenth byte hold the rate method; 0x14 gives 4, thus VBR. Values
        // not listed leave the choice to the marker's name below.
        switch (d[tag + 9] & 0x0F) {
            case 1:
            case 8:
                return "CBR";
            case 2:
            case 9:
                return "ABR";
            case 3:
            case 4:
            case 5:
            case 6:
                return "VBR";
            default:
                break;
        }
    }
    return info != std::string::npos ? "CBR" : "VBR";
}

std::string khz(int rate) {
    // The shortest decimal form: 44.1, 48, 22.05.
    std::string s = fmt::format("{:.3f}", rate / 1000.0);
    while (s.back() == '0') s.pop_back();
    // Three decimals are always printed, so the trimming stops at the point and spares the zeros
    // of whole numbers: 48000 goes "48.000", "48.", "48". It must run before number_text, since it
    // looks for a '.'.
    if (s.back() == '.') s.pop_back();
    return i18n::number_text(s) + " kHz";
}

std::string channels_text(int n) {
    if (n == 1) return "mono";
    if (n == 2) return "stéréo";
    return std::to_string(n);
}

}  // namespace

// Returns [label, value] pairs in display order. A file that cannot be read gives one row saying
// so, not an empty list.
Json audio_rows(const fs::path& path) {
    Json unreadable = Json::array({row("Détails", "illisibles")});
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return unreadable;
    TagLib::FileRef ref(path.c_str(), true, TagLib::AudioProperties::Average);
    if (ref.isNull() || !ref.audioProperties()) return unreadable;
    const TagLib::AudioProperties* p = ref.audioProperties();
    TagLib::File* file = ref.file();
    // One positive figure is enough to go on; the rows below each check their own.
    if (p->sampleRate() <= 0 && p->bitrate() <= 0 && p->lengthInMilliseconds() <= 0)
        return unreadable;

    std::string format = "Audio";
    // Stays 0 for formats that report no sample size, which leaves out the resolution row.
    int bits = 0;
    bool mp3 = false;
    if (auto* f = dynamic_cast<TagLib::MPEG::File*>(file)) {
        mp3 = true;
        const auto* mp = f->audioProperties();
        static const char* VERSIONS[] = {"MPEG-1", "MPEG-2", "MPEG-2.5"};
        format = fmt::format("{} Layer {}", VERSIONS[std::min(2, static_cast<int>(mp->version()))],
                             mp->layer());
    } else if (auto* f = dynamic_cast<TagLib::FLAC::File*>(file)) {
        format = "FLAC";
        bits = f->audioProperties()->bitsPerSample();
    } else if (auto* f = dynamic_cast<TagLib::RIFF::WAV::File*>(file)) {
        format = "WAV PCM";
        bits = f->audioProperties()->bitsPerSample();
    } else if (auto* f = dynamic_cast<TagLib::RIFF::AIFF::File*>(file)) {
        format = "AIFF";
        bits = f->audioProperties()->bitsPerSample();
    } else if (auto* f = dynamic_cast<TagLib::MP4::File*>(file)) {
        const auto* mp = f->audioProperties();
        format = mp->codec() == TagLib::MP4::Properties::ALAC ? "MP4 ALAC" : "MP4 AAC";
        bits = mp->bitsPerSample();
    } else {
        std::string ext = path.extension().string();
        if (!ext.empty()) ext.erase(0, 1);
        format = util::lower_ascii(ext) == "ogg" ? "Ogg" : ext;
    }

    Json rows = Json::array();
    if (p->bitrate() > 0) {
        std::string text = fmt::format("{} kb/s", p->bitrate());
        if (mp3)
            if (auto mode = mp3_mode(path); !mode.empty()) text += " (" + mode + ")";
        rows.push_back(row("Débit", text));
    }
    if (p->sampleRate() > 0) rows.push_back(row("Fréquence", khz(p->sampleRate())));
    if (bits > 0) rows.push_back(row("Résolution", std::to_string(bits) + " bits"));
    if (p->channels() > 0) rows.push_back(row("Canaux", channels_text(p->channels())));
    const TagLib::PropertyMap props = file->properties();
    // The first key with a non-empty value wins, so there is at most one encoder row.
    for (const char* key : {"ENCODING", "ENCODER", "ENCODEDBY"}) {
        auto it = props.find(key);
        if (it != props.end() && !it->second.isEmpty() && !it->second.front().isEmpty()) {
            rows.push_back(row("Encodeur", it->second.front().to8Bit(true)));
            break;
        }
    }
    const int ms = p->lengthInMilliseconds();
    std::string summary = format;
    if (p->sampleRate() > 0) summary += fmt::format(", {} Hz", p->sampleRate());
    if (p->channels() > 0) summary += ", " + channels_text(p->channels());
    if (ms > 0) summary += ", " + duration_text(ms / 1000.0);
    // Added whatever is known, with absent parts skipped: a FLAC at 44100 Hz in two channels
    // starts "FLAC, 44100 Hz, stéréo".
    rows.push_back(row("Détails techniques", summary));
    return rows;
}

}  // namespace elvoria::api
