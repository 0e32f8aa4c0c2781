// View scopes: the tab, codec and genre/year choices of the interface turned into SQL
// conditions whose values are always bound, never spliced into the text.

#include <set>

#include "elvoria/library/library.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::library {

namespace {

// Applied to genres and years separately, so a track condition binds at most 601 values: 300 of
// each and one codec label.
constexpr std::size_t MAX_FILTER_ENTRIES = 300;
constexpr std::size_t MAX_FILTER_CHARS = 100;

// Lowercase letters are refused, so "codec:abc" does not select a codec and ends in the group's
// fallback scope.
bool valid_codec_label(const std::string& x) {
    if (x.empty() || x.size() > 16) return false;
    for (char c : x)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

bool four_digits(const std::string& v) {
    if (v.size() != 4) return false;
    for (char c : v)
        if (c < '0' || c > '9') return false;
    return true;
}

// Returns a pair of conditions for the same scope, one to be used on albums and one on tracks.
// Text that matches no prefix and no known name, "all" included, gives 1=1 and so restricts
// nothing.
ScopeConditions text_scope(const std::string& text) {
    struct Group {
        const char* prefix;
        const char* kinds;
        const char* fallback;
    };
    static const Group groups[] = {{"codec:", LEGACY_SQL, "retro"},
                                   {"gcodec:", CONSOLE_SQL, "consoles"},
                                   {"mcodec:", "kind = 'audio'", "music"}};
    std::string name = text;
    for (const auto& g : groups) {
        // With position 0, rfind can match only at the start, so "gcodec:X" is not taken for
        // "codec:X".
        if (text.rfind(g.prefix, 0) != 0) continue;
        std::string label = text.substr(std::string(g.prefix).size());
        if (!valid_codec_label(label)) {
            // Leaves the loop with a plain scope name, which the comparisons below then resolve:
            // "mcodec:" with an empty label becomes "music".
            name = g.fallback;
            break;
        }
        std::string cond = std::string("codec = ? AND ") + g.kinds;
        return {{"EXISTS (SELECT 1 FROM tracks WHERE album_key = albums.key AND " + cond + ")",
                 {label}},
                {cond, {label}}};
    }
    if (name == "music") return {{"retro = 0", {}}, {"kind = 'audio'", {}}};
    if (name == "retro")
        return {{std::string("retro = 1 AND EXISTS (SELECT 1 FROM tracks WHERE album_key = "
                             "albums.key AND ") +
                     LEGACY_SQL + ")",
                 {}},
                {LEGACY_SQL, {}}};
    if (name == "consoles")
        return {{std::string("retro = 1 AND EXISTS (SELECT 1 FROM tracks WHERE album_key = "
                             "albums.key AND ") +
                     CONSOLE_SQL + ")",
                 {}},
                {CONSOLE_SQL, {}}};
    return {{"1=1", {}}, {"1=1", {}}};
}

}  // namespace

// Keeps the order of first appearance and drops duplicates. An empty string is a real choice,
// meaning tracks without a usable value, so it is kept; anything but an array yields no values.
std::vector<std::string> clean_filter_values(const Json& values, bool years) {
    std::vector<std::string> out;
    if (!values.is_array()) return out;
    std::set<std::string> seen;
    std::size_t n = 0;
    for (const auto& v : values) {
        // Skipped entries count too, so the cap bounds the work done as well as the result.
        if (n++ >= MAX_FILTER_ENTRIES) break;
        std::string text;
        if (v.is_string())
            text = v.get<std::string>();
        else if (v.is_number_integer())
            text = v.dump();
        else
            continue;
        if (text.find('\0') != std::string::npos) continue;
        // Trimming and lowercasing come before the duplicate check, so " Rock" and "rock" become
        // one value, in the form the SQL side compares with.
        text =
            util::cut_chars(util::lower_ascii(util::trim(util::to_valid_utf8(text))), MAX_FILTER_CHARS);
        if (years && !text.empty() && !four_digits(text)) continue;
        if (seen.insert(text).second) out.push_back(text);
    }
    return out;
}

// Accepts a plain scope string or an object with scope, genres and years; other input means "all".
// Without with_filters the genres and years are ignored, but hide_junk and hide_dups still apply.
ScopeConditions Library::resolve_scope(const Json& scope, bool with_filters) const {
    std::string text = "all";
    Json genres, years;
    if (scope.is_string()) {
        text = scope.get<std::string>();
    } else if (scope.is_object()) {
        if (auto it = scope.find("scope"); it != scope.end() && it->is_string())
            text = it->get<std::string>();
        if (with_filters) {
            if (auto it = scope.find("genres"); it != scope.end()) genres = *it;
            if (auto it = scope.find("years"); it != scope.end()) years = *it;
        }
    }
    ScopeConditions sc = text_scope(text);

    std::vector<std::string> extras;
    // Values are bound by position, so they must be added in the order their placeholders appear
    // in extras: genres first, then years.
    std::vector<sql::Value> args;
    if (hide_junk) extras.push_back("junk = 0");
    if (hide_dups) extras.push_back("dup = 0");
    auto genre_values = clean_filter_values(genres, false);
    if (!genre_values.empty()) {
        std::string marks;
        for (auto& g : genre_values) {
            marks += marks.empty() ? "?" : ", ?";
            args.emplace_back(g);
        }
        // COALESCE turns a missing genre into '', which lets the empty choice match it.
        extras.push_back("lower(trim(COALESCE(genre, ''))) IN (" + marks + ")");
    }
    auto year_values = clean_filter_values(years, true);
    if (!year_values.empty()) {
        std::string marks;
        bool empty_chosen = false;
        for (auto& y : year_values) {
            if (y.empty()) {
                empty_chosen = true;
                continue;
            }
            marks += marks.empty() ? "?" : ", ?";
            args.emplace_back(y);
        }
        std::string cond;
        if (!marks.empty()) cond = "year IN (" + marks + ")";
        if (empty_chosen) {
            if (!cond.empty()) cond += " OR ";
            // The empty choice stands for every year that is missing, not four digits, or 0000. It
            // binds nothing: years ["1999", ""] give one placeholder and one value.
            cond += "COALESCE(year, '') NOT GLOB '[0-9][0-9][0-9][0-9]' OR year = '0000'";
        }
        // The brackets keep the OR inside this filter; without them it would escape the AND chain
        // and let unwanted tracks through.
        extras.push_back("(" + cond + ")");
    }
    if (extras.empty()) return sc;

    std::string joined;
    for (const auto& e : extras) joined += " AND " + e;
    Condition track{"(" + sc.track.sql + ")" + joined, sc.track.args};
    track.args.insert(track.args.end(), args.begin(), args.end());
    // Correlated, so the album_key index answers it album by album.
    Condition album{"(" + sc.album.sql +
                        ") AND EXISTS (SELECT 1 FROM tracks WHERE album_key = albums.key AND " +
                        track.sql + ")",
                    sc.album.args};
    // The track condition is repeated inside the album one, so its values follow the album's own.
    // Scope "codec:X" with genre "rock" binds X, X, rock. Sharing one EXISTS also means a single
    // track must meet the scope and all filters together.
    album.args.insert(album.args.end(), track.args.begin(), track.args.end());
    return {album, track};
}

}  // namespace elvoria::library
