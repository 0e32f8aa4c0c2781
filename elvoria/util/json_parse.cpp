/*
 * A flat scan counts open brackets first, and only text that passes reaches the parser, which runs
 * with exceptions off; too deep and malformed text both come back as an empty optional.
 */
#include "elvoria/util/json_parse.hpp"

namespace elvoria::util {

bool json_depth_within(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    // Brackets inside a string are not nesting, so quotes and backslashes are followed too: in
    // "a\"[" the escaped quote keeps the string open and the bracket adds nothing.
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
            case '\0':
                return true;  // the parser reads no further either
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                // With a limit of 2, [[1]] passes and [[[ fails at its third bracket.
                if (++depth > limit) return false;
                break;
            case ']':
            case '}':
                // A stray closer is the parser's to refuse; it must not buy depth.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return true;
}

template <class J>
std::optional<J> parse_outside_json(std::string_view text, int limit) {
    if (!json_depth_within(text, limit)) return std::nullopt;
    J value = J::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// The template's body is not in the header, so a further J needs its own line here.
template std::optional<Json> parse_outside_json<Json>(std::string_view, int);
template std::optional<nlohmann::json> parse_outside_json<nlohmann::json>(std::string_view, int);

}  // namespace elvoria::util
