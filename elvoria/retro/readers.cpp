// The tag readers of every retro kind. None of them fails: an unreadable file or a
// failing tool gives the fallback values.

#include <system_error>

#include "elvoria/retro/formats.hpp"
#include "elvoria/retro/tags.hpp"
#include "elvoria/util/fs.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::retro {
namespace fs = std::filesystem;

namespace {

// Upper bound for the song counts of the game and stream readers, whatever number a tool or file
// claims.
constexpr int MAX_SONGS = 65535;

// Drops the first character of what lower_ext gives, so the result can be compared with bare names
// such as "spc". A name with no extension gives an empty string, tested first because substr(1)
// throws on one.
std::string bare_ext(const fs::path& path) {
    auto ext = lower_ext(lower_name(path));
    return ext.empty() ? ext : ext.substr(1);
}

// Changes the ASCII letters a to z and leaves other bytes alone, so multi-byte UTF-8 characters
// pass through intact.
std::string upper(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Builds the fields shared by the readers; each adds its own afterwards. Text from files and tools
// may hold arbitrary bytes, and the JSON library throws when it serialises invalid UTF-8, hence
// the conversions. A negative or NaN duration fails the comparison and becomes 0.0.
Json record(std::string title, std::string artist, std::string genre, double duration,
            std::string year) {
    Json r = Json::object();
    r["title"] = util::to_valid_utf8(title);
    r["artist"] = util::to_valid_utf8(artist);
    r["genre"] = util::to_valid_utf8(genre);
    r["duration"] = duration > 0 ? duration : 0.0;
    r["year"] = std::move(year);
    return r;
}

std::string entry(const std::map<std::string, std::string>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

// Gives 0 for a non-object, a missing key or a value that is not a number, so callers need a
// single test before dividing.
double number_of(const Json& object, const char* key) {
    if (!object.is_object()) return 0;
    auto it = object.find(key);
    return it != object.end() && it->is_number() ? it->get<double>() : 0;
}

}  // namespace

// Takes the tags from openmpt123's info output. A missing tool, a non-zero exit or an exception
// leaves `info` empty: entry() then yields empty strings, and the title falls back to the display
// name.
Json Formats::read_module_tags(const fs::path& path) const {
    std::map<std::string, std::string> info;
    if (tools_.has_openmpt()) {
        try {
            auto r = _run(openmpt_info_command(tools_.openmpt, path, openmpt_has_banner()),
                          tools_.timeouts.info);
            if (r.ok()) info = parse_module_info(r.out);
        } catch (const std::exception&) {
        }
    }
    std::string title = entry(info, "title");
    if (title.empty()) title = _display_name(path, "module");
    return record(title, entry(info, "artist"), module_type_name(entry(info, "type")),
                  _parse_time(entry(info, "duration")), "");
}

// Takes the texts and song count from the SID header, and the lengths from the song-length table,
// looked up by the MD5 of the bytes read here. A rejected header or an unknown digest still gives
// a complete record with defaults.
Json Formats::read_sid_tags(const fs::path& path, const Songlengths* songlengths,
                            double default_length) const {
    auto data = read_prefix(path, SID_READ_LIMIT);
    SidHeader h;
    try {
        if (data) h = read_sid_header(std::string_view(*data));
    } catch (const std::invalid_argument&) {
        h = SidHeader{};
    }
    double duration = default_length;
    Json lengths = Json::array();
    if (data && songlengths && !songlengths->empty()) {
        auto it = songlengths->find(md5_hex(*data));
        if (it != songlengths->end()) {
            // The whole list goes into the record, even when the start song lies outside it.
            for (double t : it->second) lengths.push_back(t);
            // Songs count from 1 and the list from 0: start song 3 of 5 takes index 2. Start song
            // 0, or 6 of 5, keeps default_length.
            if (h.start_song >= 1 && static_cast<std::size_t>(h.start_song) <= it->second.size())
                duration = it->second[static_cast<std::size_t>(h.start_song) - 1];
        }
    }
    // "<?>" stands for an unknown name in SID headers. The title then falls back to the display
    // name, while the artist is left empty.
    std::string title = h.title.empty() || h.title == "<?>" ? _display_name(path, "sid") : h.title;
    std::string artist = h.author == "<?>" ? std::string() : h.author;
    Json r = record(title, artist, "Commodore 64 SID", duration, leading_year(h.released));
    r["codec"] = h.rsid ? "RSID" : "PSID";
    r["songs"] = std::max(1, h.songs);
    r["lengths"] = std::move(lengths);
    return r;
}

// Runs no tool and gives duration 0; a length is measured later, when Renderer plays the tune.
Json Formats::read_amiga_tags(const fs::path& path) const {
    return record(_display_name(path, "amiga"), "", "Amiga " + codec_of(path, "amiga"), 0, "");
}

// Merges two sources: PSF tags read from the file itself, and the rows of zxtune's index. Either
// may be empty, and the pick order below decides which wins.
Json Formats::read_game_tags(const fs::path& path) const {
    auto data = read_prefix(path, GAME_READ_LIMIT);
    std::map<std::string, std::string> psf;
    if (data) psf = psf_tags(*data);

    std::vector<ZxRow> rows;
    if (tools_.has_zxtune()) {
        try {
            // The tool is run in this folder and its index is read back from there. The track's
            // path is made absolute because a relative one would not resolve from another
            // directory.
            util::TempFolder folder{util::make_temp_folder("elvoria-zx-")};
            // Whatever the exit code, only a written index counts.
            _run(zxtune_index_command(tools_.zxtune, fs::absolute(path)), tools_.timeouts.index,
                 folder.path);
            if (auto csv = read_prefix(folder.path / "index.csv", 16u << 20))
                rows = parse_zxtune_index(util::to_valid_utf8(*csv));
        } catch (const std::exception&) {
            rows.clear();
        }
    }

    const std::string ext = bare_ext(path);
    double duration = 0;
    // A file with PSF tags takes this branch whatever its extension. A length of 150 s with a fade
    // of 10 s gives 160 s.
    if (!psf.empty()) {
        duration = _parse_time(entry(psf, "length")) + _parse_time(entry(psf, "fade"));
    } else if (data && ext == "spc") {
        duration = spc_length(*data);
    } else if (data && (ext == "vgm" || ext == "vgz")) {
        duration = vgm_length(*data);
    }

    int songs = 0;
    // A row counts as a song when its subpath is "#" followed by digits alone: "#1" and "#12"
    // count, "#", "#1a" and an empty subpath do not. With no match the clamp below gives 1.
    for (const auto& row : rows) {
        const auto& s = row.subpath;
        if (s.size() >= 2 && s[0] == '#' &&
            s.find_first_not_of("0123456789", 1) == std::string::npos)
            ++songs;
    }
    songs = std::clamp(songs, 1, MAX_SONGS);

    const ZxRow* first = rows.empty() ? nullptr : &rows.front();
    // The index row wins, then the PSF tag, then the fallback; an empty string counts as missing
    // at each step.
    auto pick = [&](std::string a, const std::string& psf_key, std::string fallback) {
        if (!a.empty()) return a;
        auto p = entry(psf, psf_key);
        return p.empty() ? fallback : p;
    };
    std::string title = pick(first ? first->title : "", "title", _display_name(path, "game"));
    std::string artist = pick(first ? first->author : "", "artist", "");
    std::string album = pick(first ? first->program : "", "game", "");
    std::string year = first ? any_year(first->date) : "";
    if (year.empty()) year = any_year(entry(psf, "year"));
    auto system = GAME_SYSTEMS.find(ext);
    Json r =
        record(title, artist, system == GAME_SYSTEMS.end() ? "" : system->second, duration, year);
    r["album"] = util::to_valid_utf8(album);
    r["codec"] = upper(ext);
    r["songs"] = songs;
    return r;
}

// Relies on the JSON that vgmstream prints and does not test its exit code. Output that does not
// parse to an object leaves `info` empty, which gives the display name, duration 0 and one song.
Json Formats::read_stream_tags(const fs::path& path) const {
    Json info = Json::object();
    if (tools_.has_vgmstream()) {
        try {
            auto r =
                _run(vgmstream_info_command(tools_.vgmstream, path), tools_.timeouts.stream_info);
            Json parsed = parse_stream_info(r.out);
            if (parsed.is_object()) info = std::move(parsed);
        } catch (const std::exception&) {
        }
    }
    Json stream = info.contains("streamInfo") && info["streamInfo"].is_object() ? info["streamInfo"]
                                                                                : Json::object();
    std::string title;
    if (stream.contains("name") && stream["name"].is_string())
        title = stream["name"].get<std::string>();
    if (title.empty()) title = _display_name(path, "stream");
    double rate = number_of(info, "sampleRate");
    // 4410000 samples at 44100 Hz give 100 s; a missing or zero rate gives 0 instead of a division
    // by zero.
    double duration = rate > 0 ? number_of(info, "playSamples") / rate : 0;
    double total = number_of(stream, "total");
    // The upper limit is tested before the cast, since converting a double too large for int is
    // undefined. A total of 0, also the result of a missing field, becomes one song.
    int songs = total >= MAX_SONGS ? MAX_SONGS : std::max(1, static_cast<int>(total));
    const std::string ext = bare_ext(path);
    auto system = STREAM_SYSTEMS.find(ext);
    Json r = record(title, "", system == STREAM_SYSTEMS.end() ? "" : system->second, duration, "");
    r["codec"] = upper(ext);
    r["songs"] = songs;
    return r;
}

// midi_info may omit either field, but a title present must be a string and a duration a number:
// they are fetched without a type test.
Json Formats::read_midi_tags(const fs::path& path) const {
    Json info = Json::object();
    if (auto data = read_prefix(path, MIDI_READ_LIMIT)) info = midi_info(*data);
    std::string title;
    if (info.contains("title")) title = info["title"].get<std::string>();
    if (title.empty()) title = _display_name(path, "midi");
    double duration = info.contains("duration") ? info["duration"].get<double>() : 0;
    Json r = record(title, "", "MIDI", duration, "");
    r["codec"] = upper(bare_ext(path));
    return r;
}

}  // namespace elvoria::retro
