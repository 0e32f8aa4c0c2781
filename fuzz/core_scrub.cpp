// fuzz-links: elvoria_core
// Any text: the masking scan never fails, gives what the regular expressions it
// replaced give on short lines, and copes with the same text repeated to a long one.
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

#include "elvoria/core/debuglog.hpp"

namespace {

std::string by_regex(const std::string& text) {
    static const std::regex media("/(m|live)/[A-Za-z0-9_\\-]{8,}/");
    static const std::regex bearer("(Bearer\\s+)\\S+", std::regex::icase);
    static const std::regex token("(token[\"'=:\\s]+)[A-Za-z0-9_\\-]{8,}", std::regex::icase);
    std::string out = std::regex_replace(text, media, "/$1/***/");
    out = std::regex_replace(out, bearer, "$1***");
    return std::regex_replace(out, token, "$1***");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The regex recurses per character: keep it to lines it can take.
    if (size <= 512 && elvoria::debuglog::scrub(text) != by_regex(text)) std::abort();

    // Masking shrinks every match but a one-character bearer value, which grows by two.
    std::string long_text;
    while (!text.empty() && long_text.size() < 50000) long_text += text;
    std::string masked = elvoria::debuglog::scrub(long_text);
    if (masked.size() > long_text.size() + 2 * (long_text.size() / 8 + 1)) std::abort();
    return 0;
}
