// The page names every module it imports in index.html, so that the browser fetches
// them all at once instead of discovering them import by import. A preload only helps
// when its URL is the one the import will ask for, after the server has stamped the
// page.
#include <gtest/gtest.h>

#include <deque>
#include <regex>
#include <set>

#include "elvoria/server/web_files.hpp"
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

// A URL of the page's own folder as the browser requests it.
std::string resolved(std::string url) {
    if (url.rfind("./", 0) == 0) url.erase(0, 2);
    return url;
}

}  // namespace

TEST(PageModules, IndexPreloadsExactlyTheModulesThePageImports) {
    const std::string raw = read_text(WEB / "index.html");
    ASSERT_FALSE(raw.empty());
    const std::string index = elvoria::server::stamp_index(raw, 1234);

    static const std::regex entry_of(R"re(<script type="module" src="([^"]+)")re");
    static const std::regex import_of(R"re((?:from|import)\s*\(?\s*"(\./[\w-]+\.js)")re");
    static const std::regex preload_of(R"re(<link rel="modulepreload" href="([^"]+)">)re");

    const auto entries = matches(index, entry_of);
    ASSERT_EQ(entries.size(), 1u) << index;
    // Every module URL the page will request: the entry, then its imports, transitively.
    std::set<std::string> requested;
    std::deque<std::string> todo{resolved(*entries.begin())};
    while (!todo.empty()) {
        std::string url = todo.front();
        todo.pop_front();
        if (!requested.insert(url).second) continue;
        std::string text = read_text(WEB / url.substr(0, url.find('?')));
        EXPECT_FALSE(text.empty()) << url << " is imported but missing";
        for (const auto& next : matches(text, import_of)) todo.push_back(resolved(next));
    }

    std::set<std::string> preloaded;
    for (const auto& href : matches(index, preload_of)) preloaded.insert(resolved(href));
    for (const auto& url : requested)
        EXPECT_TRUE(preloaded.count(url))
            << url << " is requested but not preloaded under that URL";
    for (const auto& url : preloaded)
        EXPECT_TRUE(requested.count(url)) << url << " is preloaded but never requested";
    // The preloads come before the page's script, or they gain nothing.
    EXPECT_LT(index.find("modulepreload"), index.find("<script"));
}
