/*
 * Pins down the text helpers on accented, malformed and empty input, with the bytes written as
 * escapes wherever the encoding matters.
 */
#include "elvoria/util/text.hpp"

#include <gtest/gtest.h>

using namespace elvoria::util;

TEST(Text, Utf8ValidityAndReplacement) {
    EXPECT_TRUE(is_valid_utf8("Bj\xC3\xB6rk"));
    EXPECT_FALSE(is_valid_utf8("caf\xE9"));
    // E9 opens a three-byte sequence that "!" cannot continue, so E9 alone becomes U+FFFD and the
    // "!" stays.
    EXPECT_EQ(to_valid_utf8("caf\xE9!"), "caf\xEF\xBF\xBD!");
    EXPECT_EQ(to_valid_utf8(std::string("a\0b", 3)), std::string("a\0b", 3));
}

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

TEST(Text, Placeholders) {
    EXPECT_EQ(fill_placeholders("Port {port} : {msg}", {{"port", "1"}, {"msg", "x"}}),
              "Port 1 : x");
    // Inserted text is not searched again, so the {b} that replaces {a} stays; unknown names and
    // an unclosed brace are kept as they are.
    EXPECT_EQ(fill_placeholders("{a} {unknown} {", {{"a", "{b}"}}), "{b} {unknown} {");
}

TEST(Text, TrimAndSplit) {
    EXPECT_EQ(trim("  \t a b \n"), "a b");
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(split("a|b||c", '|'), (std::vector<std::string>{"a", "b", "", "c"}));
}

TEST(Text, CutByCharactersAndOneLine) {
    // Two characters here are three bytes; a cut by bytes would split the first letter's
    // neighbours wrongly.
    EXPECT_EQ(cut_chars("\xC3\xA9t\xC3\xA9", 2), "\xC3\xA9t");
    EXPECT_EQ(cut_chars("ab", 5), "ab");
    // Newline, tab and DEL each turn into a space, and the invalid byte into U+FFFD: seven
    // characters, below the limit of 10.
    EXPECT_EQ(one_line("a\nb\tc\x7F\xFF", 10), "a b c \xEF\xBF\xBD");
}
