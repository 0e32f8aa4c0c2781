/*
 * Wraps OpenSSL's digests, random source and constant-time comparison, and adds two text
 * encodings. The digest functions share digest_hex, which passes the raw bytes on to hex, and
 * random_below draws its numbers through random_bytes. A failing digest or random source is
 * reported as std::runtime_error, so callers do not get a partial result.
 */
#include "elvoria/util/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace elvoria::util {
namespace {

// len is the digest's real size within the larger buffer: SHA-256 fills 32 bytes and so gives 64
// characters.
std::string digest_hex(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1)
        throw std::runtime_error("digest failed");
    return hex(std::string_view(reinterpret_cast<const char*>(out), len));
}

}  // namespace

std::string sha256_hex(std::string_view data) { return digest_hex(EVP_sha256(), data); }
std::string sha1_hex(std::string_view data) { return digest_hex(EVP_sha1(), data); }
std::string md5_hex(std::string_view data) { return digest_hex(EVP_md5(), data); }

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    // RAND_bytes takes its count as an int, so n must fit in one.
    if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        throw std::runtime_error("random source unavailable");
    return out;
}

unsigned long long random_below(unsigned long long bound) {
    // This also keeps a bound of 0 away from the modulo below.
    if (bound <= 1) return 0;
    // Rejection sampling keeps the draw uniform.
    const unsigned long long limit = ~0ULL - (~0ULL % bound);
    for (;;) {
        std::string raw = random_bytes(sizeof(unsigned long long));
        unsigned long long v = 0;
        for (unsigned char c : raw) v = (v << 8) | c;
        // limit is a multiple of bound, so each remainder is equally likely. Scaled down to one
        // byte with bound 10, limit is 255 - 5 = 250: draws of 250 to 255 are repeated, and each
        // remainder has 25 sources.
        if (v < limit) return v % bound;
    }
}

std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // unsigned char keeps bytes from 0x80 up from becoming negative indexes.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string base64url(std::string_view bytes) {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    // Written as i + 2 because size() - 2 would wrap around for inputs shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One leftover byte gives two characters and two give three: "M" (0x4D) becomes "TQ".
    if (bytes.size() - i == 1) {
        unsigned v = at(i) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        unsigned v = (at(i) << 16) | (at(i + 1) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
    }
    return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace elvoria::util
