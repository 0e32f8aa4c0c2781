// The page names every module it imports in index.html, so that the browser fetches
// them all at once instead of discovering them import by import.
#include <gtest/gtest.h>

#include <deque>
#include <regex>
#include <set>

#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using elvoria::testing::read_text;

namespace {

const fs::path WEB = fs::path(ELVORIA_SOURCE_DIR) / "elvoria" / "web";

std::set<std::string> matches(const std::string& text, const std::regex& pattern) {
    std::set<std::string> out;
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it)
        out.insert((*it)[1].str());
    return out;
}

// app.js and everything it imports, statically or not, relative to the page.
std::set<std::string> imported_modules() {
    static const std::regex import_of(R"re((?:from|import)\s*\(?\s*"\./([\w-]+\.js)")re");
    std::set<std::string> seen;
    std::deque<std::string> todo{"app.js"};
    while (!todo.empty()) {
        std::string name = todo.front();
        todo.pop_front();
        if (!seen.insert(name).second) continue;
        std::string text = read_text(WEB / name);
        EXPECT_FALSE(text.empty()) << name << " is imported but missing";
        for (const auto& next : matches(text, import_of)) todo.push_back(next);
    }
    return seen;
}

}  // namespace

TEST(PageModules, IndexPreloadsExactlyTheModulesThePageImports) {
    const std::string index = read_text(WEB / "index.html");
    ASSERT_FALSE(index.empty());
    static const std::regex preload(R"re(<link rel="modulepreload" href="([^"]+)">)re");
    const auto preloaded = matches(index, preload);
    const auto imported = imported_modules();
    for (const auto& name : imported)
        EXPECT_TRUE(preloaded.count(name)) << name << " is imported but not preloaded";
    for (const auto& name : preloaded)
        EXPECT_TRUE(imported.count(name)) << name << " is preloaded but never imported";
    // The preloads come before the page's script, or they gain nothing.
    EXPECT_LT(index.find("modulepreload"), index.find("<script"));
}
