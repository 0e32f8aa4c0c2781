/*
 * Checks the French-to-English message table, the lookup that fills in named placeholders, and the
 * choice of language at start. The French text is itself the key, so a text missing from the table
 * comes back unchanged. The current language is a global that the whole process shares, so the
 * tests that change it hold a LangGuard to put it back.
 */
#include "elvoria/core/i18n.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace elvoria::i18n;

namespace {
// Saves the pointer and not a copy of the text, so what LANG pointed to must still exist when the
// guard ends.
struct LangGuard {
    const char* saved = LANG.load();
    ~LangGuard() { LANG.store(saved); }
};

EnvReader env(std::map<std::string, std::string> m) {
    return [m](const std::string& k) -> std::optional<std::string> {
        auto it = m.find(k);
        if (it == m.end() || it->second.empty()) return std::nullopt;
        return it->second;
    };
}
}  // namespace

TEST(I18n, TableIsCompleteAndPlaceholdersMatch) {
    // The 43 documented entries come first; the interface's own messages follow.
    ASSERT_GE(EN().size(), 43u);
    EXPECT_EQ(EN()[0].first, "Port {port} indisponible : {msg}");
    EXPECT_EQ(EN()[42].first, "Tous les fichiers (*.*)");
    std::set<std::string_view> keys;
    for (const auto& [fr, en] : EN()) {
        keys.insert(fr);
        // Collects placeholder names, so "Port {port} indisponible : {msg}" gives "{port" and
        // "{msg". A multiset ignores their order, which may differ between languages, but still
        // notices one that is repeated or dropped.
        auto names = [](std::string_view s) {
            std::multiset<std::string> out;
            for (std::size_t i = s.find('{'); i != std::string_view::npos; i = s.find('{', i + 1))
                out.insert(std::string(s.substr(i, s.find('}', i) - i)));
            return out;
        };
        EXPECT_EQ(names(fr), names(en)) << fr;
    }
    EXPECT_EQ(keys.size(), EN().size()) << "a French text is listed twice";
}

TEST(I18n, TranslatesOnlyInEnglishAndOnlyKnownTexts) {
    LangGuard guard;
    LANG.store("en");
    EXPECT_EQ(tr("Réglage inconnu"), "Unknown setting");
    EXPECT_EQ(tr("Un texte que la table ne connaît pas."), "Un texte que la table ne connaît pas.");
    EXPECT_EQ(tr("◀ YouTube"), "◀ YouTube");
    LANG.store("fr");
    EXPECT_EQ(tr("Réglage inconnu"), "Réglage inconnu");
}

TEST(I18n, NamedPlaceholdersInBothLanguages) {
    LangGuard guard;
    Values v{{"port", "34564"}, {"msg", "Address already in use"}};
    LANG.store("en");
    EXPECT_EQ(tr("Port {port} indisponible : {msg}", v),
              "Port 34564 unavailable: Address already in use");
    LANG.store("fr");
    EXPECT_EQ(tr("Port {port} indisponible : {msg}", v),
              "Port 34564 indisponible : Address already in use");
    // Without values the braces stay.
    EXPECT_EQ(tr("Port {port} indisponible : {msg}"), "Port {port} indisponible : {msg}");
}

TEST(I18n, AutomaticChoice) {
    struct Case {
        std::map<std::string, std::string> vars;
        bool windows;
        // Windows language id. Its low ten bits hold the main language: 0x0C0C and 0x040C both
        // give 0x0C, French, while 0x0409 gives 0x09, English. With no id at all the choice is
        // French.
        std::optional<unsigned> langid;
        std::string expected;
    } cases[] = {
        {{{"LANG", "fr_FR.UTF-8"}, {"LANGUAGE", ""}}, false, {}, "fr"},
        {{{"LANG", "fr_FR.UTF-8"}, {"LANGUAGE", "en_GB:en"}}, false, {}, "en"},
        {{{"LC_ALL", "FR_be"}}, false, {}, "fr"},
        {{{"LC_MESSAGES", "de_DE"}, {"LANG", "fr_FR"}}, false, {}, "en"},
        {{}, false, {}, "en"},
        {{{"ELVORIA_LANG", "fr"}, {"LANG", "en_US"}}, false, {}, "fr"},
        {{{"ELVORIA_LANG", "de"}, {"LANG", "fr_CA"}}, false, {}, "fr"},
        {{}, true, 0x0C0C, "fr"},  // French (Canada)
        {{}, true, 0x040C, "fr"},
        {{}, true, 0x0409, "en"},
        {{}, true, std::nullopt, "fr"},
        {{{"ELVORIA_LANG", "en"}}, true, 0x040C, "en"},
    };
    // ELVORIA_LANG decides when it names a supported language; "de" is passed over and LANG is
    // used. An empty LANGUAGE is skipped too, and "FR_be" shows that case does not matter.
    for (const auto& c : cases)
        EXPECT_EQ(automatic_language(c.windows, env(c.vars), c.langid), c.expected);
}

TEST(I18n, SetLanguage) {
    LangGuard guard;
    EXPECT_EQ(set_language("en"), "en");
    EXPECT_STREQ(LANG.load(), "en");
    EXPECT_EQ(set_language("fr"), "fr");
    // An unsupported name, no name and "auto" all fall back to the automatic choice. Fixing the
    // variable makes that choice the same on every machine, and it is unset at the end so that
    // later tests do not inherit it.
    setenv("ELVORIA_LANG", "en", 1);
    EXPECT_EQ(set_language("de"), "en");
    EXPECT_EQ(set_language(std::nullopt), "en");
    EXPECT_EQ(set_language("auto"), "en");
    unsetenv("ELVORIA_LANG");
}
