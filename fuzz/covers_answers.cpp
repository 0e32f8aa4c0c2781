// fuzz-links: elvoria_covers
// Answers of the online cover services: search JSON, CSDb pages and XML records,
// Demozoo pages and records, and the title and name helpers run on what they hold.
#include <cstdint>
#include <string>

#include "elvoria/covers/demo_source.hpp"
#include "elvoria/covers/online_source.hpp"
#include "elvoria/util/json_parse.hpp"

using namespace elvoria;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    try {
        (void)covers::parse_release_groups(text);
    } catch (const std::exception&) {
    }
    for (const auto& row : covers::parse_sid_rows(text)) {
        (void)covers::same_person(row.author, row.name);
        (void)covers::clean_title(row.name);
    }
    (void)covers::pick_csdb_screenshot(text, "https://csdb.dk");
    (void)covers::featured_productions(text);
    try {
        Json record = util::parse_json_limited(text);
        (void)covers::production_screenshot(record, "https://media.demozoo.org");
    } catch (const std::exception&) {
    }
    (void)covers::simplify_title(text);
    (void)covers::clean_title(text);
    (void)covers::normalise_name(text);
    (void)covers::good_type(text);
    return 0;
}
