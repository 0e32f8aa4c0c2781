/*
 * Checks how titles, artists, years and durations are read from SID, module, MIDI, PSF, SPC and
 * VGM data and from converter output. Parser tests build their input in memory, byte by byte, and
 * trace damaged input as well as good. Tests of Formats write files to a temporary folder and look
 * at the merged tags, where a value missing from the file falls back to the file name or a default
 * length. The ToolTags tests put fake converters in place of the real ones, and text inside the
 * written file steers what those fakes answer.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "elvoria/retro/formats.hpp"
#include "elvoria/retro/tags.hpp"
#include "tests/retro/fixtures.hpp"
#include "tests/support/deep_json.hpp"

namespace elvoria::retro {
namespace {
namespace fs = std::filesystem;
using testing::put_be16;
using testing::put_le32;
using testing::TempDir;
using testing::write_text;

// The header's load address is 0, so the reader takes it from the first two data bytes, 00 10, low
// byte first: 0x1000. The other header numbers are stored high byte first.
TEST(SidHeader, ReadsNamesCountsAndLoadAddress) {
    auto h = read_sid_header(
        std::string_view(testing::psid("  Cyber\xe9  ", "Rob", "1987 Thalamus", 3, 0)));
    EXPECT_EQ(h.title, "Cyber\xc3\xa9") << "Latin-1, blanks trimmed";
    EXPECT_EQ(h.author, "Rob");
    EXPECT_EQ(h.released, "1987 Thalamus");
    EXPECT_EQ(h.songs, 3);
    EXPECT_EQ(h.start_song, 1) << "0 reads as 1";
    EXPECT_FALSE(h.rsid);
    EXPECT_EQ(h.load_address, 0x1000) << "taken from the data";
    EXPECT_EQ(h.init_address, 0x1000);
    EXPECT_EQ(h.flags, 0x14);

    auto data = testing::psid("T", "A", "R");
    // The flags field sits at offset 118. A header cut to 117 bytes is refused, while the 118-byte
    // one below is still accepted.
    EXPECT_THROW(read_sid_header(std::string_view(data).substr(0, 117)), std::invalid_argument);
    data[0] = 'X';
    EXPECT_THROW(read_sid_header(std::string_view(data)), std::invalid_argument);
    // a load address of 0 with the data offset past the end stays 0
    auto odd = testing::psid("T", "A", "R").substr(0, 118);
    // The offset 65535 points far past the 118 bytes present, so there are no data bytes to take
    // an address from.
    put_be16(odd, 6, 0xFFFF);
    EXPECT_EQ(read_sid_header(std::string_view(odd)).load_address, 0);
}

// Keys are stored in lower case, so ABCDEF0123 and abcdef0123 are one entry, and the later line
// replaces the whole list of three times instead of adding to it. An annotation such as (G) is
// dropped: 2:05(G) is 2 * 60 + 5 = 125 seconds.
TEST(Songlengths, ParsesTimesAnnotationsAndSkipsOtherLines) {
    auto table = parse_songlengths(
        "[Database]\n"
        "; /MUSICIANS/H/Hubbard_Rob/Commando.sid\n"
        "ABCDEF0123=2:05(G) 0:30.500 1:00\r\n"
        "no equals sign here\n"
        "\n"
        "bad=garbage 1:xx 0:10\n"
        "abcdef0123 = 3:00\n");
    // This must come before the lookup below, because operator[] on a map would itself insert a
    // missing key.
    ASSERT_EQ(table.count("abcdef0123"), 1u);
    EXPECT_EQ(table["abcdef0123"], (std::vector<double>{180})) << "a later line wins";
    // List positions match song numbers, so dropping an unreadable time would shift the later
    // songs onto wrong lengths.
    EXPECT_EQ(table["bad"], (std::vector<double>{0, 0, 10})) << "unreadable times keep their place";
    auto first = parse_songlengths("k=2:05(G) 0:30.500 1:00\n");
    EXPECT_EQ(first["k"], (std::vector<double>{125, 30.5, 60}));
    EXPECT_TRUE(load_songlengths("/nonexistent/Songlengths.md5").empty());
}

// The search climbs from the given folder towards the root. Empty files are enough here, since
// only the place of the database matters and not its content.
TEST(Songlengths, FoundInDocumentsOfAParentFolder) {
    TempDir t;
    auto deep = t / "C64Music" / "MUSICIANS" / "H" / "Hubbard";
    fs::create_directories(deep);
    EXPECT_EQ(find_songlengths(deep), std::nullopt);
    write_text(t / "C64Music" / "Songlengths.md5", "");
    write_text(t / "C64Music" / "DOCUMENTS" / "Songlengths.md5", "");
    EXPECT_EQ(find_songlengths(deep), t / "C64Music" / "DOCUMENTS" / "Songlengths.md5")
        << "DOCUMENTS first";
    // The starting folder counts as the first: Hubbard, H, MUSICIANS, then C64Music. A limit of 3
    // therefore stops one level too early.
    EXPECT_EQ(find_songlengths(deep, 3), std::nullopt) << "C64Music is the fourth folder";
    fs::create_directories(t / "x" / "Songlengths.md5");  // a folder of that name is no database
    EXPECT_EQ(find_songlengths(t / "x"), std::nullopt);
}

TEST(SidTags, DurationFromTheDatabaseAndYearFromReleased) {
    TempDir t;
    Formats formats(Tools::locate(t / "tools", Platform::linux_like), nullptr);
    auto data = testing::psid("<?>", "Hubbard", " 1987 Thalamus", 3, 3);
    write_text(t / "Commando.sid", data);
    // The database key is the MD5 of the whole file, header included, so the entry has to be
    // computed from the same bytes that were written.
    Songlengths db{{md5_hex(data), {125, 30}}};

    auto tags = formats.read_sid_tags(t / "Commando.sid", &db, 180);
    // A header title of <?> counts as no title, and the file name without its extension takes its
    // place.
    EXPECT_EQ(tags["title"], "Commando");
    EXPECT_EQ(tags["artist"], "Hubbard");
    EXPECT_EQ(tags["year"], "1987");
    EXPECT_EQ(tags["genre"], "Commodore 64 SID");
    EXPECT_EQ(tags["codec"], "PSID");
    EXPECT_EQ(tags["songs"], 3);
    // The duration is that of the start song. Song 3 needs the third list entry, and with only two
    // the default of 180 passed in is used.
    EXPECT_EQ(tags["duration"], 180.0) << "start song 3 has no entry";
    EXPECT_EQ(tags["lengths"], (Json{125.0, 30.0}));

    db[md5_hex(data)] = {1, 2, 42};
    EXPECT_EQ(formats.read_sid_tags(t / "Commando.sid", &db, 180)["duration"], 42.0);

    // Four bytes are too short for a header. The reader still returns usable tags: the file name,
    // one song and the caller's default length. A missing file and a null database below are
    // tolerated in the same way.
    write_text(t / "Broken.sid", "PSID");
    auto broken = formats.read_sid_tags(t / "Broken.sid", &db, 99);
    EXPECT_EQ(broken["title"], "Broken");
    EXPECT_EQ(broken["songs"], 1);
    EXPECT_EQ(broken["duration"], 99.0);
    EXPECT_EQ(formats.read_sid_tags(t / "missing.sid", nullptr, 50)["duration"], 50.0);
}

// leading_year accepts a year only at the start, after blanks, while any_year finds one anywhere
// in the text. Both keep to 1900 to 2099, which is why 2100, 1850 and 3000 give an empty string.
TEST(Years, FourDigitYearsOfThisAndTheLastCentury) {
    EXPECT_EQ(leading_year("  1987 Label"), "1987");
    EXPECT_EQ(leading_year("Label 1987"), "");
    EXPECT_EQ(leading_year("2100"), "");
    EXPECT_EQ(leading_year("198"), "");
    EXPECT_EQ(any_year("(c) 2003 Nintendo"), "2003");
    EXPECT_EQ(any_year("1850, 3000"), "");
}

// Below the modules folder the path reads format, artist, optional record, file. Without a record
// folder the format serves as the album. The folder name matches in any case, and a path with no
// artist folder gives nothing.
TEST(Modland, ArtistAndAlbumFromTheTree) {
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(modland_parts("/x/modules/Protracker/Artist/file.mod"), (P{"Artist", "Protracker"}));
    EXPECT_EQ(modland_parts("/x/MODULES/Protracker/Artist/Record/file.mod"),
              (P{"Artist", "Record"}));
    EXPECT_EQ(modland_parts("/modules/a/modules/Fmt/Who/f.xm"), (P{"Who", "Fmt"}))
        << "the last modules folder";
    EXPECT_EQ(modland_parts("/x/modules/Protracker/file.mod"), std::nullopt);
    EXPECT_EQ(modland_parts("/x/music/Protracker/Artist/file.mod"), std::nullopt);
}

// Builds a 16-byte header with the reserved size at offset 4 and the program size at offset 8,
// both low byte first, then filler of those sizes. The tag text thus starts at 16 + reserved +
// program, or 20 by default.
std::string psf(const std::string& tags, std::uint32_t reserved = 0, std::uint32_t program = 4) {
    std::string d(16, '\0');
    d.replace(0, 4, "PSF\x01");
    put_le32(d, 4, reserved);
    put_le32(d, 8, program);
    return d + std::string(reserved + program, 'p') + tags;
}

// Names are lowered (Length becomes length), values are trimmed, and a repeated name joins its
// values with a newline. Text is read as Latin-1 unless utf8=1 is set; then a byte that is not
// valid UTF-8, such as FF, becomes the replacement character U+FFFD.
TEST(PsfTags, TagBlockAfterReservedAreaAndProgram) {
    auto tags = psf_tags(
        psf("[TAG]title=Stage 1\nartist= Koji \ncomment=a\ncomment=b\nLength=1:30\nfade=5\n"));
    EXPECT_EQ(tags["title"], "Stage 1");
    EXPECT_EQ(tags["artist"], "Koji");
    EXPECT_EQ(tags["comment"], "a\nb");
    EXPECT_EQ(tags["length"], "1:30");
    EXPECT_EQ(psf_tags(psf("[TAG]utf8=1\ntitle=\xc3\xa9t\xff\n"))["title"],
              "\xc3\xa9t\xef\xbf\xbd");
    EXPECT_EQ(psf_tags(psf("[TAG]title=\xe9t\n"))["title"], "\xc3\xa9t");
    // an offset past the end, a missing marker, a huge size: no tags and no read beyond
    auto lying = psf("[TAG]title=x\n");
    // Added to the 16 header bytes this size makes exactly 2^32, so a sum kept in 32 bits would
    // wrap to 0 and pass a bounds check.
    put_le32(lying, 8, 0xFFFFFFF0u);
    EXPECT_TRUE(psf_tags(lying).empty());
    EXPECT_TRUE(psf_tags(psf("title=x\n")).empty());
    EXPECT_TRUE(psf_tags("PSF").empty());
    // at most 50000 bytes of tag text
    auto big = psf_tags(psf("[TAG]a=" + std::string(60000, 'x') + "\nb=late\n"));
    // The two bytes of "a=" count towards the limit, hence the value is two shorter. The later tag
    // b lies wholly beyond it.
    EXPECT_EQ(big["a"].size(), PSF_TAG_LIMIT - 2);
    EXPECT_EQ(big.count("b"), 0u);
}

// Byte 35 holds 26 when tags are present and 27 when not. The fields go in at offset 169: in text
// form, three characters of seconds and then five of fade in milliseconds.
std::string spc(const std::string& fields, bool tagged = true) {
    std::string d(256, '\0');
    d.replace(0, 27, "SNES-SPC700 Sound File Data");
    d[35] = tagged ? 26 : 27;
    d.replace(169, fields.size(), fields);
    return d;
}

// The result is play time plus fade: 180 s + 10000 ms = 190 s. The binary form holds the same
// numbers low byte first, B4 00 00 for 180 and 10 27 00 00 for 10000. Strings with zero bytes are
// built with an explicit length, since a plain literal would end at the first zero.
TEST(SpcLength, TextAndBinaryTags) {
    EXPECT_DOUBLE_EQ(spc_length(spc(std::string("180") + "10000")), 190);
    EXPECT_DOUBLE_EQ(spc_length(spc(std::string("90\0", 3) + "  500")), 90.5);
    EXPECT_DOUBLE_EQ(spc_length(spc(std::string("\xB4\x00\x00\x10\x27\x00\x00", 7))), 190);
    EXPECT_EQ(spc_length(spc("180"
                             "10000",
                             false)),
              0);
    EXPECT_EQ(spc_length(spc("1 0"
                             "10000")),
              0)
        << "an unreadable number";
    // The text fields end at 169 + 3 + 5 = 177, so 176 bytes cut off the last fade digit and the
    // length is given up.
    EXPECT_EQ(spc_length(spc("180"
                             "10000")
                             .substr(0, 176)),
              0);
}

// Compresses in one call: the buffer is at least deflateBound in size, so a single deflate with
// Z_FINISH can write the whole stream. Adding 16 to MAX_WBITS makes zlib write a gzip wrapper
// instead of its own.
std::string gzip(const std::string& data) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Offset 24 holds the total samples and offset 32 the loop samples, at 44100 per second: 2646000 /
// 44100 = 60 s plus 441000 / 44100 = 10 s gives 70.
TEST(VgmLength, OnePassAndOneLoopAlsoCompressed) {
    std::string vgm(64, '\0');
    vgm.replace(0, 4, "Vgm ");
    put_le32(vgm, 24, 2646000);
    put_le32(vgm, 32, 441000);
    EXPECT_DOUBLE_EQ(vgm_length(vgm), 70);
    EXPECT_DOUBLE_EQ(vgm_length(gzip(vgm)), 70);
    // The loop field covers bytes 32 to 35, so 35 bytes lack its last one. The next two inputs are
    // a sound gzip stream around the wrong content and a gzip signature with no valid stream after
    // it.
    EXPECT_EQ(vgm_length(vgm.substr(0, 35)), 0);
    EXPECT_EQ(vgm_length(gzip("not a vgm at all, but long enough to be read")), 0);
    EXPECT_EQ(vgm_length(std::string("\x1f\x8b garbage", 10)), 0);
    // A bomb: 200 MiB of zeros behind a valid header is never inflated whole.
    std::string bomb = vgm + std::string(200u << 20, '\0');
    EXPECT_DOUBLE_EQ(vgm_length(gzip(bomb)), 70);
}

// The heading gives no row, and a row with too few fields is dropped, though an empty last field
// still counts. Inside quotes a bar is plain text and a doubled quote stands for one.
TEST(ZxtuneIndex, RowsAfterTheHeadingWithFiveFields) {
    auto rows = parse_zxtune_index(
        "Subpath|Title|Author|Program|Date\n"
        "#1| Intro |Koji|Game X|1994\r\n"
        "#2|\"A | B\"|\"Say \"\"hi\"\"\"|Game X|\n"
        "short|row\n");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].subpath, "#1");
    EXPECT_EQ(rows[0].title, "Intro");
    EXPECT_EQ(rows[0].program, "Game X");
    EXPECT_EQ(rows[0].date, "1994");
    EXPECT_EQ(rows[1].title, "A | B");
    EXPECT_EQ(rows[1].author, "Say \"hi\"");
    EXPECT_TRUE(parse_zxtune_index("").empty());
}

// Text before the first JSON line is skipped. Nesting that is too deep has to end in a null value,
// not in an exception or an exhausted stack.
TEST(StreamInfo, OutputNestedTooDeepGivesNothing) {
    EXPECT_EQ(parse_stream_info("banner\n{\"sampleRate\": 32000}\n")["sampleRate"], 32000);
    for (const auto& deep : elvoria::testing::deep_documents())
        EXPECT_TRUE(parse_stream_info("banner\n" + deep).is_null()) << deep.substr(0, 12);
}

// An entry needs dots between its name and the colon, so "Instruments: 0" is passed over. When a
// name repeats, the last line wins.
TEST(ModuleInfo, DottedKeysOnly) {
    auto info = parse_module_info(
        "openmpt123 v0.6.9, libopenmpt 0.6.9 (OpenMPT 1.30 https://x)\n"
        "Copyright (c) 2013-2023 OpenMPT: x\n"
        "Type.......: it (Impulse Tracker)\n"
        "Title......: Song: the return\n"
        "Instruments: 0\n"
        "Title......: Later\n");
    EXPECT_EQ(info["type"], "it (Impulse Tracker)");
    EXPECT_EQ(info["title"], "Later");
    EXPECT_EQ(info.count("instruments"), 0u);
    // The banner's first line does give an entry (dots before "https:"), under a key
    // that no reader asks for.
    EXPECT_EQ(info.size(), 3u);
    // The readable name is what stands between the first opening and the last closing bracket, so
    // the inner (M.K.) survives. Without brackets the text is kept whole.
    EXPECT_EQ(module_type_name("it (Impulse Tracker)"), "Impulse Tracker");
    EXPECT_EQ(module_type_name("mod (ProTracker MOD (M.K.))"), "ProTracker MOD (M.K.)");
    EXPECT_EQ(module_type_name("Generic tracker"), "Generic tracker");
}

// Needs the real openmpt123 and is skipped without it, because the tools folder here is empty and
// holds no fake.
TEST(ModuleTags, RealOpenmptReadsTheFixture) {
    TempDir t;
    Formats formats(Tools::locate(t / "tools", Platform::linux_like), nullptr);
    if (!formats.tools().has_openmpt()) GTEST_SKIP() << "openmpt123 missing";
    write_text(t / "mod.fixture", testing::protracker("Elvoria Test"));
    auto tags = formats.read_module_tags(t / "mod.fixture");
    EXPECT_EQ(tags["title"], "Elvoria Test");
    EXPECT_EQ(tags["genre"], "ProTracker MOD (M.K.)");
    // One pattern of 64 rows, at the default 6 ticks per row and 0.02 s per tick, lasts 64 * 6 *
    // 0.02 = 7.68 s.
    EXPECT_NEAR(tags["duration"].get<double>(), 7.68, 0.01);
    EXPECT_EQ(tags["year"], "");
    // Nothing readable: the display name and no duration.
    write_text(t / "MOD.broken", "garbage");
    auto broken = formats.read_module_tags(t / "MOD.broken");
    // The leading "MOD." is treated as a format prefix, so the display name is the part after it.
    EXPECT_EQ(broken["title"], "broken");
    EXPECT_EQ(broken["duration"], 0.0);
}

TEST(MidiInfo, DurationTitleAndTexts) {
    // end tick 960 at division 480
    const std::string end = std::string("\x00\xFF\x2F\x00", 4);
    const std::string note_off = std::string("\x87\x40\x80\x3C\x00", 5);  // delta 960
    // Delta times carry seven bits per byte: 87 40 is 7 * 128 + 64 = 960 ticks. At 480 ticks per
    // beat and the default half second per beat, that is 1 s.
    auto plain = midi_info(testing::midi(480, std::string("\x00\x90\x3C\x64", 4) + note_off + end));
    EXPECT_DOUBLE_EQ(plain["duration"].get<double>(), 1.0);

    std::string tempo = std::string("\x83\x60\xFF\x51\x03\x03\xD0\x90", 8);  // tick 480: 250000
    std::string title =
        std::string("\x00\xFF\x03\x05 Song", 9) + std::string("\x00\xFF\x03\x03Two", 7);
    std::string text =
        std::string("\x00\xFF\x01\x04(c)\xe9", 8) + std::string("\x00\xFF\x02\x02Me", 6);
    // The last note event has no status byte and must reuse 90 from before the tempo event. Ticks
    // 0 to 480 run at 0.5 s per beat and 480 to 960 at 0.25 s, which adds up to 0.75 s.
    auto rich = midi_info(testing::midi(480, title + text + std::string("\x00\x90\x3C\x64", 4) +
                                                 tempo + std::string("\x83\x60\x3C\x00", 4) + end));
    EXPECT_DOUBLE_EQ(rich["duration"].get<double>(), 0.75)
        << "running status carries the last note";
    // The first track name wins over "Two" and loses its leading blank.
    EXPECT_EQ(rich["title"], "Song");
    EXPECT_EQ(rich["texts"], (Json{"(c)\xc3\xa9", "Me"}));

    // SMPTE: 25 fps, 40 ticks per frame, 1000 ticks
    auto smpte = midi_info(testing::midi(0xE728, std::string("\x87\x68\x90\x3C\x00", 5) + end));
    // In E728 the high byte is -25 as a signed number and the low byte is 40, so a second has 25 *
    // 40 = 1000 ticks. The delta 87 68 is 7 * 128 + 104 = 1000.
    EXPECT_DOUBLE_EQ(smpte["duration"].get<double>(), 1.0);

    EXPECT_TRUE(midi_info("MThd").empty());
    EXPECT_TRUE(midi_info("RIFF0000000000000").empty());
    // A track length far beyond the data, an announced second track that is missing.
    auto lying = testing::midi(480, std::string("\x00\x90\x3C\x64", 4) + note_off, 2);
    // Offset 18 is the track length, after the 14-byte header and "MTrk". It is read high byte
    // first, so these bytes, written low byte first, announce 0x7FFFFFFF. The reader has to stop
    // at the real end and keep the time reached so far.
    put_le32(lying, 18, 0xFFFFFF7Fu);
    auto l = midi_info(lying);
    EXPECT_DOUBLE_EQ(l["duration"].get<double>(), 1.0);
}

TEST(MidiTags, DisplayNameWhenNotAStandardMidiFile) {
    TempDir t;
    Formats formats(Tools::locate(t / "tools", Platform::linux_like), nullptr);
    write_text(t / "level.hmi", "HMI-MIDISONG061595");
    auto tags = formats.read_midi_tags(t / "level.hmi");
    EXPECT_EQ(tags["title"], "level");
    EXPECT_EQ(tags["duration"], 0.0);
    EXPECT_EQ(tags["genre"], "MIDI");
    EXPECT_EQ(tags["codec"], "HMI");
}

// Gives each test its own fake tools and its own folder for input files. The member order matters:
// formats_ is built from fake_.tools(), so fake_ has to be declared first, and it is then also
// destroyed after formats_.
class ToolTags : public ::testing::Test {
  protected:
    // The extension in the name decides genre and codec, while the content tells the fake
    // converter what to print or how to misbehave.
    fs::path file(const std::string& name, const std::string& content) {
        write_text(t_ / name, content);
        return t_ / name;
    }
    testing::FakeTools fake_;
    TempDir t_;
    Formats formats_{fake_.tools(), nullptr};
};

// Tags come from the first row, and the year is picked out of the free text in the date field. The
// row #x has no numeric subpath and is not counted, which leaves two songs.
TEST_F(ToolTags, GameTagsFromTheZxtuneIndex) {
    auto tags =
        formats_.read_game_tags(file("music.nsf",
                                     "ROW:#1|Title Screen|Koji Kondo|Super Game|(c) 1988 Nintendo\n"
                                     "ROW:#2|Stage|Koji Kondo|Super Game|\n"
                                     "ROW:#x|Not a piece|||\n"));
    EXPECT_EQ(tags["title"], "Title Screen");
    EXPECT_EQ(tags["artist"], "Koji Kondo");
    EXPECT_EQ(tags["album"], "Super Game");
    EXPECT_EQ(tags["year"], "1988");
    EXPECT_EQ(tags["genre"], "NES");
    EXPECT_EQ(tags["codec"], "NSF");
    EXPECT_EQ(tags["songs"], 2);
    EXPECT_EQ(tags["duration"], 0.0);
    // the temporary folders are gone
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
        EXPECT_NE(e.path().filename().string().rfind("elvoria-zx-", 0), 0u) << e.path();
}

TEST_F(ToolTags, GameTagsFallBackToPsfThenToTheName) {
    auto tags = formats_.read_game_tags(file(
        "boss.minipsf",
        psf("[TAG]title=Boss\nartist=Someone\ngame=The Game\nyear=1999\nlength=2:00\nfade=10\n")));
    EXPECT_EQ(tags["title"], "Boss") << "the index row has an empty title";
    EXPECT_EQ(tags["artist"], "Someone");
    EXPECT_EQ(tags["album"], "The Game");
    EXPECT_EQ(tags["year"], "1999");
    EXPECT_EQ(tags["genre"], "PlayStation");
    // Length and fade are added: 2:00 is 120 s, plus 10 s makes 130.
    EXPECT_DOUBLE_EQ(tags["duration"].get<double>(), 130);

    // The converter fails here, yet the length is still found, since it is read straight from the
    // file's own tag bytes.
    auto spc_tags = formats_.read_game_tags(file("level.spc", spc("180"
                                                                  "10000") +
                                                                  "FAKE:fail\n"));
    EXPECT_EQ(spc_tags["title"], "level");
    EXPECT_DOUBLE_EQ(spc_tags["duration"].get<double>(), 190);
    EXPECT_EQ(spc_tags["songs"], 1);

    auto dreamcast = formats_.read_game_tags(file("music.dsf", psf("[TAG]title=Sonic\n")));
    EXPECT_EQ(dreamcast["genre"], "Sega Dreamcast");
    EXPECT_EQ(dreamcast["codec"], "DSF");

    auto silent = formats_.read_game_tags(file("quiet.gym", "FAKE:silent\n"));
    EXPECT_EQ(silent["title"], "quiet");
    EXPECT_EQ(silent["genre"], "Sega Mega Drive");
}

// FakeTools cuts the time-outs to 1.5 s, so the two hanging reads together must finish well within
// ten seconds. Too much output is treated like no answer, and the tags come from the file name.
TEST_F(ToolTags, AToolThatHangsOrFloodsFallsBack) {
    auto start = std::chrono::steady_clock::now();
    auto hung = formats_.read_game_tags(file("hang.nsf", "FAKE:hang\n"));
    EXPECT_EQ(hung["title"], "hang");
    auto hung_stream = formats_.read_stream_tags(file("hang.adx", "FAKE:hang\n"));
    EXPECT_EQ(hung_stream["title"], "hang");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    auto flood = formats_.read_stream_tags(file("flood.adx", "FAKE:flood\n"));
    EXPECT_EQ(flood["title"], "flood");
    EXPECT_EQ(flood["songs"], 1);
}

TEST_F(ToolTags, StreamTagsFromVgmstreamJson) {
    auto tags = formats_.read_stream_tags(file("theme.brstm", "RSTM\n"));
    EXPECT_EQ(tags["title"], "theme");
    EXPECT_DOUBLE_EQ(tags["duration"].get<double>(), 30);
    EXPECT_EQ(tags["genre"], "Wii");
    EXPECT_EQ(tags["codec"], "BRSTM");
    EXPECT_EQ(tags["songs"], 1);

    // With a sample rate of 0 no duration can be worked out from the 5 samples, so it must stay 0
    // instead of being divided by zero.
    auto named =
        formats_.read_stream_tags(file("bgm.hca",
                                       "JSON:{\"sampleRate\":0,\"playSamples\":5,\"streamInfo\":{"
                                       "\"name\":\"Field\",\"total\":4}}\n"));
    EXPECT_EQ(named["title"], "Field");
    EXPECT_EQ(named["duration"], 0.0) << "no sample rate";
    EXPECT_EQ(named["songs"], 4);

    // Values of the wrong type are ignored, not converted: the numeric name falls back to the file
    // name. The count 1e30 fits no integer type and has to be bounded before it is cast.
    auto odd = formats_.read_stream_tags(file(
        "odd.adx", "JSON:{\"sampleRate\":\"x\",\"streamInfo\":{\"name\":7,\"total\":1e30}}\n"));
    EXPECT_EQ(odd["title"], "odd");
    EXPECT_EQ(odd["songs"], 65535) << "a lying count is bounded";

    // The JSON stops in the middle of an array, so nothing of it is used. The genre still appears
    // because it depends on the extension alone.
    auto broken = formats_.read_stream_tags(file("bad.ast", "JSON:{\"sampleRate\": [\n"));
    EXPECT_EQ(broken["title"], "bad");
    EXPECT_EQ(broken["genre"], "GameCube / Wii");
}

}  // namespace
}  // namespace elvoria::retro
