#pragma once
// Album fronts from MusicBrainz (release-group search) and the Cover Art Archive, and
// the paced, size- and time-limited download that every online cover lookup shares.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace elvoria::covers {

inline constexpr int MIN_SCORE = 85;
inline constexpr double MB_INTERVAL = 1.1;
inline constexpr int DOWNLOAD_DEADLINE = 30;
inline constexpr std::size_t MAX_IMAGE = 10485760;
inline constexpr int SOCKET_TIMEOUT = 15;

std::string user_agent();

// Found on MusicBrainz, but the image could not be had just now: try again later.
class ImageUnavailable : public std::runtime_error {
  public:
    ImageUnavailable() : std::runtime_error("image momentanément indisponible") {}
};

// A service's base address (scheme, host, optional port): the environment variable when
// set and not empty, else the public service.
std::string service_base(const char* env_name, const char* fallback);

// Bracketed parts and the blanks around them become one space; then trimmed.
std::string simplify_title(const std::string& title);
// A Lucene phrase: backslashes doubled, double quotes escaped, in double quotes.
std::string lucene_quote(const std::string& text);
// The release-group ids scoring at least MIN_SCORE, in the order of the answer;
// throws on an answer that is not JSON.
std::vector<std::string> parse_release_groups(const std::string& body);

class OnlineSource {
  public:
    OnlineSource();
    virtual ~OnlineSource() = default;

    // Front image bytes, or nothing; throws ImageUnavailable, util::HttpError and
    // util::NetworkError (search failures), nlohmann::json parse errors.
    virtual std::optional<std::string> find(const std::string& artist, const std::string& album);

    // Returns when a paced request may leave; one clock for every source.
    static void paced_wait(double interval = MB_INTERVAL);
    // The whole body (at most MAX_IMAGE bytes, DOWNLOAD_DEADLINE seconds).
    static std::string download(const std::string& url, const std::string& accept);

  protected:
    std::vector<std::string> search(const std::string& artist, const std::string& title);

    std::string mb_search_;  // .../ws/2/release-group/
    std::string caa_base_;   // .../release-group/{mbid}/front-500 is appended
};

}  // namespace elvoria::covers
