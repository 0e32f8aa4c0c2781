#pragma once
// What lets a client resume or revalidate a file it fetched before: an entity tag,
// a modification date, and the conditional headers judged against them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace elvoria::server {

struct OpenFile;

struct Validators {
    std::string etag;           // strong, quotes included
    std::string last_modified;  // an HTTP date
    std::int64_t modified = 0;  // the same, as seconds since 1970
};

// Every write, truncation or replacement of the file changes its tag.
Validators file_validators(const OpenFile& file);

// "Sun, 06 Nov 1994 08:49:37 GMT", in English whatever the process locale says.
std::string http_date(std::int64_t unix_seconds);
// That form only; anything else is no date, and the condition that carries it is ignored.
std::optional<std::int64_t> parse_http_date(std::string_view text);

// If-None-Match: "*" or a list of tags, compared weakly.
bool none_match_hits(std::string_view header, std::string_view etag);
// If-Range: the ranges still apply when the tag matches strongly or the date is the
// file's own; a weak tag or another date means the client's copy is stale.
bool if_range_holds(std::string_view header, const Validators& v);

}  // namespace elvoria::server
