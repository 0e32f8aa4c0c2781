// The interface's own failure messages reach the page in its language.
#include <gtest/gtest.h>

#include "elvoria/api/api.hpp"
#include "elvoria/core/config.hpp"
#include "elvoria/core/i18n.hpp"
#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using elvoria::testing::TempDir;

namespace {

// The language is one value for the whole process. The guard puts back the pointer it found, even
// when a test stops early, so later tests keep their language.
struct LangGuard {
    const char* saved = i18n::LANG.load();
    ~LangGuard() { i18n::LANG.store(saved); }
};

// The guard is built last, so it saves the language in force once config and api exist.
struct Messages : ::testing::Test {
    TempDir dir;
    Config config{dir / "config.json"};
    api::Api api{config, dir / "debug.log"};
    LangGuard guard;
    // A reply without an error gives an empty text, so a call that wrongly succeeds fails the
    // comparison.
    std::string error(const std::string& method, Json args) {
        return api.call(method, args).value("error", std::string());
    }
};

}  // namespace

TEST_F(Messages, DispatcherAndArgumentMessagesFollowTheLanguage) {
    struct Case {
        std::string method;
        Json args;
        std::string fr, en;
    };
    // Positions in the messages count from 1: in the equalizer row the bad value "x" is the second
    // band.
    const std::vector<Case> cases = {
        {"no_such_method", Json::array(), "Méthode inconnue : no_such_method",
         "Unknown method: no_such_method"},
        {"set_mini", Json::array({true}), "Aucune fenêtre", "No window"},
        {"add_folder", Json::array(), "argument 1 manquant", "argument 1 missing"},
        {"set_volume", Json::array({"loud"}), "argument 1 : nombre attendu",
         "argument 1: number expected"},
        {"set_equalizer", Json::array({true, Json::array({1, "x"})}), "bande 2 : nombre attendu",
         "band 2: number expected"},
        {"debug_tail", Json::array({"many"}), "n : entier attendu", "n: integer expected"},
    };
    // One Api answers in both languages, so the text must be picked at each call and not when the
    // object is built.
    for (const auto& c : cases) {
        i18n::LANG.store("fr");
        EXPECT_EQ(error(c.method, c.args), c.fr) << c.method;
        i18n::LANG.store("en");
        EXPECT_EQ(error(c.method, c.args), c.en) << c.method;
    }
    i18n::LANG.store("en");
    // The argument text fails to parse before the method can run, and the caller still gets an
    // error object instead of an exception.
    EXPECT_EQ(Json::parse(api.call_json("set_volume", "not json"))["error"],
              "unreadable arguments");
}
