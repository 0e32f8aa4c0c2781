// fuzz-links: elvoria_covers
// What CSDb and Demozoo answer when a retro tune's screenshot is looked for; the first
// byte picks the answer: a CSDb search page, a CSDb SID record, a Demozoo music page or
// a Demozoo production record. Each reader keeps to its bounds and only ever gives an
// address on the site it asked.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <set>
#include <string>

#include "elvoria/covers/demo_source.hpp"
#include "elvoria/util/json_parse.hpp"
#include "elvoria/util/text.hpp"

using namespace elvoria;

namespace {

const std::string CSDB = "https://csdb.dk";
const std::string MEDIA = "https://media.demozoo.org";

bool on_site(const std::string& address, const std::string& site) {
    return address.size() > site.size() + 1 && address.compare(0, site.size() + 1, site + "/") == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0: {
            auto rows = covers::parse_sid_rows(text);
            if (rows.size() > covers::SEARCH_ROWS) __builtin_trap();
            for (const auto& r : rows) {
                std::string path = util::lower_ascii(r.hvsc_path);
                if (path.size() < 5 || path[0] != '/' ||
                    path.compare(path.size() - 4, 4, ".sid") != 0 || r.id.empty() ||
                    r.author.empty())
                    __builtin_trap();
                (void)covers::same_person(r.author, r.name);
            }
            break;
        }
        case 1:
            if (auto shot = covers::pick_csdb_screenshot(text, CSDB); shot && !on_site(*shot, CSDB))
                __builtin_trap();
            break;
        case 2: {
            auto numbers = covers::featured_productions(text);
            std::set<std::string> unique(numbers.begin(), numbers.end());
            if (numbers.size() > 3 || unique.size() != numbers.size()) __builtin_trap();
            for (const auto& n : numbers)
                if (n.empty() || n.size() > 12 ||
                    !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
                    __builtin_trap();
            break;
        }
        default:
            try {
                Json record = util::parse_json_limited(text);
                if (auto shot = covers::production_screenshot(record, MEDIA);
                    shot && !on_site(*shot, MEDIA))
                    __builtin_trap();
            } catch (const std::exception&) {
            }
            break;
    }
    return 0;
}
