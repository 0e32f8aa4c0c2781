/*
 * Pins the results of text helpers on small literal inputs: UTF-8 repair, case and accent folding,
 * ordering, placeholder filling, trimming, splitting and shortening. Accented and malformed bytes
 * recur because several helpers must keep their output valid UTF-8.
 */
#include "elvoria/util/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace elvoria::util;

// E9 opens a three-byte sequence, but the "!" after it cannot continue one, so only E9 becomes
// U+FFFD and the "!" survives. The explicit length 3 keeps the NUL inside the string.
TEST(Text, Utf8ValidityAndReplacement) {
    EXPECT_TRUE(is_valid_utf8("Bj\xC3\xB6rk"));
    EXPECT_FALSE(is_valid_utf8("caf\xE9"));
    EXPECT_EQ(to_valid_utf8("caf\xE9!"), "caf\xEF\xBF\xBD!");
    EXPECT_EQ(to_valid_utf8(std::string("a\0b", 3)), std::string("a\0b", 3));
}

// A capital sigma at the end of a word folds to σ like the others, not to the final form ς.
TEST(Text, CaseFoldingIsFullUnicode) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"ABBA", "abba"},
        {"Stra\xC3\x9F" "e", "strasse"},    // ß folds to ss
        {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},  // ÉTÉ
        {"\xCE\xA3\xCE\x9F\xCE\xA3", "\xCF\x83\xCE\xBF\xCF\x83"},  // ΣΟΣ
    };
    for (const auto& c : cases) EXPECT_EQ(casefold(c.in), c.out) << c.in;
    EXPECT_TRUE(is_valid_utf8(casefold("bad\xFF")));
}

// Ø and Œ have no Unicode decomposition, so removing combining marks alone would not give "o" and
// "oe".
TEST(Text, FoldingDropsCaseAndAccents) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"Édith Piaf", "edith piaf"},
        {"EDITH", "edith"},
        {"E\xCC\x81"
         "dith",
         "edith"},  // E and a combining acute accent
        {"Björk", "bjork"},
        {"Straße", "strasse"},
        {"Røyksopp", "royksopp"},
        {"Œuvre", "oeuvre"},
        {"ΣΟΣ", "σοσ"},
        {"Sigur Rós — Ágætis byrjun", "sigur ros — agaetis byrjun"},
        {"bad\xFF", "bad\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(fold(c.in), c.out) << c.in;
}

// Every name meets every other in both orders, and itself. Composed and combining spellings of
// "Édith 4" must compare equal, and cut sequences must rank as their replacement character does.
TEST(Text, FoldedComparisonAgreesWithTheFoldedText) {
    const std::vector<std::string> names = {
        "Soul",
        "Électro",
        "electro",
        "Edith Piaf",
        "Édith Piaf",
        "Zebra",
        "Wolfgang Amadeus Mozart",
        "Björk",
        "Bjork",
        "ABBA",
        "abba",
        "Æon",
        "Aeon",
        "Ærø",
        "",
        "Straße",
        "strasse",
        "bad\xFF",
        "\xEF\xBF\xBD",
        "Édith 0",
        "Édith 4",
        "Édith",
        "E\xCC\x81"
        "dith 4",
        "e\xCC\x81",
        "e\xCC\x81"
        "x",
        "ex",
        "\xE2\x82"
        "x",
        "\xE2\x82\xAC",
    };
    // Only the sign of a comparison is compared, as the two sides may differ in size: -7 and -1
    // both give -1.
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (const auto& a : names)
        for (const auto& b : names)
            EXPECT_EQ(sign(compare_folded(a, b)), sign(fold(a).compare(fold(b))))
                << a << " / " << b;
    // By raw bytes "Électro" would come last, since its first byte C3 is above "Z"; folded, it
    // sorts as "electro".
    std::vector<std::string> sorted = {"Soul",    "Zebra", "Wolfgang Amadeus Mozart",
                                       "Électro", "Björk", "ABBA"};
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return compare_folded(a, b) < 0; });
    EXPECT_EQ(sorted, (std::vector<std::string>{"ABBA", "Björk", "Électro", "Soul",
                                                "Wolfgang Amadeus Mozart", "Zebra"}));
}

TEST(Text, Placeholders) {
    EXPECT_EQ(fill_placeholders("Port {port} : {msg}", {{"port", "1"}, {"msg", "x"}}),
              "Port 1 : x");
    // An unknown name and an unclosed brace stay as written.
    EXPECT_EQ(fill_placeholders("{a} {unknown} {", {{"a", "{b}"}}), "{b} {unknown} {");
}

TEST(Text, TrimAndSplit) {
    EXPECT_EQ(trim("  \t a b \n"), "a b");
    EXPECT_EQ(trim("   "), "");
    // Adjacent separators yield an empty field.
    EXPECT_EQ(split("a|b||c", '|'), (std::vector<std::string>{"a", "b", "", "c"}));
}

// The limit counts characters, not bytes: two characters of "été" take three bytes.
TEST(Text, CutByCharactersAndOneLine) {
    EXPECT_EQ(cut_chars("\xC3\xA9t\xC3\xA9", 2), "\xC3\xA9t");
    EXPECT_EQ(cut_chars("ab", 5), "ab");
    EXPECT_EQ(one_line("a\nb\tc\x7F\xFF", 10), "a b c \xEF\xBF\xBD");
}
