#pragma once
// Screenshots of the demo, intro or game that used a retro tune: CSDb for C64 tunes,
// Demozoo for Amiga ones. Only the cleaned title leaves the PC.

#include <optional>
#include <string>
#include <vector>

#include "elvoria/covers/online_source.hpp"
#include "elvoria/util/json.hpp"

namespace elvoria::covers {

inline constexpr double DEMO_INTERVAL = 1.5;
inline constexpr size_t SEARCH_ROWS = 30;
inline constexpr const char* HVSC_HOST = "hvsc.csdb.dk";

// Format prefix, extension, piece counter and underscores removed; case kept.
std::string clean_title(const std::string& title);
// HTML references decoded, case-folded, only a-z and 0-9 kept.
std::string normalise_name(const std::string& name);
bool same_person(const std::string& a, const std::string& b);
bool good_type(const std::string& type);

struct SidRow {
    std::string hvsc_path;  // from the slash after the mirror's host
    std::string id;
    std::string name;
    std::string author;
};
// The result rows of a CSDb SID search page (at most SEARCH_ROWS).
std::vector<SidRow> parse_sid_rows(const std::string& html);
// The screenshot address of a CSDb SID record, given the site's base address.
std::optional<std::string> pick_csdb_screenshot(const std::string& xml, const std::string& site);
// Production numbers linked in the "Featured in" panel of a Demozoo music page (<= 3).
std::vector<std::string> featured_productions(const std::string& html);
// The screenshot of a Demozoo production record on the media host.
std::optional<std::string> production_screenshot(const Json& record, const std::string& media);

class DemoSource : public OnlineSource {
  public:
    DemoSource();
    // Screenshot bytes or nothing; ImageUnavailable when the chosen screenshot could
    // not be downloaded; search failures pass through.
    using OnlineSource::find;
    virtual std::optional<std::string> find(const Json& track);

  private:
    std::string page(const std::string& url, const std::string& accept);
    Json api(const std::string& url);
    std::optional<std::string> c64(const std::string& title, const Json& track);
    std::optional<std::string> amiga(const std::string& title, const Json& track);
    std::optional<std::string> production(const std::string& number);

    std::string csdb_;
    std::string demozoo_;
    std::string demozoo_media_;
};

}  // namespace elvoria::covers
