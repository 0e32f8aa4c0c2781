// Every French text the program or the page translates has an English text of its own:
// the sources are read for the texts handed to the translators, and each is looked up in
// the table that will translate it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "elvoria/core/i18n.hpp"

namespace fs = std::filesystem;

namespace {

// Set when the tests are built, so they read the source tree they were compiled from.
const fs::path SOURCES = ELVORIA_SOURCE_DIR;

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A `text` token holds the literal's content without its quotes, so scans can compare it with a
// table key directly. `line` serves the failure messages.
struct Token {
    enum Kind { word, text, punct } kind;
    std::string value;
    int line;
};

// Enough of C++ and of JavaScript to find calls and their literal arguments: comments
// dropped, strings unescaped, a JavaScript regular expression skipped whole.
std::vector<Token> tokens(const std::string& src, bool javascript) {
    std::vector<Token> out;
    int line = 1;
    std::size_t i = 0;
    // In JavaScript a slash either divides or opens a regular expression, and the token before it
    // tells which. After a name, a number, a string, ")" or "]" it divides, as in "a / b"; after
    // other punctuation, "return" or "typeof" it opens an expression.
    auto regex_may_start = [&] {
        if (out.empty()) return true;
        const Token& last = out.back();
        if (last.kind == Token::punct) return last.value != ")" && last.value != "]";
        return last.kind == Token::word && (last.value == "return" || last.value == "typeof");
    };
    while (i < src.size()) {
        char c = src[i];
        if (c == '\n') {
            ++line;
            ++i;
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (src.compare(i, 2, "//") == 0) {
            while (i < src.size() && src[i] != '\n') ++i;
        } else if (src.compare(i, 2, "/*") == 0) {
            std::size_t end = src.find("*/", i + 2);
            // A comment that is not closed runs to the end of the source.
            end = end == std::string::npos ? src.size() : end + 2;
            // Newlines inside the comment are counted, or the tokens after it would report too low
            // a line.
            for (std::size_t k = i; k < end; ++k) line += src[k] == '\n';
            i = end;
        } else if (c == '"' || (c == '\'' && javascript) || (c == '`' && javascript)) {
            // The line of the opening quote is kept, because a template can run over several
            // lines.
            const int at = line;
            std::string value;
            bool templated = false;
            ++i;
            while (i < src.size() && src[i] != c) {
                if (src[i] == '\\' && i + 1 < src.size()) {
                    // "\n" and "\t" become the real characters; other escapes lose their
                    // backslash, so an escaped quote joins the text instead of ending it.
                    char e = src[i + 1];
                    value += e == 'n' ? '\n' : e == 't' ? '\t' : e;
                    i += 2;
                    continue;
                }
                if (c == '`' && src.compare(i, 2, "${") == 0) templated = true;
                line += src[i] == '\n';
                value += src[i++];
            }
            ++i;
            // A template with substitutions is no key.
            out.push_back({templated ? Token::punct : Token::text, templated ? "`" : value, at});
        } else if (c == '\'') {  // a C++ character literal
            std::size_t end = src.find('\'', i + 1 + (src[i + 1] == '\\' ? 1 : 0));
            i = end == std::string::npos ? src.size() : end + 1;
        } else if (!javascript && src.compare(i, 2, "R\"") == 0) {  // a raw string
            // Raw strings close with their own delimiter: R"x(...)x" ends at )x" and a plain one
            // at )". The content is copied as it stands, since backslashes mean nothing there.
            std::size_t open = src.find('(', i);
            const std::string close = ")" + src.substr(i + 2, open - i - 2) + "\"";
            std::size_t end = src.find(close, open);
            end = end == std::string::npos ? src.size() : end + close.size();
            for (std::size_t k = i; k < end; ++k) line += src[k] == '\n';
            out.push_back({Token::text, src.substr(open + 1, end - close.size() - open - 1), line});
            i = end;
        } else if (c == '/' && javascript && regex_may_start()) {
            // Inside brackets a slash does not end the expression: in /[/]/ the middle one is an
            // ordinary character. The expression has to be skipped as a unit, since a quote in it
            // would otherwise open a string and throw off the tokens that follow.
            bool in_class = false;
            ++i;
            while (i < src.size() && src[i] != '\n' && (in_class || src[i] != '/')) {
                if (src[i] == '\\')
                    ++i;
                else if (src[i] == '[')
                    in_class = true;
                else if (src[i] == ']')
                    in_class = false;
                // After a backslash this is the second step forward, which passes over the escaped
                // character.
                ++i;
            }
            ++i;
            while (i < src.size() && std::isalpha(static_cast<unsigned char>(src[i]))) ++i;
            out.push_back({Token::punct, "/re/", line});
        } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$') {
            // Numbers become words as well. Accented letters outside strings are not gathered
            // here; their bytes fall through to the last branch.
            std::size_t start = i;
            while (i < src.size() && (std::isalnum(static_cast<unsigned char>(src[i])) ||
                                      src[i] == '_' || src[i] == '$'))
                ++i;
            out.push_back({Token::word, src.substr(start, i - start), line});
        } else if (src.compare(i, 2, "::") == 0 || src.compare(i, 2, "->") == 0) {
            // Kept in one piece because member_call() and the C++ scans compare against "->" and
            // "::" whole.
            out.push_back({Token::punct, src.substr(i, 2), line});
            i += 2;
        } else {
            // Other operators are split into single characters, so "===" becomes three "=" tokens.
            // scan_page() depends on this when it looks for a comparison beside a literal.
            out.push_back({Token::punct, std::string(1, c), line});
            ++i;
        }
    }
    return out;
}

struct Found {
    std::string text;
    std::string where;
};

// Tells x.tr( and x->tr( apart from the translator itself. A qualified i18n::tr( is not a member
// call here, since "::" is not in the test.
bool member_call(const std::vector<Token>& t, std::size_t i) {
    return i > 0 && t[i - 1].kind == Token::punct &&
           (t[i - 1].value == "." || t[i - 1].value == "->");
}

// The texts of one C++ file handed to tr(), directly or marked where they are kept for
// a later tr(); and the calls whose text the scan cannot see.
void scan_cpp(const fs::path& file, std::vector<Found>& texts, std::vector<Found>& blind,
              const std::set<std::string>& marked_names) {
    const auto t = tokens(read_all(file), false);
    const std::string name = fs::relative(file, SOURCES).string();
    // Set once the file has marked a text with i18n::french(). Calls with no literal are held in
    // `unseen` until the end, as the mark may come after them.
    bool marks = false;
    std::vector<Found> unseen;
    for (std::size_t i = 0; i + 2 < t.size(); ++i) {
        if (t[i].kind != Token::word || t[i + 1].value != "(" || member_call(t, i)) continue;
        const bool marker =
            t[i].value == "french" && i >= 2 && t[i - 1].value == "::" && t[i - 2].value == "i18n";
        if (t[i].value != "tr" && !marker) continue;
        if (t[i].value == "tr" && i > 0 && t[i - 1].kind == Token::word) continue;  // a declaration
        marks = marks || marker;
        // Neighbouring literals are joined as the compiler joins them: tr("a" "b") looks up "ab".
        // The join stops at the first token that is no literal, so values passed after a comma are
        // left out.
        std::string joined;
        std::size_t k = i + 2;
        while (k < t.size() && t[k].kind == Token::text) joined += t[k++].value;
        const std::string where = name + ":" + std::to_string(t[i].line);
        if (k > i + 2)
            texts.push_back({joined, where});
        else
            unseen.push_back({t[i + 2].value, where});
    }
    // In a file that marks texts, a call taking a variable is assumed to get one of those marked
    // texts, so none of its calls is reported.
    if (marks) return;
    // Elsewhere such a call passes if its argument starts with a constant that marked_constants()
    // found in some file; otherwise it is reported as blind.
    for (const auto& u : unseen)
        if (!marked_names.count(u.text)) blind.push_back(u);
}

// Constants given a marked text (`NAME = i18n::french(...)`), wherever they are defined.
void marked_constants(const fs::path& file, std::set<std::string>& names) {
    // Looks for five tokens in a row: the name, "=", "i18n", "::" and "french". The name is stored
    // without its namespace or class, so a match counts for all the files.
    const auto t = tokens(read_all(file), false);
    for (std::size_t i = 0; i + 4 < t.size(); ++i)
        if (t[i].kind == Token::word && t[i + 1].value == "=" && t[i + 2].value == "i18n" &&
            t[i + 3].value == "::" && t[i + 4].value == "french")
            names.insert(t[i].value);
}

using Table = std::map<std::string, std::string>;

// `const EN = { "fr": "en", ... };` of one page script.
Table page_table(const std::vector<Token>& t) {
    Table table;
    for (std::size_t i = 0; i + 3 < t.size(); ++i) {
        if (!(t[i].value == "const" && t[i + 1].value == "EN" && t[i + 2].value == "=")) continue;
        // Starts just past the opening brace and stops at the first closing one. Braces inside a
        // key such as "Port {port}" do no harm, as they are part of a text token. If a key is
        // repeated, emplace() keeps the first.
        for (std::size_t k = i + 4; k + 2 < t.size() && t[k].value != "}"; ++k)
            if (t[k].kind == Token::text && t[k + 1].value == ":" && t[k + 2].kind == Token::text)
                table.emplace(t[k].value, t[k + 2].value);
    }
    return table;
}

// `own` points into a table that the caller holds, so that table must outlive the list of texts.
struct PageText {
    std::string text;
    std::string where;
    const Table* own;  // the script's own table, looked in first; may be null
};

// Every literal inside a call of the page's translators, ternaries included.
void scan_page(const fs::path& file, const std::vector<Token>& t, const Table* own,
               std::vector<PageText>& out) {
    const std::string name = fs::relative(file, SOURCES).string();
    for (std::size_t i = 0; i + 1 < t.size(); ++i) {
        const std::string& w = t[i].value;
        if (t[i].kind != Token::word || t[i + 1].value != "(" || member_call(t, i)) continue;
        if (w != "t" && w != "tx" && w != "tr" && w != "plural") continue;
        // Skips the definition of a translator, whose parameters are not texts.
        if (i > 0 && (t[i - 1].value == "function")) continue;
        // tx() and tr() look in the script's own table before the shared one; t() and plural() go
        // straight to the shared one.
        const bool local = w == "tx" || w == "tr";
        // Starting on the call's opening bracket, the depth goes to 1 at once and the scan ends
        // when it is back to 0, so literals in nested brackets are included. A translator called
        // inside another is visited again in its turn, so a text can be listed twice.
        int depth = 0;
        for (std::size_t k = i + 1; k < t.size(); ++k) {
            if (t[k].value == "(") ++depth;
            if (t[k].value == ")" && --depth == 0) break;
            // A value compared with is no text shown.
            const bool compared = t[k - 1].value == "=" ||
                                  (k + 1 < t.size() && t[k + 1].value == "=") ||
                                  (k + 1 < t.size() && t[k + 1].value == "!");
            if (t[k].kind == Token::text && !compared)
                out.push_back(
                    {t[k].value, name + ":" + std::to_string(t[k].line), local ? own : nullptr});
        }
    }
}

// Words spelled the same in both languages: a text made only of these, of numbers,
// symbols and names in capitals, may keep its French form in English.
bool language_neutral(const std::string& text) {
    // Written in lower case because end_word() lowers a word before looking it up.
    static const std::set<std::string> shared = {
        "album", "albums", "playlist", "playlists", "consoles", "menu", "pause", "volume", "genre",
        "format", "position", "audio", "mono", "commodore", "tracker", "patterns", "instruments",
        "samples", "replayer", "youtube", "loudness", "modules", "sonos", "elvoria", "openmpt123",
        "chromecast", "airplay", "bluos", "heos", "linkplay", "musiccast", "hz", "khz", "dlna",
        // A language is offered under its own name.
        "français", "english"};
    std::string word;
    bool neutral = true;
    // A word passes if it has no ASCII lower-case letter, has a digit or is in the shared list;
    // one other word makes the whole text non-neutral. "Volume {pct} %" is neutral: "Volume" is
    // shared and the placeholder is skipped.
    auto end_word = [&] {
        if (word.empty()) return;
        bool capitals = true, digits = false;
        std::string lower;
        for (char c : word) {
            capitals = capitals && !std::islower(static_cast<unsigned char>(c));
            digits = digits || std::isdigit(static_cast<unsigned char>(c));
            lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (!capitals && !digits && !shared.count(lower)) neutral = false;
        word.clear();
    };
    bool in_name = false;
    for (unsigned char c : text) {
        if (c == '{') in_name = true;
        // Bytes from 0x80 up belong to the word, so the UTF-8 letters of "Réglage" do not cut it
        // in two. A symbol such as "◀" also forms a word, and passes because it has no lower-case
        // letter.
        if (!in_name && (std::isalnum(c) || c >= 0x80)) {
            word += static_cast<char>(c);
        } else {
            end_word();
        }
        if (c == '}') in_name = false;
    }
    // The last word may have no separator after it, so it is judged here.
    end_word();
    return neutral;
}

// Letters only French uses, in lower or upper case.
bool has_french_letters(const std::string& text) {
    // Both cases are listed because the search compares UTF-8 bytes and does no case folding.
    for (const char* letter : {"é", "è", "ê", "à", "ç", "ù", "û", "ô", "î", "ï", "ë",
                               "â", "œ", "É", "È", "À", "Ç", "Ê", "Ô", "«", "»"})
        if (text.find(letter) != std::string::npos) return true;
    return false;
}

// A phrase with a French little word in it ("de", "les", "pour"...).
bool french_phrase(const std::string& text) {
    static const std::set<std::string> little = {
        "de",   "des",  "du",    "la",   "le",   "les", "un",  "une",   "et",
        "en",   "pour", "sur",   "dans", "pas",  "au",  "aux", "ce",    "cette",
        "ces",  "est",  "sont",  "avec", "sans", "par", "ou",  "plus",  "tous",
        "tout", "vos",  "votre", "sa",   "son",  "ses", "ne",  "quand", "puis"};
    // A lone "plus" or "son" may be a key or an identifier rather than a text shown, so for a
    // single word just the French letters count.
    if (text.find(' ') == std::string::npos) return has_french_letters(text);
    std::string word;
    // The added space closes the last word, which would otherwise go untested. Apostrophes
    // separate words too, so "d'un" gives "d" and "un", and the second is in the list.
    for (char c : text + " ") {
        if (std::isalpha(static_cast<unsigned char>(c))) {
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else {
            if (little.count(word)) return true;
            word.clear();
        }
    }
    return has_french_letters(text);
}

std::vector<fs::path> files_under(const fs::path& root, std::set<std::string> extensions) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file() && extensions.count(e.path().extension().string()))
            out.push_back(e.path());
    // Directory order is unspecified; sorting gives failures the same order on each run.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(MessageTables, EveryTextTheProgramTranslatesHasItsEnglish) {
    std::vector<Found> texts, blind;
    const auto files = files_under(SOURCES / "elvoria", {".cpp", ".hpp"});
    std::set<std::string> marked_names;
    // A full pass before any scan, because a constant marked in one file may be handed to tr() in
    // another.
    for (const auto& file : files) marked_constants(file, marked_names);
    for (const auto& file : files) {
        if (file.parent_path().filename() == "core" && file.stem() == "i18n") continue;
        scan_cpp(file, texts, blind, marked_names);
    }
    // The scan sees the program's texts at all: a few it must find.
    std::set<std::string> seen;
    for (const auto& f : texts) seen.insert(f.text);
    for (const char* known : {"Réglage inconnu", "Enceinte {name} injoignable : {msg}",
                              "Impossible d'ouvrir une fenêtre : module graphique illisible "
                              "({path}) : {reason}"})
        EXPECT_TRUE(seen.count(known)) << known;

    std::map<std::string, std::string> english;
    for (const auto& [fr, en] : elvoria::i18n::EN()) english.emplace(fr, en);
    for (const auto& f : texts) {
        auto it = english.find(f.text);
        if (it == english.end()) {
            ADD_FAILURE() << f.where << ": no English for \"" << f.text << "\"";
            continue;
        }
        // An entry whose English equals its French is accepted when its words are the same in both
        // languages, as with "Volume"; otherwise it was probably copied and left untranslated.
        if (it->second == f.text && !language_neutral(f.text))
            ADD_FAILURE() << f.where << ": English left French: \"" << f.text << "\"";
    }
    for (const auto& f : blind)
        ADD_FAILURE() << f.where << ": tr(" << f.text
                      << ") takes a text kept elsewhere: mark it with i18n::french()";
}

// Covers the whole table, including entries the source scan does not meet. Accented letters betray
// French in the English column, and an identical pair must be language-neutral, which also catches
// French written without accents.
TEST(MessageTables, EnglishTextsAreEnglish) {
    for (const auto& [fr, en] : elvoria::i18n::EN()) {
        EXPECT_FALSE(has_french_letters(std::string(en))) << fr << " -> " << en;
        if (fr == en) {
            EXPECT_TRUE(language_neutral(std::string(fr))) << fr;
        }
    }
}

TEST(MessageTables, EveryTextThePageTranslatesHasItsEnglish) {
    const fs::path web = SOURCES / "elvoria" / "web";
    std::map<fs::path, std::vector<Token>> scripts;
    // A std::map keeps its elements in place, so the table pointers that scan_page() stores in the
    // texts stay valid for the rest of the test.
    std::map<fs::path, Table> tables;
    for (const auto& file : files_under(web, {".js"})) {
        scripts[file] = tokens(read_all(file), true);
        tables[file] = page_table(scripts[file]);
    }
    // If there were no such script, the lookup would insert an empty table, and the size check
    // below would stop the test.
    const Table& shared = tables[web / "i18n.js"];
    ASSERT_GT(shared.size(), 100u) << "the page's table was not read";

    std::vector<PageText> texts;
    for (const auto& [file, t] : scripts) scan_page(file, t, &tables[file], texts);
    // Finding too few texts means the scan has stopped recognising the calls; without this check
    // the loops below would pass with nothing to look at.
    ASSERT_GT(texts.size(), 100u) << "the page's texts were not read";
    // The page's own markup names texts too.
    const std::string html = read_all(web / "index.html");
    for (const char* attribute : {"data-i18n-label=\"", "data-i18n-placeholder=\""})
        for (auto at = html.find(attribute); at != std::string::npos;
             at = html.find(attribute, at + 1)) {
            // The attribute string ends with its opening quote, so the value begins right after it
            // and runs to the next quote.
            auto start = at + std::strlen(attribute);
            texts.push_back({html.substr(start, html.find('"', start) - start),
                             "elvoria/web/index.html", nullptr});
        }

    for (const auto& p : texts) {
        // Follows the page's own order: the script's table first where the call uses it, then the
        // shared one. Null means that neither has the text.
        const std::string* en = nullptr;
        if (p.own && p.own->count(p.text))
            en = &p.own->at(p.text);
        else if (shared.count(p.text))
            en = &shared.at(p.text);
        // A lone "à" counts as neutral, having no ASCII lower-case letter, which is why French
        // letters are tested as well before a text is let off.
        if (!en) {
            // Texts without a letter (separators, symbols) need none.
            if (!language_neutral(p.text) || has_french_letters(p.text))
                ADD_FAILURE() << p.where << ": no English for \"" << p.text << "\"";
            continue;
        }
        if (*en == p.text && !language_neutral(p.text))
            ADD_FAILURE() << p.where << ": English left French: \"" << p.text << "\"";
    }
    // A text shown through a helper of the page (a row, a switch, a button) is not in a
    // translator's call; a French word in it still needs its English.
    for (const auto& [file, t] : scripts) {
        // The script's own French keys. Here they count for all its literals, whichever function
        // receives them.
        std::set<std::string> keys;
        for (const auto& [fr, en] : tables[file]) keys.insert(fr);
        for (const auto& tok : t)
            if (tok.kind == Token::text && french_phrase(tok.value) &&
                !language_neutral(tok.value) && !keys.count(tok.value) && !shared.count(tok.value))
                ADD_FAILURE() << fs::relative(file, SOURCES).string() << ":" << tok.line
                              << ": no English for \"" << tok.value << "\"";
    }
    // The same two checks as for the program's table, made on each script's own table and on the
    // shared one, which is among them.
    for (const auto& [file, table] : tables)
        for (const auto& [fr, en] : table) {
            EXPECT_FALSE(has_french_letters(en)) << file.filename() << ": " << fr << " -> " << en;
            if (fr == en) {
                EXPECT_TRUE(language_neutral(fr)) << file.filename() << ": " << fr;
            }
        }
}
