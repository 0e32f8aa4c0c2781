/*
 * Limits how many copies run at once through numbered lock files, and lets a later copy talk to an
 * earlier one over loopback HTTP. A copy first takes a slot, then publishes its port and key in
 * the JSON file of the same number; other copies read that file to build their request URL. The
 * lock says whether a slot is in use, while the JSON file only says where to knock. A separate
 * holder takes every slot together for work that needs all instances stopped.
 */
#include "elvoria/app/instance.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include "elvoria/util/crypto.hpp"
#include "elvoria/util/fs.hpp"
#include "elvoria/core/instance_limit.hpp"
#include "elvoria/util/http_client.hpp"
#include "elvoria/util/json_parse.hpp"

namespace elvoria::app {
namespace fs = std::filesystem;

namespace {

std::string new_key() { return util::base64url(util::random_bytes(16)); }

std::size_t discard(char*, std::size_t size, std::size_t n, void*) {
    return size * n;
}

}  // namespace


// The key is drawn once per object, so each publish() from the same object writes the same one.
InstanceLock::InstanceLock(fs::path folder) : folder_(std::move(folder)), key_(new_key()) {}

InstanceLock::~InstanceLock() {
    release();
}

// If clamp gives 3 and another process holds slot 1, the first flock fails, its descriptor is
// closed, and slot 2 is tried next. A second call after success returns true without touching the
// files.
bool InstanceLock::acquire(const Json& limit) {
    if (slot_ > 0) return true;
    const int n = core::clamp(limit);
    for (int i = 1; i <= n; ++i) {
        fs::path file = folder_ / ("instance-" + std::to_string(i) + ".lock");
        // O_CLOEXEC matters because a flock belongs to the open file, not to the process: a
        // program started through exec would otherwise inherit the descriptor and keep the slot
        // taken after this copy ends.
        int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            throw std::system_error(errno, std::generic_category(), util::display_path(file));
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
            slot_ = i;
            return true;
        }
        ::close(fd);
    }
    return false;
}

// Closing the descriptor is what drops the lock. The instance-N.json file stays behind, so its
// readers must cope with a record whose process is gone.
void InstanceLock::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    slot_ = 0;
}

// Needs a successful acquire() first: without a slot there is no file number to write to, and the
// call does nothing.
void InstanceLock::publish(int port) {
    if (slot_ <= 0) return;
    Json record{{"port", port}, {"key", key_}};
    util::write_file_atomic(folder_ / ("instance-" + std::to_string(slot_) + ".json"),
                            record.dump());
}

namespace {

struct Published {
    int port;
    std::string key;
};

// Reads one instance's record, and gives nothing unless the port is an integer from 1 to 65535 and
// the key is a non-empty string of permitted characters. Callers can then put both into a URL
// without escaping.
std::optional<Published> published(const fs::path& file) {
    auto text = util::read_file(file);
    if (!text) return std::nullopt;
    auto parsed = util::parse_outside_json(*text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& record = *parsed;
    auto port = record.find("port");
    auto key = record.find("key");
    if (port == record.end() || !port->is_number_integer() || key == record.end() ||
        !key->is_string())
        return std::nullopt;
    const long long p = port->get<long long>();
    if (p <= 0 || p > 65535) return std::nullopt;
    // The key travels in the path; keep it to the characters a key is made of.
    const std::string k = key->get<std::string>();
    for (char c : k)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_'))
            return std::nullopt;
    // An empty key passes the character loop above, so it needs its own test.
    if (k.empty()) return std::nullopt;
    return Published{static_cast<int>(p), k};
}

}  // namespace

bool InstanceLock::wake_first() const {
    auto first = published(folder_ / "instance-1.json");
    if (!first) return false;
    CURL* curl = curl_easy_init();
    if (!curl) return false;
    const std::string url =
        "http://127.0.0.1:" + std::to_string(first->port) + "/app/focus/" + first->key;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // The "*" turns off proxies for every host, so a proxy set in the environment does not receive
    // this loopback request.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 3000L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 3000L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    long status = 0;
    // The order of the tests matters: the response code is only read once the transfer has
    // succeeded.
    bool ok = curl_easy_perform(curl) == CURLE_OK &&
              curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 204;
    curl_easy_cleanup(curl);
    return ok;
}

std::optional<Json> InstanceLock::ask_running(const std::string& command, const Json& body) const {
    // The body travels as the URL's query string. Bytes that are not valid UTF-8 are replaced,
    // since dump() would otherwise throw on them.
    const std::string query =
        util::url_encode(body.dump(-1, ' ', false, Json::error_handler_t::replace));
    util::HttpOptions o;
    o.step_timeout = std::chrono::milliseconds(3000);
    // A scan may be starting: the answer still comes at once, the scan runs on.
    o.deadline = std::chrono::milliseconds(10000);
    o.max_bytes = 1 << 20;
    for (int i = 1; i <= core::MAX_INSTANCES; ++i) {
        auto record = published(folder_ / ("instance-" + std::to_string(i) + ".json"));
        if (!record) continue;
        const std::string url = "http://127.0.0.1:" + std::to_string(record->port) +
                                "/app/command/" + record->key + "/" + command + "?" + query;
        std::string answer;
        try {
            answer = util::http_get(url, o);
        } catch (const std::exception&) {
            continue;  // gone, starting or stopping: the next slot may answer
        }
        auto parsed = util::parse_outside_json(answer);
        // An answer that is not a JSON object counts as no answer, and the next slot is asked.
        if (parsed && parsed->is_object()) return *parsed;
    }
    return std::nullopt;
}

EverySlot::EverySlot(const fs::path& folder) {
    held_ = true;
    for (int i = 1; i <= core::MAX_INSTANCES && held_; ++i) {
        fs::path file = folder / ("instance-" + std::to_string(i) + ".lock");
        int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            throw std::system_error(errno, std::generic_category(), util::display_path(file));
        // Recorded before the lock is tried, so the destructor also closes the descriptor of the
        // busy slot that ends the loop.
        fds_.push_back(fd);
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) held_ = false;
    }
}

EverySlot::~EverySlot() {
    for (int fd : fds_) ::close(fd);
}

}  // namespace elvoria::app
