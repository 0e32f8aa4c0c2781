/*
 * Tests the code that prepares cover pictures: shrinking them to a JPEG of at most 600 pixels a
 * side, handing back what it cannot decode, telling PNG from other data, and drawing an SVG cover
 * from a kind, a title and a codec. Pictures are built in memory, and huge ones are only claimed
 * in a header, so the tests need little memory themselves. JPEG results are measured from their
 * bytes, and the SVG is parsed as XML before its elements are compared.
 */
#include "elvoria/covers/thumbnail.hpp"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <zlib.h>

#include "elvoria/covers/retro_cover.hpp"
#include "tests/covers/images.hpp"

namespace elvoria::covers {
namespace {

using testing::jpeg_size;
using testing::make_jpeg;
using testing::make_png;

struct ShrinkCase {
    const char* name;
    std::string input;
    std::pair<int, int> expected;
};

TEST(Thumbnail, ShrinksLargePicturesToFitKeepingProportions) {
    // The longer side becomes 600 and the other follows, rounded to nearest: 333 * 600 / 1001 is
    // 199.6, hence 200. The small PNG keeps its size, since pictures are never enlarged, but still
    // changes format.
    const ShrinkCase cases[] = {
        {"wide png", make_png(1200, 800), {600, 400}},
        {"tall jpeg", make_jpeg(900, 1800), {300, 600}},
        {"3000 px jpeg", make_jpeg(3000, 3000), {600, 600}},
        {"small png becomes jpeg", make_png(300, 200), {300, 200}},
        {"odd ratio", make_jpeg(1001, 333), {600, 200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = thumbnail(c.input);
        // Must stop here on failure, as jpeg_size needs a JPEG to read.
        ASSERT_TRUE(testing::is_jpeg(out));
        EXPECT_EQ(jpeg_size(out), c.expected);
    }
}

TEST(Thumbnail, SmallJpegIsServedUnchanged) {
    // 600 is still within the limit. Comparing the bytes, not the size, shows that the picture is
    // not encoded a second time.
    for (int side : {500, 600}) {
        std::string jpeg = make_jpeg(side, side / 2);
        EXPECT_EQ(thumbnail(jpeg), jpeg) << side;
    }
}

// A PNG made of a signature and an IHDR chunk claiming the given size, nothing else.
std::string png_header_only(unsigned w, unsigned h) {
    std::string ihdr = "IHDR";
    for (unsigned v : {w, h})
        for (int s = 24; s >= 0; s -= 8) ihdr += static_cast<char>((v >> s) & 0xFF);
    // The length is given because the bytes contain zeros, at which a plain literal would end.
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);
    std::string png = "\x89PNG\r\n\x1a\n";
    // The length field, 13, counts the two 4-byte sizes and the 5 bytes after them, but not the
    // chunk name.
    png += std::string("\x00\x00\x00\x0d", 4) + ihdr;
    // The checksum covers the name and the data, not the length, which is why ihdr starts with
    // "IHDR". It must be right, or the picture could be refused for its checksum instead of its
    // size.
    unsigned long crc =
        crc32(0, reinterpret_cast<const Bytef*>(ihdr.data()), static_cast<uInt>(ihdr.size()));
    for (int s = 24; s >= 0; s -= 8) png += static_cast<char>((crc >> s) & 0xFF);
    return png;
}

// A real JPEG whose frame header is rewritten to claim a far larger picture.
std::string jpeg_claiming(int w, int h, bool progressive = false) {
    std::string jpeg = make_jpeg(64, 64, 90, progressive);
    // The frame header marker is FF C0 in a baseline JPEG and FF C2 in a progressive one.
    size_t sof = jpeg.find(progressive ? "\xFF\xC2" : "\xFF\xC0");
    // EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_NE(sof, std::string::npos);
    // After the marker come two length bytes and one precision byte, then the height before the
    // width, high byte first. 65000 is FD E8; a side above 65535 does not fit.
    jpeg[sof + 5] = static_cast<char>(h >> 8);
    jpeg[sof + 6] = static_cast<char>(h & 0xFF);
    jpeg[sof + 7] = static_cast<char>(w >> 8);
    jpeg[sof + 8] = static_cast<char>(w & 0xFF);
    return jpeg;
}

TEST(Thumbnail, BadPicturesComeBackUnchanged) {
    std::string truncated = make_png(800, 800);
    // The header stays whole and announces 800 x 800, so the fault only shows while the pixels are
    // decoded.
    truncated.resize(truncated.size() / 3);
    const std::pair<const char*, std::string> cases[] = {
        {"text", "<html>not a picture</html>"},
        {"empty", ""},
        {"png header claiming 20000 x 20000", png_header_only(20000, 20000)},
        {"jpeg claiming 65000 x 65000", jpeg_claiming(65000, 65000)},
        // A progressive decoder keeps every coefficient of the full picture: gigabytes.
        {"progressive jpeg claiming 30000 x 30000", jpeg_claiming(30000, 30000, true)},
        {"truncated png", truncated},
        {"png signature only", "\x89PNG\r\n\x1a\n"},
        // Huffman table counts beyond 256 symbols, found by the fuzzer.
        {"jpeg with an overfull huffman table",
         std::string("\xff\xd8\xff\xe0\x00\x02\x11\x01\x03\x11\x00\xff\xc4\x00\x16\x00\x01\x01\x01"
                     "\x00\x00\x8a\x82\xd3\x4b\x6a\x55\x15\x4a\x95\x18\x12\x15\x61\x51\xff\xff\xc4"
                     "\x95\x18\x2d\x34\xb6\xa5\x51\x54\xa9\x51\x13\x4a",
                     50)},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        // Refusal means the same bytes back, not an exception or an empty string, even for empty
        // input.
        EXPECT_EQ(thumbnail(bytes), bytes);
    }
}

TEST(Thumbnail, TruncatedJpegNeverCrashes) {
    std::string jpeg = make_jpeg(1600, 1200);
    // From the start marker alone to a file missing only its last bytes. The casts give the list a
    // single type.
    for (size_t keep : {size_t(2), size_t(200), jpeg.size() / 2, jpeg.size() - 10}) {
        std::string out = thumbnail(jpeg.substr(0, keep));
        // Either refused, or a picture that fits.
        if (out != jpeg.substr(0, keep)) {
            auto [w, h] = jpeg_size(out);
            EXPECT_LE(std::max(w, h), THUMB_SIZE);
            EXPECT_GT(w, 0);
        }
    }
}

TEST(SniffType, PngSignatureElseJpeg) {
    EXPECT_EQ(sniff_type(make_png(4, 4)), "image/png");
    EXPECT_EQ(sniff_type(make_jpeg(4, 4)), "image/jpeg");
    // Whatever lacks the PNG signature is called JPEG; the type is a fallback, not a check.
    EXPECT_EQ(sniff_type("GIF89a"), "image/jpeg");
}

struct KindStyle {
    const char* kind;
    const char* background;
    const char* label;
    size_t stripes;
};

TEST(RetroCover, ColoursLabelAndStripesFollowTheKind) {
    const KindStyle cases[] = {
        {"sid", "#352879", "COMMODORE 64", 1},    {"game", "#1d1d24", "VIDEO GAME", 3},
        {"stream", "#1d1d24", "VIDEO GAME", 3},   {"midi", "#0b3d2e", "GENERAL MIDI", 2},
        {"module", "#0055aa", "AMIGA MODULE", 3}, {"amiga", "#0055aa", "AMIGA MODULE", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        std::string svg = retro_cover(c.kind, "Title", "MOD");
        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_string(svg.c_str()));
        auto root = doc.document_element();
        EXPECT_STREQ(root.name(), "svg");
        EXPECT_STREQ(root.attribute("xmlns").value(), "http://www.w3.org/2000/svg");
        EXPECT_STREQ(root.attribute("viewBox").value(), "0 0 600 600");
        auto first = root.child("rect");
        // SVG paints in document order, so the background has to be the first rect or it would
        // cover the rest.
        EXPECT_STREQ(first.attribute("fill").value(), c.background);
        size_t stripes = 0;
        for (auto r : root.children("rect"))
            if (std::string(r.attribute("height").value()) == "18") {
                // Stripes are recognised by their height of 18 and lie 26 apart from 300 down, so
                // three of them sit at 300, 326 and 352.
                EXPECT_EQ(r.attribute("y").as_int(), 300 + 26 * static_cast<int>(stripes));
                ++stripes;
            }
        EXPECT_EQ(stripes, c.stripes);
        std::vector<std::string> texts;
        for (auto t : root.children("text")) texts.push_back(t.text().as_string());
        ASSERT_EQ(texts.size(), 3u);
        EXPECT_EQ(texts[0], "MOD");
        EXPECT_EQ(texts[1], c.label);
        EXPECT_EQ(texts[2], "Title");
    }
}

TEST(RetroCover, TitleAndCodecAreCutAndEscaped) {
    // The first 28 characters hold an ampersand, angle brackets and quotes, and end with the space
    // after "quoted". Cutting has to come before escaping: otherwise "&amp;" would count as five
    // characters, or be split and break the XML.
    std::string title = "Tom & Jerry <live> \"quoted\" 'x' and more words here";
    std::string svg = retro_cover("module", title, "PROTRACKER");
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(svg.c_str())) << svg;
    std::vector<std::string> texts;
    for (auto t : doc.document_element().children("text")) texts.push_back(t.text().as_string());
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], "PROTRA");
    EXPECT_EQ(texts[2], title.substr(0, 28));
    // Characters, not bytes: a title of accented letters keeps 28 of them.
    std::string accents;
    // Each é takes two bytes in UTF-8, so 28 characters are the 56 bytes expected below. A cut at
    // 28 bytes would keep only 14.
    for (int i = 0; i < 40; ++i) accents += "\xC3\xA9";
    pugi::xml_document doc2;
    ASSERT_TRUE(doc2.load_string(retro_cover("sid", accents, "SID").c_str()));
    auto it = doc2.document_element().children("text").begin();
    // The title is the third text, after the codec and the label.
    std::advance(it, 2);
    EXPECT_EQ(std::string(it->text().as_string()), accents.substr(0, 56));
}

}  // namespace
}  // namespace elvoria::covers
