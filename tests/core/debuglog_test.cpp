/*
 * Checks the masking of secrets in log text and the debug log that stores the result. scrub is
 * held against fixed cases, against a regular-expression reference on random lines, and against
 * very long input. The life-cycle test then switches the log with configure and follows messages
 * into the file, the memory behind tail, and the rotated file that read_all puts first. Its steps
 * build on each other, because the logger keeps its state for the whole process.
 */
#include "elvoria/core/debuglog.hpp"

#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "elvoria/util/text.hpp"
#include "tests/support/temp_dir.hpp"

using namespace elvoria::debuglog;
using elvoria::testing::read_text;
using elvoria::testing::TempDir;
using elvoria::testing::write_text;
namespace fs = std::filesystem;

TEST(Scrub, MasksTokens) {
    const std::string tok22 = "AbCdEfGhIjKlMnOpQrStUv";
    const std::string tok43 = "0123456789abcdefghijABCDEFGHIJ_-0123456789x";
    // Media ids and tokens are masked from eight characters on: "abcdefgh" is hidden, while
    // "short" and "abc" stay. A bearer value has no minimum, so even "xyz" is hidden.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"GET http://10.0.0.2:8765/m/" + tok22 + "/track/12.flac",
         "GET http://10.0.0.2:8765/m/***/track/12.flac"},
        {"radio /live/" + tok22 + "/stream.mp3", "radio /live/***/stream.mp3"},
        {"/m/short/track/1", "/m/short/track/1"},
        {"/M/" + tok22 + "/x", "/M/" + tok22 + "/x"},  // case-sensitive
        {"Authorization: Bearer abc.def-123", "Authorization: Bearer ***"},
        {"authorization: bearer   xyz", "authorization: bearer   ***"},
        {R"({"token": ")" + tok43 + R"("})", R"({"token": "***"})"},
        {"/rpc?token=" + tok43 + "&x=1", "/rpc?token=***&x=1"},
        {"Token:abcdefgh", "Token:***"},
        {"token=abc", "token=abc"},
    };
    for (const auto& c : cases) EXPECT_EQ(scrub(c.in), c.out) << c.in;
}

// The masking as first written with std::regex: the reference for ordinary lines.
std::string scrub_by_regex(const std::string& text) {
    // The closing slash is part of the match, so an id at the end of a line is left alone. Being
    // static, the expressions are compiled once and not for every random line.
    static const std::regex media("/(m|live)/[A-Za-z0-9_\\-]{8,}/");
    static const std::regex bearer("(Bearer\\s+)\\S+", std::regex::icase);
    // The class between the word and its value takes any run of quotes, equals signs, colons and
    // blanks, which covers both token=value and the JSON form.
    static const std::regex token("(token[\"'=:\\s]+)[A-Za-z0-9_\\-]{8,}", std::regex::icase);
    // The rules run in this order, each on the result of the one before, and scrub has to agree
    // even where two of them touch the same text.
    std::string out = std::regex_replace(text, media, "/$1/***/");
    out = std::regex_replace(out, bearer, "$1***");
    return std::regex_replace(out, token, "$1***");
}

TEST(Scrub, SameAsTheRegularExpressionsOnShortLines) {
    // Pieces that make the three rules meet, overlap and nearly match.
    const std::vector<std::string> pieces = {
        "/",    "m/",   "live/",    "M/",    "LIVE/", "Bearer", "bEaReR", " ",
        "\t",   "\n",   "  ",       "token", "TOKEN", "=",      ":",      "\"",
        "'",    "abcd", "ABCDEFGH", "0123",  "_",     "-",      "x",      "\xC3\xA9",
        "\xFF", ".",    "?",        "&",     "/m/",   "/live/", "tok",    "en"};
    // The fixed seed repeats the same lines on every run with a given standard library, so a
    // mismatch can be reproduced.
    std::mt19937 random(20240611);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1), count(0, 24);
    for (int n = 0; n < 20000; ++n) {
        std::string line;
        for (std::size_t k = count(random); k > 0; --k) line += pieces[pick(random)];
        ASSERT_EQ(scrub(line), scrub_by_regex(line)) << line;
    }
}

TEST(Scrub, LongValuesAreMaskedWithoutRecursion) {
    // A phone may send an id of any length; it is echoed into an error and logged.
    const std::string run(300000, 'a');
    // The last three inputs are near misses that must come back unchanged: an id without its
    // closing slash, a value of only five letters after 300000 colons, and nothing but slashes.
    // The regular-expression reference is not used here, since std::regex can recurse for each
    // character and exhaust the stack.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"add_to_playlist: token=" + run + " end", "add_to_playlist: token=*** end"},
        {"Authorization: Bearer " + run, "Authorization: Bearer ***"},
        {"GET /m/" + run + "/track/1", "GET /m/***/track/1"},
        {"GET /live/" + run, "GET /live/" + run},
        {"token" + std::string(300000, ':') + "short",
         "token" + std::string(300000, ':') + "short"},
        {std::string(300000, '/'), std::string(300000, '/')},
    };
    for (const auto& c : cases) EXPECT_EQ(scrub(c.in), c.out) << c.in.substr(0, 40);
}

TEST(DebugLog, LineFormat) {
    std::string line = format_line(Level::info, "elvoria", "Journal de débogage activé");
    // The level is padded to seven characters, the length of WARNING, so INFO is followed by four
    // spaces and the names line up.
    EXPECT_TRUE(std::regex_match(
        line,
        std::regex(
            R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d INFO    elvoria : Journal de débogage activé)")))
        << line;
    EXPECT_NE(format_line(Level::warning, "elvoria", "x").find(" WARNING elvoria : x"),
              std::string::npos);
}

// The logger is process-wide, so its life cycle is one test in order.
TEST(DebugLog, SwitchingTailRotationAndExport) {
    TempDir dir;
    fs::path path = dir / "logs" / "debug.log";
    EXPECT_EQ(read_all(), "");
    EXPECT_FALSE(enabled());

    // Off: nothing anywhere, and the message is never formatted.
    configure(path, false);
    elvoria::debuglog::log.warning("ignored {}", 1);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(tail(20).empty());
    EXPECT_EQ(read_all(), "");

    // A file from an earlier run is read back while memory is empty.
    write_text(path, "old 1\nold 2\nold 3\n");
    EXPECT_EQ(tail(2), (std::vector<std::string>{"old 2", "old 3"}));

    configure(path, true);
    EXPECT_TRUE(enabled());
    // The id arrives as a format argument, so masking has to work on the finished text, not on the
    // format string.
    elvoria::debuglog::log.info("GET /m/{}/track/1.mp3", "AAAAAAAAAAAAAAAAAAAAAA");
    auto lines = tail(20);
    // Memory now holds the activation line and this message, so tail no longer falls back to the
    // old lines in the file.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("INFO    elvoria : Journal de débogage activé"), std::string::npos);
    EXPECT_NE(lines[1].find("/m/***/track/1.mp3"), std::string::npos);
    std::string text = read_text(path);
    EXPECT_EQ(text.rfind("old 1\nold 2\nold 3\n", 0), 0u);  // appended
    EXPECT_EQ(text.find("AAAAAAAA"), std::string::npos);

    // A request for zero lines is raised to one.
    EXPECT_EQ(tail(0).size(), 1u);
    // With the two lines above this makes 302, more than memory keeps, so asking for 500 returns
    // exactly MEMORY lines with the newest at the end.
    for (int i = 0; i < 300; ++i) elvoria::debuglog::log.info("line {}", i);
    EXPECT_EQ(tail(500).size(), MEMORY);
    EXPECT_NE(tail(1)[0].find("line 299"), std::string::npos);

    // An outside value of any length is cut to a bounded line, and the cut shows.
    std::string huge;
    // Each é takes two bytes, so a cut at a fixed byte count could split one; the UTF-8 check
    // below guards against that.
    for (int i = 0; i < 300000; ++i) huge += "\xC3\xA9";
    const std::string message = "add_to_playlist : id " + huge + " introuvable";
    elvoria::debuglog::log.warning("{}", message);
    std::string cut = tail(1)[0];
    // The margin of 200 leaves room for the date, the level and the note about the cut.
    EXPECT_LT(cut.size(), MAX_MESSAGE + 200);
    EXPECT_GT(cut.size(), MAX_MESSAGE - 200);
    EXPECT_TRUE(elvoria::util::is_valid_utf8(cut));
    EXPECT_EQ(cut.find("introuvable"), std::string::npos);
    EXPECT_NE(cut.find(std::to_string(message.size())), std::string::npos)
        << "the cut names the size";
    EXPECT_EQ(read_text(path).find(huge.substr(0, 2 * MAX_MESSAGE)), std::string::npos);

    // Rotation: the line that would reach the limit starts a new file.
    std::string big(MAX_MESSAGE - 16, 'x');
    const int count = static_cast<int>(MAX_BYTES / MAX_MESSAGE) + 100;
    for (int i = 0; i < count; ++i) elvoria::debuglog::log.info("{} {}", i, big);
    ASSERT_TRUE(fs::exists(dir / "logs" / "debug.log.1"));
    EXPECT_LT(fs::file_size(path), MAX_BYTES);
    EXPECT_LT(fs::file_size(dir / "logs" / "debug.log.1"), MAX_BYTES);
    std::string all = read_all();
    // The rotated file holds the older lines and therefore comes first.
    EXPECT_EQ(all, read_text(dir / "logs" / "debug.log.1") + read_text(path));
    EXPECT_LT(all.find("line 299"), all.find(std::to_string(count - 1) + " xxx"));

    configure(path, false);
    EXPECT_FALSE(enabled());
    std::string final_text = read_text(path);
    EXPECT_NE(final_text.rfind("Journal de débogage désactivé\n"), std::string::npos);
    // The distance from the last match to the end equals the length of the line itself, so nothing
    // was written after it.
    EXPECT_EQ(final_text.size() - final_text.rfind("Journal de débogage désactivé\n"),
              std::string("Journal de débogage désactivé\n").size());
    elvoria::debuglog::log.warning("after");
    // Memory stays readable after switching off.
    EXPECT_NE(tail(1)[0].find("désactivé"), std::string::npos);

    // Invalid UTF-8 in a message is stored readable.
    configure(path, true);
    elvoria::debuglog::log.info("file \xFF.mp3");
    // The stray byte FF is replaced by U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_NE(tail(1)[0].find("file \xEF\xBF\xBD.mp3"), std::string::npos);
    // Leaves the shared logger off for whatever test runs next in this process.
    configure(path, false);
}
