// The toolkit's catalogues follow the interface language, also on a system whose
// messages are in the bare C locale, and again when the language changes.
#include <gtest/gtest.h>
#include <libintl.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>

#include "elvoria/core/dialog_language.hpp"
#include "tests/support/in_child.hpp"

using namespace std::chrono_literals;

TEST(DialogLanguage, TheToolkitsWordsFollowTheInterfaceLanguage) {
    if (!std::filesystem::exists("/usr/share/locale/fr/LC_MESSAGES/gtk30.mo"))
        GTEST_SKIP() << "the toolkit's French catalogue is not installed";
    struct Case {
        const char* lang_env;  // the system's LANG, null for none
        const char* first;
        const char* then;
    } cases[] = {{nullptr, "fr", "en"},
                 {"C", "fr", "en"},
                 {"C.UTF-8", "fr", "en"},
                 {"xx_YY.UTF-8", "fr", "en"},
                 {"C", "en", "fr"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang_env ? c.lang_env : "no LANG");
        auto seen = elvoria::testing::run_in_child(
            [&] {
                for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANGUAGE", "LANG"})
                    ::unsetenv(name);
                if (c.lang_env) ::setenv("LANG", c.lang_env, 1);
                elvoria::i18n::use_dialog_language(c.first);
                // What the toolkit does when it starts, then before its first dialog.
                std::setlocale(LC_ALL, "");
                bindtextdomain("gtk30", "/usr/share/locale");
                elvoria::i18n::use_dialog_language(c.first);
                std::string out = dgettext("gtk30", "_Cancel");
                elvoria::i18n::use_dialog_language(c.then);
                return out + "|" + dgettext("gtk30", "_Cancel");
            },
            10s);
        ASSERT_TRUE(seen);
        // French is the catalogue's word for it, English the toolkit's own.
        const std::string before = seen->substr(0, seen->find('|'));
        const std::string after = seen->substr(seen->find('|') + 1);
        const bool french_first = std::string(c.first) == "fr";
        const std::string fr = french_first ? before : after;
        const std::string en = french_first ? after : before;
        EXPECT_NE(fr.find("nnuler"), std::string::npos) << *seen;
        EXPECT_EQ(en, "_Cancel") << *seen;
    }
}
