// The information sheet and the retro details over real files and a stand-in module tool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include "elvoria/api/api.hpp"
#include "elvoria/api/fileinfo.hpp"
#include "elvoria/core/config.hpp"
#include "elvoria/core/i18n.hpp"
#include "elvoria/library/library.hpp"
#include "elvoria/library/sqlite.hpp"
#include "elvoria/retro/formats.hpp"
#include "elvoria/retro/tags.hpp"
#include "elvoria/retro/tools.hpp"
#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using elvoria::testing::read_text;
using elvoria::testing::TempDir;
using elvoria::testing::write_text;
namespace fs = std::filesystem;

namespace {

// The high byte comes first, as in PSID header fields: put16(h, 10, 0x1000) writes 10 00 at
// offsets 10 and 11. Both offsets must already lie inside the string, because operator[] neither
// checks nor grows it.
void put16(std::string& s, std::size_t at, int v) {
    s[at] = static_cast<char>((v >> 8) & 0xFF);
    s[at + 1] = static_cast<char>(v & 0xFF);
}

// A PSID of `version` with the given flags and load address, padded to `size` bytes.
std::string psid(int version, int flags, int load, std::size_t size = 0) {
    const int offset = version >= 2 ? 0x7C : 0x76;
    std::string h(static_cast<std::size_t>(offset), '\0');
    h.replace(0, 4, "PSID");
    put16(h, 4, version);
    put16(h, 6, offset);
    put16(h, 8, load);
    put16(h, 10, 0x1000);
    put16(h, 12, 0x1003);
    put16(h, 14, 3);
    put16(h, 16, 2);
    h.replace(0x16, 4, "Tune");
    h.replace(0x36, 6, "Author");
    h.replace(0x56, 4, "1987");
    // The flags sit at offset 118, the first byte past a version 1 header, so writing them for
    // version 1 would run off the string.
    if (version >= 2) put16(h, 118, flags);
    // The length is given explicitly because the literal begins with a zero byte, which would
    // otherwise end it at once. With a load address of 0 in the header, 00 20 is read low byte
    // first as $2000.
    h += std::string("\x00\x20\x60\x60", 4);  // the program, loaded at $2000 when asked
    if (size > h.size()) h.resize(size, '\x60');
    return h;
}

// Builds a silent 16-bit stereo PCM file with a 44-byte header. Two seconds make 2 × 176400 =
// 352800 bytes of samples, 352844 in all.
std::string wav(int seconds) {
    const std::uint32_t rate = 44100, bytes = rate * 4 * static_cast<std::uint32_t>(seconds);
    std::string h = "RIFF";
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) h += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    auto u16 = [&](std::uint16_t v) {
        h += static_cast<char>(v & 0xFF);
        h += static_cast<char>(v >> 8);
    };
    u32(36 + bytes);
    h += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(2);
    u32(rate);
    u32(rate * 4);
    u16(4);
    u16(16);
    h += "data";
    u32(bytes);
    return h + std::string(bytes, '\0');
}

// Takes the first section whose title matches exactly. A title that is not there gives a null
// Json, so a test can check that a section is absent.
Json rows_of(const Json& sheet, const std::string& title) {
    for (const auto& s : sheet["sections"])
        if (s["title"] == title) return s["rows"];
    return nullptr;
}

std::string value_of(const Json& rows, const std::string& label) {
    if (!rows.is_array()) return "<no rows>";
    for (const auto& r : rows)
        if (r[0] == label) return r[1];
    return "<none>";
}

TEST(SheetText, SizesAndDurations) {
    const char* saved = i18n::LANG.load();
    // The text is a function, not a ready string, because the formatting depends on the language
    // current when it runs. Strings built directly in the table would come out in the language set
    // before the loop.
    struct Case {
        const char* lang;
        std::function<std::string()> text;
        const char* expected;
    } cases[] = {
        {"fr", [] { return api::exact_size(12345); }, "12 345 octets (12,1 Ko)"},
        {"fr", [] { return api::exact_size(999); }, "999 octets (1,0 Ko)"},
        {"fr", [] { return api::exact_size(1234567890); }, "1 234 567 890 octets (1 177,4 Mo)"},
        {"fr", [] { return api::_size(3584); }, "3,5 Ko"},
        {"fr", [] { return api::_size(1048575); }, "1 024,0 Ko"},
        {"fr", [] { return api::_size(12 * 1048576); }, "12,0 Mo"},
        {"en", [] { return api::exact_size(12345); }, "12,345 bytes (12.1 KB)"},
        {"en", [] { return api::exact_size(1234567890); }, "1,234,567,890 bytes (1,177.4 MB)"},
        {"en", [] { return api::_size(250675); }, "244.8 KB"},
        {"en", [] { return api::_size(1048576); }, "1.0 MB"},
    };
    // The unit is chosen before rounding: 1048575 bytes are 1023.999 KB and so show as 1 024,0 Ko,
    // while one byte more shows as 1.0 MB. Megabytes go on past a thousand, as 1234567890 bytes
    // show.
    for (const auto& c : cases) {
        i18n::LANG.store(c.lang);
        EXPECT_EQ(c.text(), c.expected) << c.lang;
    }
    i18n::LANG.store(saved);
    // Halves round to the even second: 59.5 becomes 60 and shows as 1:00, while 58.5 becomes 58.
    // Hours appear once there is at least one: 3725 s is 1 h 2 min 5 s.
    const std::pair<double, const char*> durations[] = {{3725, "1:02:05"}, {59.5, "1:00"},
                                                        {58.5, "0:58"},    {0.4, "0:00"},
                                                        {600, "10:00"},    {36000, "10:00:00"}};
    for (const auto& [s, text] : durations) EXPECT_EQ(api::duration_text(s), text) << s;
}

TEST(SheetText, ModuleOutputWithItsMessage) {
    const std::string out =
        "openmpt123 v0.6\n"
        "Type.......: it (Impulse Tracker)\n"
        "Tracker....: Impulse Tracker 2.14\n"
        "Title......: \n"
        "Channels...: 8\n"
        "Unknown....: ignored\n"
        "Message....: Greetings to\n"
        "           : everyone\n"
        "           :\n"
        "           : " +
        std::string(130, 'x') +
        "   \n"
        "           : \n"
        "Duration...: 3:05\n"
        "Samples....: 12\n"
        "no colon here\n";
    auto d = api::parse_module_output(out);
    const Json expected =
        Json::parse(R"j([["Type", "it (Impulse Tracker)"], ["Tracker", "Impulse Tracker 2.14"],
        ["Canaux", "8"], ["Durée calculée", "3:05"], ["Samples", "12"]])j");
    EXPECT_EQ(d.rows, expected);
    // The blank line in the middle stays as an empty string, which keeps the later lines at their
    // positions; the one at the end is dropped. The 130 x's are cut to 120 and the spaces after
    // them vanish.
    EXPECT_EQ(d.lines,
              (std::vector<std::string>{"Greetings to", "everyone", "", std::string(120, 'x')}));

    std::string many = "Message....: 0\n";
    for (int i = 1; i < 300; ++i) many += "  : " + std::to_string(i) + "\n";
    EXPECT_EQ(api::parse_module_output(many).lines.size(), 256u);
}

// Members are destroyed in reverse order, so api goes before the lib, formats and config objects
// it was given, and dir, which holds their files, goes last. Keep that order when adding members.
struct Sheet : ::testing::Test {
    TempDir dir;
    std::unique_ptr<Config> config;
    std::unique_ptr<retro::Formats> formats;
    std::unique_ptr<library::Library> lib;
    std::unique_ptr<api::Api> api;
    retro::Tools tools;

    void SetUp() override {
        config = std::make_unique<Config>(dir / "config.json");
        tools.dir = dir / "tools";
        // Only the path is set here; no program exists there until fake_openmpt writes one. The
        // module test uses this to see both cases, tool missing and tool present, with one Formats
        // object.
        tools.openmpt = dir / "tools" / "openmpt123";
        formats = std::make_unique<retro::Formats>(tools, nullptr);
        lib = std::make_unique<library::Library>(dir / "library.db");
        api = std::make_unique<api::Api>(*config, dir / "debug.log",
                                         api::Services{lib.get(), nullptr, formats.get(), nullptr});
    }
    // Writes the row straight into the database instead of scanning, so a test can pair a track
    // with a missing, damaged or dummy file. The tracks table must exist already, which is why
    // SetUp builds the library first.
    void add(std::int64_t id, const fs::path& path, const std::string& kind, int subsong = 0,
             const std::string& codec = "", double duration = 61) {
        library::sql::Db db(dir / "library.db");
        // The album key literal is split after its \x1f because a hex escape takes every hex digit
        // that follows: joined to "alb", it would be read as \x1fa.
        db.prepare(
              "INSERT INTO tracks (id, path, subsong, mtime, title, artist, album_artist, album, "
              "album_key, duration, added_at, kind, codec, genre, year) VALUES (?, ?, ?, 1, 'T', "
              "'A', 'A', "
              "'Alb', 'a\x1f"
              "alb', ?, 1, ?, ?, 'Amstrad CPC', '')")
            .bind_all({id, path.string(), std::int64_t(subsong), duration, kind, codec})
            .run();
    }
    // A module tool that prints `text` and notes its arguments.
    void fake_openmpt(const std::string& text) {
        write_text(dir / "tool-output.txt", text);
        // Each argument lands on its own line of args.txt, so a test can look for two neighbours
        // at once. The file is overwritten on each run and shows the latest one.
        write_text(tools.openmpt, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" +
                                      (dir / "args.txt").string() + "'\ncat '" +
                                      (dir / "tool-output.txt").string() + "'\n");
        ::chmod(tools.openmpt.c_str(), 0755);
    }
    Json call(const std::string& m, Json args) { return api->call(m, args); }
};

TEST_F(Sheet, SidHeaderRowsByVersion) {
    write_text(dir / "v1.sid", psid(1, 0, 0x1000));
    write_text(dir / "v2.sid", psid(2, 0, 0, 12345));
    // The flags come to 0x28: the value 2 in bits 2 and 3 means NTSC, and 2 in bits 4 and 5 means
    // the 8580 chip.
    write_text(dir / "ntsc.sid", psid(2, (2 << 2) | (2 << 4), 0x1000));
    // These 22 bytes start with the right four letters but stop well before the 118 a header
    // needs, so it is the length that makes it unreadable.
    write_text(dir / "bad.sid", "PSID but far too short");
    add(1, dir / "v1.sid", "sid");
    add(2, dir / "v2.sid", "sid", 2);
    add(3, dir / "ntsc.sid", "sid");
    add(4, dir / "bad.sid", "sid");

    Json v1 = call("legacy_details", {1});
    EXPECT_EQ(v1["kind"], "sid");
    EXPECT_EQ(value_of(v1["rows"], "Format"), "PSID v1");
    // A version 1 header has no flags, so the clock and chip rows are left out altogether. Version
    // 2 with flags 0 does show them, as unspecified.
    EXPECT_EQ(value_of(v1["rows"], "Horloge d'origine"), "<none>");
    EXPECT_EQ(value_of(v1["rows"], "Puce SID"), "<none>");
    EXPECT_EQ(value_of(v1["rows"], "Morceau joué"), "<none>");
    EXPECT_EQ(value_of(v1["rows"], "Morceaux"), "3 (par défaut : 2)");
    EXPECT_EQ(value_of(v1["rows"], "Titre (en-tête)"), "Tune");
    EXPECT_EQ(value_of(v1["rows"], "Empreinte MD5 (HVSC)"),
              retro::md5_hex(read_text(dir / "v1.sid")));
    EXPECT_EQ(value_of(v1["rows"], "Adresses (chargement / init / lecture)"),
              "$1000 / $1000 / $1003");

    Json v2 = call("legacy_details", {2});
    EXPECT_EQ(v2["rows"][0], Json::array({"Taille", "12 345 octets (12,1 Ko)"}));
    EXPECT_EQ(value_of(v2["rows"], "Horloge d'origine"), "non précisée — lu en PAL par Elvoria");
    EXPECT_EQ(value_of(v2["rows"], "Puce SID"), "non précisé");
    EXPECT_EQ(value_of(v2["rows"], "Morceau joué"), "2");
    // Load address 0: the first two bytes of the data say where it goes.
    EXPECT_EQ(value_of(v2["rows"], "Adresses (chargement / init / lecture)"),
              "$2000 / $1000 / $1003");

    Json ntsc = call("file_info", {3});
    Json details = rows_of(ntsc, "Commodore 64 (SID)");
    EXPECT_EQ(value_of(details, "Horloge d'origine"), "NTSC (60 Hz) — lu en PAL par Elvoria");
    EXPECT_EQ(value_of(details, "Puce SID"), "MOS 8580");
    EXPECT_EQ(details[0][0], "Taille");

    EXPECT_EQ(call("legacy_details", {4})["rows"][1],
              Json::array({"Détails", "en-tête SID illisible"}));
}

TEST_F(Sheet, GeneralSectionOfPlayedMissingAndOutsideFiles) {
    write_text(dir / "m" / "song.wav", wav(2));
    // The row records 3725 s while the file holds 2 s, which shows that the general section takes
    // its duration from the library and not from the file.
    add(1, dir / "m" / "song.wav", "audio", 0, "", 3725);
    add(2, dir / "gone.mp3", "audio", 0, "MP3", 0);
    lib->merge_plays({{(dir / "m" / "song.wav").string(), 0, 3, 1700000000.0}});

    Json sheet = call("file_info", {1});
    EXPECT_EQ(sheet["title"], "T");
    ASSERT_EQ(sheet["sections"].size(), 2u);
    Json general = rows_of(sheet, "Fichier");
    std::vector<std::string> labels;
    for (const auto& r : general) labels.push_back(r[0]);
    EXPECT_EQ(labels, (std::vector<std::string>{"Titre", "Artiste", "Album", "Genre", "Format",
                                                "Durée", "Taille du fichier", "Dossier", "Fichier",
                                                "Écoutes", "Dernière écoute"}));
    EXPECT_EQ(value_of(general, "Format"), "WAV");
    EXPECT_EQ(value_of(general, "Durée"), "1:02:05");
    EXPECT_EQ(value_of(general, "Taille du fichier"),
              api::_size(fs::file_size(dir / "m" / "song.wav")));
    EXPECT_EQ(value_of(general, "Dossier"), (dir / "m").string());
    EXPECT_EQ(value_of(general, "Fichier"), "song.wav");
    EXPECT_EQ(value_of(general, "Écoutes"), "3");
    // The sheet shows local time, so the expected text is computed in the machine's own time zone;
    // a fixed string would fail in another one.
    std::time_t t = 1700000000;
    std::tm local{};
    localtime_r(&t, &local);
    char when[32];
    std::strftime(when, sizeof when, "%d/%m/%Y %H:%M", &local);
    EXPECT_EQ(value_of(general, "Dernière écoute"), when);

    Json audio = rows_of(sheet, "Audio");
    EXPECT_EQ(value_of(audio, "Fréquence"), "44,1 kHz");
    EXPECT_EQ(value_of(audio, "Résolution"), "16 bits");
    EXPECT_EQ(value_of(audio, "Canaux"), "stéréo");
    EXPECT_EQ(value_of(audio, "Débit"), "1411 kb/s");
    EXPECT_NE(value_of(audio, "Détails techniques").find("44100 Hz"), std::string::npos);

    // With the file gone, the sheet is still built from the library row: the recorded codec gives
    // the format, and a duration of 0 reads as unknown, not as 0:00.
    Json gone = call("file_info", {2});
    Json g = rows_of(gone, "Fichier");
    EXPECT_EQ(value_of(g, "Format"), "MP3");
    EXPECT_EQ(value_of(g, "Durée"), "inconnue");
    EXPECT_EQ(value_of(g, "Taille du fichier"), "fichier introuvable");
    EXPECT_EQ(value_of(g, "Dernière écoute"), "<none>");
    EXPECT_EQ(rows_of(gone, "Audio"), Json::parse(R"([["Détails", "illisibles"]])"));
    EXPECT_EQ(call("legacy_details", {2}),
              Json::parse(R"({"kind": null, "rows": [], "lines": []})"));

    Json outside{{"path", (dir / "m" / "song.wav").string()},
                 {"title", "X"},
                 {"kind", "audio"},
                 {"ephemeral", true},
                 {"id", -1}};
    EXPECT_EQ(
        value_of(rows_of(api::file_info(outside, 0, std::nullopt, {}), "Fichier"), "Bibliothèque"),
        "hors bibliothèque");
    EXPECT_EQ(value_of(rows_of(sheet, "Fichier"), "Bibliothèque"), "<none>");

    // The two methods treat an unknown id differently: file_info returns an error, legacy_details
    // the same empty reply as for the audio track above.
    EXPECT_EQ(call("file_info", {99}), (Json{{"error", "Titre introuvable"}}));
    EXPECT_EQ(call("legacy_details", {99}),
              Json::parse(R"({"kind": null, "rows": [], "lines": []})"));
}

TEST_F(Sheet, ModuleSheetRunsTheToolOnceWithItsMessage) {
    write_text(dir / "a.it", std::string(2048, 'm'));
    add(1, dir / "a.it", "module", 0, "IT");
    // Without the tool, the fallback row.
    Json none = call("legacy_details", {1});
    const Json fallback = Json::parse(R"j([["Taille", "2 048 octets (2,0 Ko)"],
        ["Détails", "informations du module indisponibles"]])j");
    EXPECT_EQ(none["rows"], fallback);

    fake_openmpt(
        "Type.......: it\nMessage....: first\n           :\n           : third\nPatterns...: 4\n");
    Json sheet = call("file_info", {1});
    ASSERT_EQ(sheet["sections"].size(), 3u);
    EXPECT_EQ(sheet["sections"][1]["title"], "Module tracker");
    EXPECT_EQ(value_of(sheet["sections"][1]["rows"], "Patterns"), "4");
    const Json third = Json::parse(R"({"title": "Instruments et samples",
        "rows": [["01", "first"], ["03", "third"]]})");
    EXPECT_EQ(sheet["sections"][2], third);
    // The "--" before the path ends the options, so a file whose name begins with a dash is still
    // taken as a file.
    const std::string args = read_text(dir / "args.txt");
    EXPECT_NE(args.find("--info\n--message\n"), std::string::npos) << args;
    EXPECT_NE(args.find("--\n" + (dir / "a.it").string() + "\n"), std::string::npos) << args;

    Json details = call("legacy_details", {1});
    EXPECT_EQ(details["kind"], "module");
    EXPECT_EQ(details["lines"], Json::parse(R"(["first", "", "third"])"));
    EXPECT_EQ(details["rows"][0][0], "Taille");
}

TEST_F(Sheet, ToolKindsAndAmiga) {
    write_text(dir / "g.ay", "ZXAYEMUL");
    add(1, dir / "g.ay", "game", 3);
    Json game = call("file_info", {1});
    Json rows = rows_of(game, "Musique de console");
    EXPECT_EQ(value_of(rows, "Lecteur"), "ZXTune");
    EXPECT_EQ(value_of(rows, "Système"), "Amstrad CPC");
    EXPECT_EQ(value_of(rows, "Jeu"), "Alb");
    EXPECT_EQ(value_of(rows, "Morceau joué"), "3");

    // A MIDI file with more than six texts, one of them long.
    std::string track;
    // A MIDI text event is a zero delay, FF 01, the length, then the text. The single length byte
    // holds up to 127; longer texts would need the multi-byte form.
    auto text_event = [&](const std::string& t) {
        track += std::string("\x00\xFF\x01", 3);
        track += static_cast<char>(t.size());
        track += t;
    };
    for (int i = 0; i < 8; ++i) text_event("text " + std::to_string(i));
    track += std::string("\x00\xFF\x2F\x00", 4);
    std::string midi = std::string("MThd\x00\x00\x00\x06\x00\x00\x00\x01\x00\x60", 14) + "MTrk";
    // The track length is stored high byte first. Eight events of 10 bytes and the 4-byte end
    // marker give 84.
    for (int i = 3; i >= 0; --i) midi += static_cast<char>((track.size() >> (8 * i)) & 0xFF);
    write_text(dir / "s.mid", midi + track);
    add(2, dir / "s.mid", "midi");
    Json m = call("legacy_details", {2});
    int texts = 0;
    for (const auto& r : m["rows"]) texts += r[0] == "Texte";
    EXPECT_EQ(texts, 6);
    EXPECT_EQ(value_of(m["rows"], "Lecteur"), "WildMIDI, sons Gravis Ultrasound (FreePats)");
    EXPECT_EQ(value_of(m["rows"], "Jeu"), "<none>");

    write_text(dir / "x.mod", "amiga");
    add(3, dir / "x.mod", "amiga", 2);
    Json a = call("file_info", {3});
    EXPECT_EQ(value_of(rows_of(a, "Format Amiga"), "Lecteur"), "UADE (émulation Amiga, locale)");
    EXPECT_EQ(value_of(rows_of(a, "Format Amiga"), "Morceau joué"), "2 (numéro UADE 2)");
    EXPECT_EQ(rows_of(a, "Flux audio de jeu"), nullptr);
}

}  // namespace

namespace {

// MPEG-1 layer III frames at 128 kb/s, 44.1 kHz; the first one may carry a Xing or
// Info header, and after it LAME's tag with its bit-rate method.
std::string mp3(const std::string& header_tag, int lame_method = -1) {
    const std::string frame_head("\xFF\xFB\x90\x00", 4);
    std::string out;
    for (int i = 0; i < 40; ++i) {
        // A frame takes 144 × 128000 / 44100 = 417 whole bytes: 4 of header and 413 of body. With
        // another length, the next header would not be where a reader expects it.
        std::string frame = frame_head + std::string(413, '\0');
        if (i == 0 && !header_tag.empty()) {
            // Offset 36 is the 4-byte header plus the 32 bytes of side information in an MPEG-1
            // stereo frame, where readers look for this tag.
            frame.replace(36, 4, header_tag);
            if (lame_method >= 0) {
                frame.replace(36 + 120, 4, "LAME");
                // The low four bits of this byte hold the bit-rate method. The default of -1
                // writes no LAME tag at all.
                frame[36 + 120 + 9] = static_cast<char>(lame_method);
            }
        }
        out += frame;
    }
    return out;
}

TEST(SheetAudio, BitRateModeOfMp3Files) {
    TempDir dir;
    struct Case {
        std::string tag;
        int lame;
        std::string expected;
    };
    // Without a LAME tag, Info or no header means CBR, and Xing or VBRI means VBR. With one, its
    // method refines the answer: 2 and 9 give ABR even under a Xing header.
    const Case table[] = {
        {"", -1, "(CBR)"},    {"Info", -1, "(CBR)"}, {"Xing", -1, "(VBR)"}, {"VBRI", -1, "(VBR)"},
        {"Xing", 2, "(ABR)"}, {"Xing", 9, "(ABR)"},  {"Info", 1, "(CBR)"},  {"Xing", 4, "(VBR)"},
    };
    int n = 0;
    for (const auto& c : table) {
        const fs::path p = dir / ("f" + std::to_string(++n) + ".mp3");
        write_text(p, mp3(c.tag, c.lame));
        Json rows = api::audio_rows(p);
        const std::string rate = value_of(rows, "Débit");
        EXPECT_NE(rate.find("kb/s " + c.expected), std::string::npos)
            << c.tag << " " << c.lame << ": " << rows.dump();
        EXPECT_EQ(value_of(rows, "Fréquence"), "44,1 kHz");
        const char* saved = i18n::LANG.load();
        i18n::LANG.store("en");
        EXPECT_EQ(value_of(api::audio_rows(p), "Fréquence"), "44.1 kHz");
        i18n::LANG.store(saved);
        EXPECT_EQ(value_of(rows, "Canaux"), "stéréo");
    }
}

}  // namespace
