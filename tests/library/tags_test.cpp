// Tag reading of real audio files, folder fall-backs, pieces and covers.

#include <gtest/gtest.h>

#include <attachedpictureframe.h>
#include <flacfile.h>
#include <id3v2tag.h>
#include <mpegfile.h>

#include "elvoria/library/tags.hpp"
#include "fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace elvoria::library {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Checks how a music file turns into the fields of its track rows: parsing of numbers and album
// keys, tags of real and damaged files, splitting of one file into pieces, and the choice of a
// cover. The fixtures write the files into a temporary folder, and the retro formats go through
// the hooks of FakeRetro, for which a file is simply JSON text. read_tags gives one Json object
// for a file, with_subsongs turns such an object into one row per piece, and expand_tags goes from
// the path to the finished rows. Hooks are passed with each call, so a test can replace one
// between two calls.
TEST(ParseNumber, Cases) {
    // The part before the slash counts and may have spaces around it, but must otherwise be all
    // digits: '3x' gives nothing rather than 3. Leading zeros are decimal, so '007' is 7. Twenty
    // nines do not fit a long long, and the result is then empty, not a clamped number.
    const std::vector<std::pair<std::optional<std::string>, std::optional<long long>>> cases = {
        {"5/10", 5},          {" 7 ", 7},
        {"007", 7},           {"", std::nullopt},
        {"A1", std::nullopt}, {std::nullopt, std::nullopt},
        {"/3", std::nullopt}, {"3x", std::nullopt},
        {" 12 / 14", 12},     {"99999999999999999999", std::nullopt}};
    for (const auto& [in, out] : cases) EXPECT_EQ(parse_number(in), out) << in.value_or("(none)");
}

TEST(AlbumKey, FullCaseFolding) {
    EXPECT_EQ(album_key("ARTIST", "The Album"), album_key("Artist", "the album"));
    // Full folding turns ß into ss, so the seven letters of STRASSE equal the six of straße.
    // Lowering letter by letter would keep them apart, and the accented capitals must fold too.
    EXPECT_EQ(album_key("STRASSE", "ÉTÉ"), album_key("straße", "été"));
    // Joined with a plain space both pairs would read 'a b c', so the key needs a separator that
    // keeps the artist and the album apart.
    EXPECT_NE(album_key("a", "b c"), album_key("a b", "c"));
}

struct AudioCase {
    std::string name;
    int bits;  // 0 for lossy
};

TEST(ReadTags, CommonFieldsOfEachFormat) {
    TempDir dir;
    // The title has spaces around it to be trimmed, the numbers carry totals to be dropped, and
    // the date is cut to its year.
    const std::map<std::string, std::string> tags = {
        {"TITLE", " Song  "},   {"ARTIST", "Singer"},    {"ALBUMARTIST", "Various"},
        {"ALBUM", "Best Of"},   {"TRACKNUMBER", "3/12"}, {"DISCNUMBER", "2/2"},
        {"DATE", "2004-05-06"}, {"GENRE", "Électro"}};
    std::vector<AudioCase> cases = {{"a.mp3", 0}, {"b.flac", 24}, {"c.ogg", 0}};
    testing::write_mp3(dir / "a.mp3", 2.0);
    // The sample rate and bit depth differ from the other files, so values that were assumed
    // instead of read would show.
    testing::write_pcm(dir / "b.flac", 2.0, 96000, 24);
    testing::write_pcm(dir / "c.ogg", 2.0, 48000);
    for (auto& c : cases) testing::tag_file(dir / c.name, tags);
    // write_m4a takes the tags itself, so this file joins the list after the tagging loop. When it
    // returns false the format is left out and the test goes on.
    if (testing::write_m4a(dir / "d.m4a", tags)) cases.push_back({"d.m4a", 0});
    testing::FakeRetro fake;
    auto hooks = fake.hooks();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json t = read_tags(hooks, dir / c.name);
        EXPECT_EQ(t["title"], "Song");
        EXPECT_EQ(t["artist"], "Singer");
        EXPECT_EQ(t["album_artist"], "Various");
        EXPECT_EQ(t["album"], "Best Of");
        // The key is made from the album artist, not the track's artist, so a compilation with
        // many singers stays one album.
        EXPECT_EQ(t["album_key"], album_key("Various", "Best Of"));
        EXPECT_EQ(t["track_no"], 3);
        EXPECT_EQ(t["disc_no"], 2);
        EXPECT_EQ(t["year"], "2004");
        EXPECT_EQ(t["genre"], "Électro");
        // Lossy encoders pad the sound to whole frames, so the length is near 2 seconds but seldom
        // exact.
        EXPECT_NEAR(t["duration"].get<double>(), 2.0, 0.15);
        EXPECT_EQ(t["kind"], "audio");
        EXPECT_EQ(t["bits"], c.bits);
        EXPECT_GT(t["sample_rate"].get<int>(), 0);
    }
    EXPECT_EQ(read_tags(hooks, dir / "b.flac")["sample_rate"], 96000);
    EXPECT_EQ(read_tags(hooks, dir / "b.flac")["codec"], "FLAC");
}

TEST(ReadTags, FolderFallbacksForUntaggedAndDamagedFiles) {
    TempDir dir;
    testing::FakeRetro fake;
    auto hooks = fake.hooks();
    testing::write_mp3(dir / "Artist" / "Album" / "01.mp3");
    // The first four bytes are a FLAC file's signature and the rest is not FLAC, so the file is
    // recognised by its start and then fails to parse.
    testing::write_text(dir / "Artist" / "Album" / "broken.flac", "fLaC garbage that is not flac");
    for (const char* name : {"01.mp3", "broken.flac"}) {
        Json t = read_tags(hooks, dir / "Artist" / "Album" / name);
        // The title is the file name without its extension, even when that is '01'. The number is
        // not taken for a track number, which stays null.
        EXPECT_EQ(t["title"], fs::path(name).stem().string());
        EXPECT_EQ(t["artist"], "Artist");
        EXPECT_EQ(t["album_artist"], "Artist");
        EXPECT_EQ(t["album"], "Album");
        EXPECT_TRUE(t["track_no"].is_null());
    }
    EXPECT_EQ(read_tags(hooks, dir / "Artist" / "Album" / "broken.flac")["duration"], 0.0);
    // A file that does not exist is described by its name alone.
    Json root = read_tags(hooks, "/nothing-here.mp3");
    EXPECT_EQ(root["artist"], UNKNOWN_ARTIST);
    EXPECT_EQ(root["album"], UNKNOWN_ALBUM);
    // A name that is not UTF-8 gives a valid title.
    Json odd = read_tags(hooks, dir / "x" / "caf\xe9.mp3");
    // The single byte E9 is not valid UTF-8. It is replaced by U+FFFD, whose UTF-8 form is the
    // three bytes EF BF BD, so the title is valid text.
    EXPECT_EQ(odd["title"], "caf\xef\xbf\xbd");
}

// ASF objects: a 16-byte GUID, a 64-bit little-endian size counting the whole object.
std::string le(std::uint64_t v, int bytes) {
    std::string out;
    // The lowest byte goes first: 24 in eight bytes is 18 hex followed by seven zeros.
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return out;
}
std::string asf_object(const char* guid, const std::string& body) {
    // The length of 16 must be given because the identifiers contain zero bytes, where a plain C
    // string would end. The 24 counts the identifier and the size field, so a body of 80 bytes
    // gives a size of 104.
    return std::string(guid, 16) + le(24 + body.size(), 8) + body;
}
std::string utf16(const std::string& ascii) {
    std::string out;
    // The braces matter: they make a string of the two characters, while parentheses would read
    // the character as a repeat count. Only ASCII can be widened this way.
    for (char c : ascii) out += std::string{c, '\0'};
    return out + std::string(2, '\0');
}
constexpr const char* ASF_HEADER = "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C";
constexpr const char* ASF_FILE = "\xA1\xDC\xAB\x8C\x47\xA9\xCF\x11\x8E\xE4\x00\xC0\x0C\x20\x53\x65";
constexpr const char* ASF_STREAM = "\x91\x07\xDC\xB7\xB7\xA9\xCF\x11\x8E\xE6\x00\xC0\x0C\x20\x53\x65";
constexpr const char* ASF_CONTENT = "\x33\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C";

std::string asf_file(const std::vector<std::string>& objects) {
    std::string children;
    for (const auto& o : objects) children += o;
    // The number of child objects comes before them in four bytes, so it is taken from the list
    // rather than written by hand.
    return asf_object(ASF_HEADER, le(objects.size(), 4) + "\x01\x02" + children);
}

// A whole ASF header with a title and an artist.
std::string titled_asf() {
    // The lengths written below count bytes, including the two-byte end mark: 20 for the nine
    // letters of the title and 22 for the ten of the artist. The six zero bytes after them are
    // three further lengths, all of them empty.
    std::string title = utf16("Asf Title"), artist = utf16("Asf Artist");
    return asf_file({asf_object(ASF_FILE, std::string(80, '\0')),
                     asf_object(ASF_STREAM, std::string(80, '\0')),
                     asf_object(ASF_CONTENT, le(title.size(), 2) + le(artist.size(), 2) +
                                                 std::string(6, '\0') + title + artist)});
}

TEST(ReadTags, AsfContentUnderAnotherNameIsNotReadAsAsf) {
    TempDir dir;
    testing::FakeRetro fake;
    auto hooks = fake.hooks();
    // TagLib tries each of these names as its own type first, then guesses by content.
    for (const char* name : {"titled.ogg", "titled.oga", "titled.opus", "titled.aac"}) {
        SCOPED_TRACE(name);
        testing::write_text(dir / "Artist" / "Album" / name, titled_asf());
        Json t = read_tags(hooks, dir / "Artist" / "Album" / name);
        // The content says 'Asf Title' and 'Asf Artist', so getting the file's stem and the folder
        // name proves that the content was not used.
        EXPECT_EQ(t["title"], fs::path(name).stem().string());
        EXPECT_EQ(t["artist"], "Artist");
        EXPECT_EQ(t["duration"], 0.0);
    }
}

TEST(ReadTags, RetroKinds) {
    TempDir dir;
    testing::FakeRetro fake;
    auto hooks = fake.hooks();
    testing::write_text(
        dir / "Games" / "Zelda" / "a.spc",
        R"({"title":"Intro","artist":"Koji","album":"Zelda","genre":"Super Nintendo","duration":0,"year":"1991"})");
    testing::write_text(
        dir / "C64" / "Hubbard" / "m.mod",
        R"({"title":"Tune","artist":"","album":"ignored","genre":"ProTracker","duration":12,"year":""})");
    // The fourth argument is left empty, and 150 is the default length that the file's duration of
    // 0 calls for.
    Json game = read_tags(hooks, dir / "Games" / "Zelda" / "a.spc", "game", {}, 150);
    EXPECT_EQ(game["album"], "Zelda");
    EXPECT_EQ(game["album_artist"], "Koji");
    EXPECT_EQ(game["duration"], 150.0);  // unknown length takes the default
    EXPECT_EQ(game["codec"], "SPC");
    Json mod = read_tags(hooks, dir / "C64" / "Hubbard" / "m.mod", "module");
    EXPECT_EQ(mod["album"], "Hubbard");  // a module's own album is never used
    // The file names no artist, so the folder above the album's folder supplies it.
    EXPECT_EQ(mod["artist"], "C64");
    EXPECT_EQ(mod["duration"], 12.0);

    // Once this hook returns an artist and an album, they go before the folder names C64 and
    // Hubbard for the same file.
    hooks.modland_parts = [](const fs::path&) {
        return std::optional<std::pair<std::string, std::string>>({"Lizardking", "Protracker"});
    };
    Json ml = read_tags(hooks, dir / "C64" / "Hubbard" / "m.mod", "module");
    EXPECT_EQ(ml["artist"], "Lizardking");
    EXPECT_EQ(ml["album"], "Protracker");
}

TEST(Pieces, WithSubsongs) {
    Json tags = {{"title", "T"}, {"duration", 50.0}, {"songs", 3}, {"lengths", {1}}};
    // A list with a single number leaves the file whole: subsong and offset are both 0, whatever
    // that number is, and the helper fields songs and lengths are removed.
    auto one = with_subsongs(tags, {4});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0]["subsong"], 0);
    EXPECT_EQ(one[0]["sub_offset"], 0);
    EXPECT_FALSE(one[0].contains("songs"));
    EXPECT_FALSE(one[0].contains("lengths"));
    // The numbers given start at 0, while stored pieces start at 1. The offset of -1 leads back:
    // subsong 3 plus -1 is number 2. The lengths are looked up by the given number, so 10.0 for
    // number 0 goes to the first row.
    auto rows = with_subsongs(tags, {0, 1, 2}, {{0, 10.0}, {1, 0.0}});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["title"], "T (1/3)");
    EXPECT_EQ(rows[2]["title"], "T (3/3)");
    EXPECT_EQ(rows[0]["sub_offset"], -1);
    EXPECT_EQ(rows[0]["duration"], 10.0);
    EXPECT_EQ(rows[1]["duration"], 50.0);  // a zero length keeps the file's
    EXPECT_EQ(rows[2]["subsong"], 3);
}

TEST(Pieces, ExpandTagsByKind) {
    TempDir dir;
    testing::FakeRetro fake;
    auto hooks = fake.hooks();
    testing::write_text(dir / "a" / "three.sid", R"({"title":"S","md5":"abc","songs":3})");
    testing::write_text(dir / "a" / "single.sid", R"({"title":"One","md5":"def","songs":1})");
    testing::write_text(dir / "a" / "x.amg", R"({"title":"Am","duration":0})");
    testing::write_text(dir / "a" / "g.spc", R"({"title":"G","songs":2,"duration":33})");
    // Lengths are found by the file's md5. The first file has three songs but only two lengths
    // here, so its third piece takes the default of 180.
    SongLengths table = {{"abc", {61, 62}}, {"def", {99}}};

    auto sid = expand_tags(hooks, dir / "a" / "three.sid", "sid", table, 180);
    ASSERT_EQ(sid.size(), 3u);
    EXPECT_EQ(sid[0]["duration"], 61.0);
    EXPECT_EQ(sid[1]["duration"], 62.0);
    EXPECT_EQ(sid[2]["duration"], 180.0);
    EXPECT_EQ(sid[2]["title"], "S (3/3)");
    auto single = expand_tags(hooks, dir / "a" / "single.sid", "sid", table, 180);
    ASSERT_EQ(single.size(), 1u);
    // A file with one song is not numbered as a piece, yet it still takes its length from the
    // table.
    EXPECT_EQ(single[0]["subsong"], 0);
    EXPECT_EQ(single[0]["duration"], 99.0);

    // The first two values act as a range with both ends included: 0 to 2 makes three pieces, and
    // 1 to 1 makes one. The third value becomes the length in seconds.
    auto amiga = expand_tags(hooks, dir / "a" / "x.amg", "amiga", {}, 0, UadeInfo{0, 2, 75});
    ASSERT_EQ(amiga.size(), 3u);
    EXPECT_EQ(amiga[0]["subsong"], 1);
    EXPECT_EQ(amiga[0]["sub_offset"], -1);
    EXPECT_EQ(amiga[2]["duration"], 75.0);
    EXPECT_EQ(expand_tags(hooks, dir / "a" / "x.amg", "amiga", {}, 0, UadeInfo{1, 1, 0}).size(),
              1u);
    EXPECT_EQ(expand_tags(hooks, dir / "a" / "x.amg", "amiga", {}, 0).size(), 1u);

    auto game = expand_tags(hooks, dir / "a" / "g.spc", "game", {}, 180);
    ASSERT_EQ(game.size(), 2u);
    // The file's own 33 seconds go before the default of 180, which is for unknown lengths only.
    EXPECT_EQ(game[1]["duration"], 33.0);
    EXPECT_EQ(game[1]["subsong"], 2);
}

TEST(ExtractCover, TagPicturesThenFolderImagesInOrder) {
    TempDir dir;
    auto mp3 = dir / "a" / "song.mp3";
    testing::write_mp3(mp3);
    EXPECT_FALSE(extract_cover(mp3));
    testing::write_text(dir / "a" / "cover.png", "PNGDATA");
    testing::write_text(dir / "a" / "folder.jpg", "FOLDER");
    auto p = extract_cover(mp3);
    ASSERT_TRUE(p);
    // The order of names decides, not the order of writing: folder.jpg goes before cover.png, and
    // cover.jpg, added next, goes before both.
    EXPECT_EQ(p->data, "FOLDER");
    EXPECT_EQ(p->mime, "image/jpeg");
    testing::write_text(dir / "a" / "cover.jpg", "COVER");
    EXPECT_EQ(extract_cover(mp3)->data, "COVER");
    fs::create_directories(dir / "b" / "cover.jpg");  // a folder, not an image
    testing::write_text(dir / "b" / "cover.png", "P");
    testing::write_mp3(dir / "b" / "s.mp3");
    EXPECT_EQ(extract_cover(dir / "b" / "s.mp3")->mime, "image/png");

    {
        // The block closes the file before extract_cover opens it again.
        TagLib::MPEG::File f(mp3.c_str());
        auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
        frame->setPicture(TagLib::ByteVector("EMBED", 5));
        // Passing true creates the ID3v2 tag when the file has none. The tag takes ownership of
        // the frame, which must therefore not be deleted here.
        f.ID3v2Tag(true)->addFrame(frame);
        ASSERT_TRUE(f.save());
    }
    p = extract_cover(mp3);
    // The picture in the tag goes before cover.jpg, which still lies in the same folder. No MIME
    // type was set on the frame, and image/jpeg is expected.
    EXPECT_EQ(p->data, "EMBED");
    EXPECT_EQ(p->mime, "image/jpeg");

    auto flac = dir / "c" / "x.flac";
    testing::write_pcm(flac);
    {
        TagLib::FLAC::File f(flac.c_str());
        auto* pic = new TagLib::FLAC::Picture;
        pic->setData(TagLib::ByteVector("FLACPIC", 7));
        pic->setMimeType("image/png");
        // The file takes ownership of the picture. This folder has no image, so the cover can come
        // from the FLAC block alone, and its stated type is kept.
        f.addPicture(pic);
        ASSERT_TRUE(f.save());
    }
    p = extract_cover(flac);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->data, "FLACPIC");
    EXPECT_EQ(p->mime, "image/png");
}

}  // namespace
}  // namespace elvoria::library
