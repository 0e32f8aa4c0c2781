#pragma once
// JSON nested far beyond any reader's limit, in the shapes that broke the program: a
// bare deep value, and one inside an object followed by more members (the object's
// growth then copies the deep value, once per level).
#include <string>
#include <vector>

namespace elvoria::testing {

inline std::string deep_arrays(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

inline std::string deep_objects(std::size_t levels) {
    std::string text;
    text.reserve(levels * 6 + 1);
    for (std::size_t i = 0; i < levels; ++i) text += "{\"a\":";
    text += '1';
    return text + std::string(levels, '}');
}

inline std::vector<std::string> deep_documents(std::size_t levels = 100000) {
    return {
        deep_arrays(levels),
        deep_objects(levels),
        "{\"a\": " + deep_arrays(levels) + ", \"b\": 1}",
        "{\"a\": " + deep_objects(levels) + ", \"b\": 1}",
    };
}

}  // namespace elvoria::testing
