/*
 * Turns a dialog filter text such as "Audio (*.mp3;*.flac)" into a description and a pattern list,
 * with "*" as the pattern when none is given.
 */
#include "elvoria/util/text.hpp"
#include "elvoria/window/shell.hpp"

namespace elvoria::window {

FileFilter parse_filter(std::string_view text) {
    FileFilter filter;
    auto open = text.rfind('(');
    auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        filter.description = util::trim(text);
        filter.patterns = {"*"};
        return filter;
    }
    filter.description = util::trim(text.substr(0, open));
    for (auto& p : util::split(text.substr(open + 1, close - open - 1), ';')) {
        auto pattern = util::trim(p);
        // "*.*" would miss names without a dot, so it becomes "*".
        if (!pattern.empty()) filter.patterns.push_back(pattern == "*.*" ? "*" : pattern);
    }
    if (filter.patterns.empty()) filter.patterns = {"*"};
    return filter;
}

}  // namespace elvoria::window
