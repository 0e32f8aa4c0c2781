/*
 * Checks the hash, base64url, random and comparison helpers against fixed digests, hand-worked
 * encodings and repeated draws.
 */
#include "elvoria/util/crypto.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace elvoria::util;

TEST(Crypto, KnownDigests) {
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Crypto, Base64UrlWithoutPadding) {
    struct Case {
        std::string in, out;
    } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}};
    // The last case needs both characters that set this alphabet apart: FB FF splits into 62, 63
    // and 60, hence -, _ and 8.
    for (const auto& c : cases) EXPECT_EQ(base64url(c.in), c.out);
    // 32 bytes are 256 bits, which take 43 characters of 6 bits; padding would make it 44.
    EXPECT_EQ(base64url(random_bytes(32)).size(), 43u);
}

TEST(Crypto, RandomDrawsStayInRangeAndVary) {
    std::set<unsigned long long> seen;
    for (int i = 0; i < 200; ++i) {
        auto v = random_below(1000000);
        EXPECT_LT(v, 1000000u);
        seen.insert(v);
    }
    // Among 200 draws from a million, about 0.02 pairs should coincide, so ten repeats mean a poor
    // source.
    EXPECT_GT(seen.size(), 190u);
    EXPECT_EQ(random_below(1), 0u);
}

TEST(Crypto, ConstantTimeEqual) {
    EXPECT_TRUE(constant_time_equal("123456", "123456"));
    EXPECT_FALSE(constant_time_equal("123456", "123457"));
    EXPECT_FALSE(constant_time_equal("12345", "123456"));
    EXPECT_TRUE(constant_time_equal("", ""));
}
