/*
 * Finds a screenshot of the demo, intro or game a tune was used in: SID tunes through CSDb, other
 * kinds through Demozoo. find cleans the title, lets c64 or amiga search for a picture address and
 * then downloads it. The parsing functions work on text or JSON already fetched, while page and
 * api do the paced requests. Title and author matches go through normalise_name and same_person,
 * so spelling differences in case and punctuation do not matter. An empty result means nothing
 * suitable was found; connection trouble travels up as an exception.
 */
#include "elvoria/covers/demo_source.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

#include <pugixml.hpp>

#include "elvoria/util/http_client.hpp"
#include "elvoria/util/json_parse.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::covers {

namespace {

// Both lists are matched as parts of a type name, in lower case, by good_type.
const std::array<const char*, 7> GOOD_TYPES{"demo",    "intro",      "crack", "game",
                                            "trackmo", "invitation", "dentro"};
const std::array<const char*, 7> BAD_TYPES{"music", "diskmag", "graphics",  "tool",
                                           "chart", "pack",    "collection"};

// These tests cover ASCII only and do not depend on the locale. Bytes of a multi-byte UTF-8
// character fail all three.
bool space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool digit(char c) {
    return c >= '0' && c <= '9';
}
bool alnum_lower(char c) {
    return digit(c) || (c >= 'a' && c <= 'z');
}

// Only the text is lowered, so the suffix has to be given in lower case.
bool ends_with_nocase(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           util::lower_ascii(s.substr(s.size() - suffix.size())) == suffix;
}

// "(2/7)", "(sub 3 / 12)", "(Song 1/2)" at the very end, with the blanks before it.
std::string strip_counter(const std::string& s) {
    if (s.empty() || s.back() != ')') return s;
    size_t open = s.rfind('(');
    if (open == std::string::npos) return s;
    // The last character is ')', so it lies after the '(' found and the length cannot go below
    // zero.
    std::string inner = util::lower_ascii(s.substr(open + 1, s.size() - open - 2));
    size_t i = 0;
    // "subtune" is tried before "sub", or the shorter word would match and leave "tune" where a
    // number is expected.
    for (const char* word : {"subtune", "song", "sub"}) {
        std::string w = word;
        if (inner.compare(0, w.size(), w) == 0) {
            i = w.size();
            break;
        }
    }
    auto skip_spaces = [&] {
        while (i < inner.size() && space(inner[i])) ++i;
    };
    auto number = [&] {
        size_t start = i;
        while (i < inner.size() && digit(inner[i])) ++i;
        return i > start;
    };
    skip_spaces();
    if (!number()) return s;
    skip_spaces();
    if (i >= inner.size() || inner[i] != '/') return s;
    ++i;
    skip_spaces();
    if (!number()) return s;
    skip_spaces();
    // Anything left over means this is no counter and the title stays whole. "Tune (sub 3 / 12)"
    // becomes "Tune", while "Tune (1999)" has no slash and was returned earlier.
    if (i != inner.size()) return s;
    size_t cut = open;
    while (cut > 0 && space(s[cut - 1])) --cut;
    return s.substr(0, cut);
}

void append_utf8(std::string& out, unsigned long cp) {
    // Zero, surrogates and values past the Unicode range have no valid character here, so the
    // replacement character is written instead.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // For example 233 gives C3 A9: 233 >> 6 is 3, and the low six bits are 0x29.
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes in a single pass, so "&amp;lt;" yields "&lt;" and is not decoded further. Whatever is
// not recognised is copied as it stands.
std::string html_decode(const std::string& s) {
    static const std::pair<const char*, const char*> NAMED[] = {
        {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", " "}};
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            out += s[i];
            continue;
        }
        size_t semi = s.find(';', i + 1);
        // A semicolon this far away does not belong to the '&', which is then an ordinary
        // character.
        if (semi == std::string::npos || semi - i > 12) {
            out += s[i];
            continue;
        }
        std::string ref = s.substr(i + 1, semi - i - 1);
        bool done = false;
        if (ref.size() > 1 && ref[0] == '#') {
            bool hex = ref[1] == 'x' || ref[1] == 'X';
            std::string digits = ref.substr(hex ? 2 : 1);
            // Eight digits at most keep stoul in range: the largest hexadecimal value, FFFFFFFF,
            // still fits an unsigned long of 32 bits.
            if (!digits.empty() && digits.size() <= 8 &&
                std::all_of(digits.begin(), digits.end(), [&](char c) {
                    return hex ? std::isxdigit(static_cast<unsigned char>(c)) : digit(c);
                })) {
                append_utf8(out, std::stoul(digits, nullptr, hex ? 16 : 10));
                done = true;
            }
        } else {
            for (const auto& [name, text] : NAMED)
                if (ref == name) {
                    out += text;
                    done = true;
                }
        }
        if (done)
            i = semi;
        else
            out += s[i];
    }
    return out;
}

// Splits a name at everything but a-z and 0-9. The added blank ends the last word, which would
// otherwise be lost.
std::vector<std::string> words_of(const std::string& name) {
    std::string folded = util::casefold(html_decode(name));
    std::vector<std::string> words;
    std::string cur;
    for (char c : folded + " ") {
        if (alnum_lower(c)) {
            cur += c;
        } else {
            // Words of one or two characters are dropped: same_person accepts a single shared
            // word, and something like "dj" would match far too many names.
            if (cur.size() > 2) words.push_back(cur);
            cur.clear();
        }
    }
    return words;
}

// The value of the query parameter `id` of a link to a CSDb /sid/ page.
std::optional<std::string> sid_link_id(const std::string& href) {
    size_t p = href.find("/sid/");
    if (p == std::string::npos) return std::nullopt;
    size_t q = href.find('?', p);
    if (q == std::string::npos) return std::nullopt;
    std::string query = href.substr(q + 1);
    // In "a=1&amp;id=1234" the split leaves "amp;id=1234"; cutting after the semicolon gives the
    // parameter itself, and "1234" is returned.
    for (const auto& part : util::split(query, '&')) {
        std::string param = part;
        size_t amp = param.find(";");
        if (amp != std::string::npos) param = param.substr(amp + 1);  // &amp; written out
        if (param.rfind("id=", 0) == 0) {
            std::string digits = param.substr(3);
            if (!digits.empty() && digits.size() <= 12 &&
                std::all_of(digits.begin(), digits.end(), digit))
                return digits;
        }
    }
    return std::nullopt;
}

std::string csdb_site() {
    return service_base("ELVORIA_CSDB_URL", "https://csdb.dk");
}

}  // namespace

// Turns a module or file title into a search phrase by removing a format prefix, an extension and
// a subtune counter, in that order. "mod.space_tune (2/7)" becomes "space_tune (2/7)", then
// "space_tune", then "space tune". The result can be empty.
std::string clean_title(const std::string& title) {
    std::string s = util::trim(title);
    static const char* PREFIXES[] = {"mod",  "med", "xm", "s3m", "it",  "fc",   "sid",
                                     "tfmx", "okt", "dw", "bp",  "jam", "cust", "sng"};
    std::string lower = util::lower_ascii(s);
    // Amiga modules often carry the format in front of the name. One prefix at most is removed, so
    // "mod.med.tune" keeps "med.tune".
    for (const char* p : PREFIXES) {
        std::string prefix = std::string(p) + ".";
        if (lower.compare(0, prefix.size(), prefix) == 0) {
            s = s.substr(prefix.size());
            break;
        }
    }
    {
        std::string l = util::lower_ascii(s);
        bool cut = false;
        for (const char* e : {"mod", "med", "xm", "s3m", "it", "sid", "tfmx"}) {
            if (ends_with_nocase(s, std::string(".") + e)) {
                s = s.substr(0, s.size() - std::string(e).size() - 1);
                cut = true;
                break;
            }
        }
        if (!cut) {
            // Handles ".fc" with or without a version number: in "tune.fc14" the two digits are
            // skipped, ".fc" is found before them and "tune" remains.
            size_t end = l.size();
            while (end > 0 && digit(l[end - 1])) --end;
            if (end >= 3 && l.compare(end - 3, 3, ".fc") == 0) s = s.substr(0, end - 3);
        }
    }
    s = strip_counter(s);
    std::string out;
    for (char c : s) {
        // Underscores count as blanks, and a run of blanks shrinks to one.
        if (c == '_') c = ' ';
        if (space(c)) {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
    return util::trim(out);
}

// Keeps only a-z and 0-9 after casefolding, so "Night-Owl!" and "night owl" compare equal. A name
// without such characters becomes empty.
std::string normalise_name(const std::string& name) {
    std::string folded = util::casefold(html_decode(name));
    std::string out;
    for (char c : folded)
        if (alnum_lower(c)) out += c;
    return out;
}

// Deliberately loose, since sites add groups or real names to a handle. Equal names, one name
// inside the other, or one shared word of three or more characters will do.
bool same_person(const std::string& a, const std::string& b) {
    std::string na = normalise_name(a), nb = normalise_name(b);
    // An empty string is found in every other one, so without this test a nameless artist would
    // match everybody.
    if (na.empty() || nb.empty()) return false;
    if (na == nb || na.find(nb) != std::string::npos || nb.find(na) != std::string::npos)
        return true;
    // "Night Owl" and "Owl of Night" do not contain each other once normalised, but they share the
    // word "night".
    auto wa = words_of(a);
    std::set<std::string> wb;
    for (auto& w : words_of(b)) wb.insert(w);
    return std::any_of(wa.begin(), wa.end(), [&](const std::string& w) { return wb.count(w) > 0; });
}

// Needs one good word and no bad one: "Crack Intro" passes, "Intro Collection" fails because of
// its second word.
bool good_type(const std::string& type) {
    std::string t = util::casefold(type);
    auto has = [&](const char* w) { return t.find(w) != std::string::npos; };
    return std::any_of(GOOD_TYPES.begin(), GOOD_TYPES.end(), has) &&
           std::none_of(BAD_TYPES.begin(), BAD_TYPES.end(), has);
}

// Reads the search page as plain text. Each row starts with a link to a .sid file on the HVSC
// host, followed by a link to the tune's page and "by" with the author. Rows lacking any of these
// are left out.
std::vector<SidRow> parse_sid_rows(const std::string& html) {
    std::vector<SidRow> rows;
    // Searches run on the lowered copy and results are cut from the original, so the same
    // positions must hold in both.
    std::string lower = util::lower_ascii(html);
    const std::string HREF = "href=\"";
    struct Link {
        size_t start, value, end;  // of href, of its value, after the closing quote
        std::string target;
    };
    auto next_link = [&](size_t from) -> std::optional<Link> {
        size_t p = lower.find(HREF, from);
        if (p == std::string::npos) return std::nullopt;
        size_t v = p + HREF.size();
        size_t q = lower.find('"', v);
        if (q == std::string::npos) return std::nullopt;
        return Link{p, v, q + 1, html.substr(v, q - v)};
    };
    auto hvsc_path = [&](const std::string& target) -> std::optional<std::string> {
        std::string t = util::lower_ascii(target);
        for (const char* scheme : {"https://", "http://"}) {
            std::string prefix = std::string(scheme) + HVSC_HOST + "/";
            // The length test leaves room for the four characters compared at the end. The
            // returned path keeps its leading slash, which c64 relies on.
            if (t.compare(0, prefix.size(), prefix) == 0 && t.size() > prefix.size() + 3 &&
                t.compare(t.size() - 4, 4, ".sid") == 0)
                return target.substr(prefix.size() - 1);
        }
        return std::nullopt;
    };

    size_t pos = 0;
    while (rows.size() < SEARCH_ROWS) {
        auto link = next_link(pos);
        if (!link) break;
        pos = link->end;
        auto path = hvsc_path(link->target);
        if (!path) continue;
        // The nearest following SID page link with a name and "by" author wins.
        size_t from = link->end;
        // Each continue moves on to the next link, since from has already advanced; reaching
        // another .sid file link ends the search for this row.
        while (true) {
            auto sid = next_link(from);
            if (!sid) break;
            from = sid->end;
            if (hvsc_path(sid->target)) break;  // the next row begins
            auto id = sid_link_id(sid->target);
            if (!id) continue;
            // The first '>' closes the opening tag and the name runs from there to "</a".
            size_t gt = lower.find('>', sid->end);
            size_t close = gt == std::string::npos ? gt : lower.find("</a", gt);
            if (close == std::string::npos) continue;
            size_t after = lower.find('>', close);
            if (after == std::string::npos) continue;
            size_t i = after + 1;
            size_t ws = i;
            while (i < lower.size() && space(lower[i])) ++i;
            // Blanks are required on both sides of "by", so a word that merely begins with these
            // letters is not taken for it.
            if (i == ws || lower.compare(i, 2, "by") != 0) continue;
            i += 2;
            ws = i;
            while (i < lower.size() && space(lower[i])) ++i;
            if (i == ws) continue;
            size_t lt = lower.find('<', i);
            if (lt == std::string::npos) lt = lower.size();
            std::string author = util::trim(html.substr(i, lt - i));
            if (author.empty()) continue;
            rows.push_back({*path, *id, util::trim(html.substr(gt + 1, close - gt - 1)), author});
            // The outer search goes on after the author. If no page link fitted, pos still stands
            // just after the file link, so the next row is not skipped.
            pos = lt;
            break;
        }
    }
    return rows;
}

// Picks one picture among the releases that used the tune. pugixml returns empty nodes and texts
// for missing elements, so the chained lookups below need no checks of their own.
std::optional<std::string> pick_csdb_screenshot(const std::string& xml, const std::string& site) {
    pugi::xml_document doc;
    if (!doc.load_buffer(xml.data(), xml.size())) return std::nullopt;
    pugi::xml_node sid = doc.document_element().child("SID");
    if (!sid) return std::nullopt;
    std::string sid_name = normalise_name(sid.child("Name").text().as_string());
    std::string prefix = site + "/";
    struct Candidate {
        bool other_name;
        long long year;
        std::string shot;
        // Releases named like the tune come first, then the earliest year; the address settles
        // ties so that the choice does not depend on the order in the record. A release of the
        // same name from 1991 beats another name from 1988.
        bool operator<(const Candidate& o) const {
            return std::tie(other_name, year, shot) < std::tie(o.other_name, o.year, o.shot);
        }
    };
    std::optional<Candidate> best;
    for (pugi::xml_node rel : sid.child("UsedIn").children("Release")) {
        std::string shot = util::trim(rel.child("ScreenShot").text().as_string());
        // The picture has to lie under the site's own address, and the slash in the prefix keeps a
        // longer host name with the same beginning from matching.
        if (shot.size() <= prefix.size() || shot.compare(0, prefix.size(), prefix) != 0) continue;
        if (!good_type(rel.child("Type").text().as_string())) continue;
        // Without a readable year a release sorts after the dated ones. The length limit below
        // keeps stoll in range.
        long long year = 9999;
        std::string y = util::trim(rel.child("ReleaseYear").text().as_string());
        if (!y.empty() && y.size() < 10 && std::all_of(y.begin(), y.end(), digit))
            year = std::stoll(y);
        Candidate c{normalise_name(rel.child("Name").text().as_string()) != sid_name, year, shot};
        if (!best || c < *best) best = c;
    }
    if (!best) return std::nullopt;
    return best->shot;
}

// Collects up to three different production numbers, in page order, from the part of the page
// after "Featured in".
std::vector<std::string> featured_productions(const std::string& html) {
    std::vector<std::string> out;
    size_t start = html.find("Featured in");
    if (start == std::string::npos) return out;
    // The panel ends at the next panel title, or at the end of the page if there is none.
    size_t end =
        start + 20 < html.size() ? html.find("panel__title", start + 20) : std::string::npos;
    std::string panel =
        html.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::string LINK = "href=\"/productions/";
    size_t p = 0;
    while (out.size() < 3 && (p = panel.find(LINK, p)) != std::string::npos) {
        p += LINK.size();
        size_t d = p;
        while (d < panel.size() && digit(panel[d])) ++d;
        // The digits must be followed by a slash and the closing quote, so a link to a page below
        // a production does not count.
        if (d > p && d - p <= 12 && panel.compare(d, 2, "/\"") == 0) {
            std::string n = panel.substr(p, d - p);
            if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
        }
    }
    return out;
}

// Gives the first usable screenshot of a record that is a production and has at least one good
// type. Each level is checked for its shape first, so an unexpected record gives an empty result.
std::optional<std::string> production_screenshot(const Json& record, const std::string& media) {
    if (!record.is_object() || record.value("supertype", Json()) != "production")
        return std::nullopt;
    auto types = record.find("types");
    if (types == record.end() || !types->is_array()) return std::nullopt;
    bool typed = std::any_of(types->begin(), types->end(), [](const Json& t) {
        return t.is_object() && t.contains("name") && t["name"].is_string() &&
               good_type(t["name"].get<std::string>());
    });
    if (!typed) return std::nullopt;
    auto shots = record.find("screenshots");
    if (shots == record.end() || !shots->is_array()) return std::nullopt;
    std::string prefix = media + "/";
    for (const auto& s : *shots) {
        if (!s.is_object()) continue;
        std::string addr;
        // The original is considered only when the standard address is absent or empty, not when
        // that address lies on another host.
        for (const char* key : {"standard_url", "original_url"}) {
            auto v = s.find(key);
            if (v != s.end() && v->is_string() && !v->get<std::string>().empty()) {
                addr = v->get<std::string>();
                break;
            }
        }
        if (addr.size() > prefix.size() && addr.compare(0, prefix.size(), prefix) == 0) return addr;
    }
    return std::nullopt;
}

DemoSource::DemoSource()
    : csdb_(csdb_site()),
      demozoo_(service_base("ELVORIA_DEMOZOO_URL", "https://demozoo.org")),
      demozoo_media_(service_base("ELVORIA_DEMOZOO_MEDIA_URL", "https://media.demozoo.org")) {}

// Waits before each request so that the sites are not asked too quickly; api passes through here
// too. The text is made valid UTF-8 before any parser sees it.
std::string DemoSource::page(const std::string& url, const std::string& accept) {
    paced_wait(DEMO_INTERVAL);
    return util::to_valid_utf8(download(url, accept));
}

Json DemoSource::api(const std::string& url) {
    return util::parse_json_limited(page(url, "application/json"));
}

// An empty result is recorded by the caller as a miss, so it must mean that the search was
// completed. Errors from the searches are therefore left to pass through.
std::optional<std::string> DemoSource::find(const Json& track) {
    auto text = [&](const char* key) {
        auto it = track.find(key);
        return it != track.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string title = clean_title(text("title"));
    std::string valid = util::to_valid_utf8(title);
    if (util::cut_chars(valid, 1) == valid) return std::nullopt;  // fewer than 2 characters
    auto shot = text("kind") == "sid" ? c64(title, track) : amiga(title, track);
    if (!shot) return std::nullopt;
    paced_wait(DEMO_INTERVAL);
    try {
        return download(*shot, "image/*");
    } catch (const util::HttpError&) {
        // The picture is known to exist by now, so a failed download must not look like a miss.
        // The separate exception lets the caller try again later.
        throw ImageUnavailable();
    } catch (const util::NetworkError&) {
        throw ImageUnavailable();
    }
}

// Searches CSDb by title, picks one row and asks for the record of that tune, which names the
// releases using it.
std::optional<std::string> DemoSource::c64(const std::string& title, const Json& track) {
    std::string url =
        csdb_ + "/search/?" + util::form_encode({{"seinsel", "sids"}, {"search", title}});
    auto rows = parse_sid_rows(page(url, "text/html"));
    if (rows.empty()) return std::nullopt;

    std::string path = track.value("path", std::string());
    std::replace(path.begin(), path.end(), '\\', '/');
    std::string folded_path = util::casefold(path);
    std::string file_name = folded_path.substr(
        folded_path.rfind('/') == std::string::npos ? 0 : folded_path.rfind('/') + 1);
    std::string artist = track.value("artist", std::string());
    std::string clean = normalise_name(title);

    std::vector<const SidRow*> chosen;
    // Each call does nothing once an earlier one has matched, so the order of the calls below runs
    // from the strictest rule to the loosest.
    auto pick = [&](auto pred) {
        if (!chosen.empty()) return;
        for (const auto& r : rows)
            if (pred(r)) chosen.push_back(&r);
    };
    // The collection's path has to be the end of the local one: "/music/c64/musicians/x/tune.sid"
    // ends with "/musicians/x/tune.sid". The leading slash makes the match start at a folder
    // boundary.
    pick([&](const SidRow& r) {
        std::string p = util::casefold(r.hvsc_path);
        return folded_path.size() >= p.size() &&
               folded_path.compare(folded_path.size() - p.size(), p.size(), p) == 0;
    });
    // Covers files moved out of the collection's folders: the name alone is too common, so the
    // author must fit too.
    pick([&](const SidRow& r) {
        std::string p = util::casefold(r.hvsc_path);
        std::string name = p.substr(p.rfind('/') + 1);
        return name == file_name && same_person(r.author, artist);
    });
    pick([&](const SidRow& r) {
        return same_person(r.author, artist) && normalise_name(r.name) == clean;
    });
    // A single search result is accepted even if neither path nor author fits.
    if (chosen.empty() && rows.size() == 1) chosen.push_back(&rows[0]);
    if (chosen.empty()) return std::nullopt;

    std::string record =
        csdb_ + "/webservice/?" +
        util::form_encode({{"type", "sid"}, {"id", chosen[0]->id}, {"depth", "2"}});
    return pick_csdb_screenshot(page(record, "application/xml"), csdb_);
}

std::optional<std::string> DemoSource::production(const std::string& number) {
    return production_screenshot(api(demozoo_ + "/api/v1/productions/" + number + "/"),
                                 demozoo_media_);
}

// Goes from the tune to the productions that feature it, and only then searches productions by
// title. At most 11 paced requests are made: one search, two tunes with a page and three
// productions each, a second search and one last production.
std::optional<std::string> DemoSource::amiga(const std::string& title, const Json& track) {
    std::string artist = track.value("artist", std::string());
    // An answer of an unexpected shape counts as an empty list, so the loops below simply find
    // nothing.
    auto results_of = [](const Json& answer) {
        Json r = answer.is_object() ? answer.value("results", Json::array()) : Json::array();
        return r.is_array() ? r : Json::array();
    };
    auto names_of = [](const Json& entry, const char* key) {
        std::vector<std::string> names;
        auto list = entry.is_object() ? entry.find(key) : entry.end();
        if (entry.is_object() && list != entry.end() && list->is_array())
            for (const auto& n : *list)
                if (n.is_object() && n.contains("name") && n["name"].is_string())
                    names.push_back(n["name"].get<std::string>());
        return names;
    };

    Json music = results_of(api(demozoo_ + "/api/v1/productions/?" +
                                util::form_encode({{"title", title}, {"supertype", "music"}})));
    std::vector<Json> known;
    for (const auto& e : music) {
        auto nicks = names_of(e, "author_nicks");
        if (std::any_of(nicks.begin(), nicks.end(),
                        [&](const std::string& n) { return same_person(n, artist); }))
            known.push_back(e);
    }
    // If no author fits, a lone result is still followed; several are not, as nothing tells them
    // apart.
    if (known.empty() && music.size() == 1) known.push_back(music[0]);
    // Limits the number of further requests, since each tune can cost four.
    if (known.size() > 2) known.resize(2);
    for (const auto& e : known) {
        auto id = e.find("id");
        if (id == e.end() || !id->is_number_integer()) continue;
        std::string html =
            page(demozoo_ + "/music/" + std::to_string(id->get<long long>()) + "/", "text/html");
        // The first production with a usable screenshot ends the search.
        for (const auto& n : featured_productions(html))
            if (auto shot = production(n)) return shot;
    }

    Json prods =
        results_of(api(demozoo_ + "/api/v1/productions/?" +
                       util::form_encode({{"title", title}, {"supertype", "production"}})));
    std::vector<Json> kept;
    for (const auto& e : prods) {
        auto platforms = names_of(e, "platforms");
        auto types = names_of(e, "types");
        // Part of the name is enough, because platform names can carry a chipset, as in "Amiga
        // AGA".
        bool amiga = std::any_of(platforms.begin(), platforms.end(), [](const std::string& p) {
            return util::lower_ascii(p).find("amiga") != std::string::npos;
        });
        if (amiga && std::any_of(types.begin(), types.end(), good_type)) kept.push_back(e);
    }
    // The artist is not compared on this path, so a title is trusted only if exactly one
    // production remains.
    if (kept.size() != 1) return std::nullopt;
    auto id = kept[0].find("id");
    if (id == kept[0].end() || !id->is_number_integer()) return std::nullopt;
    return production(std::to_string(id->get<long long>()));
}

}  // namespace elvoria::covers
