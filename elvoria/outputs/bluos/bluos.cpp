/*
 * Drives a BluOS player over HTTP and lists the players found on the network. Commands go out as
 * single requests, while `state` answers from a status kept by a detached thread, or asks the
 * player itself when none is kept. That status lives in `Poll`, shared by the output and its
 * thread so that either may end first. Commands bump its generation before and after their
 * request, so an answer asked for earlier is discarded. Discovery browses mDNS, then keeps the
 * addresses that answer "SyncStatus".
 */
#include "elvoria/outputs/bluos/bluos.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <set>
#include <stdexcept>
#include <thread>

#include "elvoria/outputs/dlna/http.hpp"
#include "elvoria/outputs/dlna/upnp.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::outputs::bluos {
namespace {

// Works byte by byte, so a UTF-8 "é" becomes "%C3%A9".
std::string form_encode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // isalnum depends on the locale; the test against 0x80 makes sure that bytes of UTF-8
        // sequences are escaped.
        if ((std::isalnum(c) && c < 0x80) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

bool parse(pugi::xml_document& doc, std::string_view xml) {
    return static_cast<bool>(doc.load_buffer(xml.data(), xml.size(), pugi::parse_default));
}

// A missing element, a text that is no number, an infinity and a NaN all read as 0, so later sums
// on times stay finite.
double number(const pugi::xml_node& root, const char* name) {
    auto n = util::parse_double(util::trim(root.child(name).text().as_string()));
    return n && std::isfinite(*n) ? *n : 0;
}

}  // namespace

std::optional<Identity> parse_sync_status(std::string_view xml) {
    pugi::xml_document doc;
    if (!parse(doc, xml)) return std::nullopt;
    auto root = doc.document_element();
    if (std::string_view(root.name()) != "SyncStatus" || root.child("master")) return std::nullopt;
    Identity id;
    id.name = util::trim(root.attribute("name").as_string());
    std::string brand = util::trim(root.attribute("brand").as_string());
    std::string model = util::trim(root.attribute("modelName").as_string());
    // The space is added only when both parts are there.
    id.model = brand.empty() ? model : model.empty() ? brand : brand + " " + model;
    return id;
}

Status parse_status(std::string_view xml) {
    pugi::xml_document doc;
    if (!parse(doc, xml)) throw std::runtime_error("BluOS : réponse illisible");
    auto root = doc.document_element();
    Status s;
    s.etag = root.attribute("etag").as_string();
    s.state = util::lower_ascii(util::trim(root.child("state").text().as_string()));
    s.secs = number(root, "secs");
    s.totlen = number(root, "totlen");
    std::string volume = util::trim(root.child("volume").text().as_string());
    // Digits only, so "-1" or an empty text leaves the volume unset. Nine of them at most, since
    // 999999999 fits an int and stoi cannot throw.
    if (!volume.empty() && volume.size() <= 9 &&
        std::all_of(volume.begin(), volume.end(), [](char c) { return c >= '0' && c <= '9'; }))
        s.volume = std::stoi(volume);
    return s;
}

std::string bluos_get(const std::string& host, std::uint16_t port, const std::string& path,
                      const Params& params, double timeout) {
    std::string url = "http://" + host + ":" + std::to_string(port) + "/" + path;
    for (std::size_t i = 0; i < params.size(); ++i)
        url += (i == 0 ? "?" : "&") + form_encode(params[i].first) + "=" +
               form_encode(params[i].second);
    auto r = dlna::http_fetch(url, timeout, dlna::MAX_XML);
    if (r.status < 200 || r.status >= 300)
        throw std::runtime_error("BluOS " + path + " : erreur HTTP " + std::to_string(r.status));
    // Parsed only to refuse a body that is not XML: the caller gets the text and parses it again.
    pugi::xml_document doc;
    if (!parse(doc, r.body)) throw std::runtime_error("BluOS " + path + " : réponse illisible");
    return std::move(r.body);
}

namespace {
// Around a request that changes the player: a status asked for meanwhile may be the old one.
struct Forgetting {
    std::function<void()> forget;
    explicit Forgetting(std::function<void()> f) : forget(std::move(f)) { forget(); }
    // Runs on a throw too, since a request that failed here may still have reached the player.
    ~Forgetting() { forget(); }
};
}  // namespace

std::chrono::milliseconds BluOutput::seek_delay{1500};
std::atomic<int> BluOutput::long_poll_seconds{10};

// Players answer a "Status" long poll only when something changed, so one request held
// open replaces the page's frequent polls; the seconds going by change nothing and are
// counted here from the moment of the answer.
struct BluOutput::Poll {
    // Guards the fields below. The thread lets go of it while it talks to the player and while it
    // pauses.
    std::mutex mutex;
    std::condition_variable cv;
    // Set once and not cleared, so an output starts at most one thread.
    bool running = false;
    bool stopped = false;
    // Bumped by every command: an answer asked for before it may predate its effect.
    std::uint64_t generation = 0;
    std::optional<Status> status;
    std::chrono::steady_clock::time_point at;

    void store(const Status& s, std::uint64_t asked_at) {
        std::lock_guard lock(mutex);
        // Asked for at generation 4 and stored at 5, an answer is dropped, and the status stays
        // empty until a newer one comes.
        if (asked_at != generation) return;
        status = s;
        at = std::chrono::steady_clock::now();
    }
    void forget() {
        std::lock_guard lock(mutex);
        ++generation;
        status.reset();
    }

    // Loops until the output is destroyed. The lock is released during the request, so commands
    // and `state` do not wait for a player that holds the poll. Host and port are copies because
    // the output may be gone by then.
    static void run(std::shared_ptr<Poll> self, std::string host, std::uint16_t port) {
        std::unique_lock lock(self->mutex);
        while (!self->stopped) {
            // After a `forget` there is no etag: the next request carries no timeout either and
            // does not wait for a change.
            std::string etag = self->status ? self->status->etag : "";
            std::uint64_t asked_at = self->generation;
            lock.unlock();
            auto began = std::chrono::steady_clock::now();
            bool answered = false;
            int hold = std::max(1, long_poll_seconds.load());
            try {
                Params params;
                if (!etag.empty()) params = {{"timeout", std::to_string(hold)}, {"etag", etag}};
                // With a hold of 10 the request is given 15 s, so a player answering at the end of
                // its hold is not taken for a dead one.
                Status s = parse_status(bluos_get(host, port, "Status", params, hold + 5.0));
                answered = true;
                self->store(s, asked_at);
                // A player that answers at once without a change does not hold long polls.
                if (s.etag != etag) began = {};
            } catch (const std::exception&) {
                std::lock_guard guard(self->mutex);
                // With the status gone, `state` asks the player itself and its caller sees the
                // failure, instead of a position counted on from an old answer.
                self->status.reset();
            }
            lock.lock();
            // A changed etag has put `began` back to the clock's epoch, so the pause comes out
            // negative and the next poll leaves at once. An unchanged answer after 0.2 s waits the
            // other 0.8 s, and a failure waits 2 s. A player that sends no etag is thus asked
            // about once a second.
            auto pause = answered
                             ? std::chrono::seconds(1) - (std::chrono::steady_clock::now() - began)
                             : std::chrono::steady_clock::duration(std::chrono::seconds(2));
            if (pause > std::chrono::steady_clock::duration::zero())
                self->cv.wait_for(lock, pause, [&] { return self->stopped; });
        }
    }
};

BluOutput::BluOutput(std::string host_, std::uint16_t port_, std::string name, std::string model)
    : Output("bluos:" + host_ + ":" + std::to_string(port_), std::move(name), host_,
             std::move(model)),
      port(port_),
      poll_(std::make_shared<Poll>()) {}

// Tells the thread to end without joining it, as it may be inside a request for many seconds. Its
// own reference keeps the shared state alive until it leaves.
BluOutput::~BluOutput() {
    {
        std::lock_guard lock(poll_->mutex);
        poll_->stopped = true;
    }
    poll_->cv.notify_all();
}

void BluOutput::start_polling() {
    {
        std::lock_guard lock(poll_->mutex);
        // `state` comes here after each direct request, so later calls find the thread running and
        // start nothing.
        if (poll_->running || poll_->stopped) return;
        poll_->running = true;
    }
    std::thread(Poll::run, poll_, host, port).detach();
}

std::optional<Status> BluOutput::known_status() {
    std::lock_guard lock(poll_->mutex);
    if (!poll_->status) return std::nullopt;
    Status s = *poll_->status;
    // Only a moving position is counted on: 40 s stored 3 s ago reads 43, held at `totlen` when
    // that is known.
    if (s.state == "play" || s.state == "stream") {
        s.secs +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - poll_->at).count();
        if (s.totlen > 0) s.secs = std::min(s.secs, s.totlen);
    }
    return s;
}

void BluOutput::play(const Media& media) {
    watch_.reset();
    {
        std::lock_guard lock(mutex_);
        duration_ = media.duration;
    }
    {
        // Scoped so that the second `forget` comes as soon as the request returns, not after the
        // sleep; the seek below has its own guard in `command`.
        Forgetting changing([poll = poll_] { poll->forget(); });
        bluos_get(host, port, "Play", {{"url", media.url.value_or("")}});
    }
    // A start position of 1 s or less is not sought. Otherwise the caller is blocked for
    // `seek_delay`.
    if (media.position > 1) {
        std::this_thread::sleep_for(seek_delay);
        command("seek", media.position);
    }
}

void BluOutput::command(const std::string& cmd, const Json& value) {
    // Made before the name is checked, so even an unknown command drops the kept status; the next
    // `state` then makes a direct request.
    Forgetting changing([poll = poll_] { poll->forget(); });
    if (cmd == "pause") {
        bluos_get(host, port, "Pause");
    } else if (cmd == "play") {
        bluos_get(host, port, "Play");
    } else if (cmd == "stop") {
        // Noted before the request, so it is on record by the time a status shows the stop.
        watch_.user_stopped();
        bluos_get(host, port, "Stop");
    } else if (cmd == "seek") {
        // Sent in whole seconds: 83.9 goes out as 83, and a negative position as 0.
        double at = std::max(0.0, command_seconds(value));
        bluos_get(host, port, "Play", {{"seek", std::to_string(static_cast<long long>(at))}});
    } else if (cmd == "volume") {
        bluos_get(host, port, "Volume", {{"level", std::to_string(command_volume(value))}});
    } else {
        unknown_command(cmd);
    }
}

Json BluOutput::state() {
    Status s;
    if (auto known = known_status()) {
        s = *known;
    } else {
        std::uint64_t asked_at;
        {
            std::lock_guard lock(poll_->mutex);
            // Read before the request: if a command runs meanwhile, `store` refuses the answer,
            // though this caller still gets it.
            asked_at = poll_->generation;
        }
        s = parse_status(bluos_get(host, port, "Status"));
        poll_->store(s, asked_at);
        start_polling();
    }
    bool playing = s.state == "play" || s.state == "stream";
    std::string text = playing                   ? "playing"
                       : s.state == "pause"      ? "paused"
                       : s.state == "connecting" ? "loading"
                                                 : "stopped";
    double duration = s.totlen;
    // When the player gives no length, the one handed to `play` stands in.
    if (duration == 0) {
        std::lock_guard lock(mutex_);
        duration = duration_;
    }
    // Only "stop" itself is passed as stopped. An unrecognised state is shown as "stopped" but
    // reaches the watch as neither playing nor stopped.
    bool ended = watch_.update(playing, s.state == "stop");
    return Json{{"state", text},
                {"position", s.secs},
                {"duration", duration},
                {"volume", s.volume ? Json(*s.volume) : Json()},
                {"ended", ended}};
}

std::shared_ptr<BluOutput> bluos_info(const std::string& host, std::uint16_t port) {
    std::optional<Identity> id;
    try {
        // Any failure gives null, so one bad address does not end a whole discovery.
        id = parse_sync_status(bluos_get(host, port, "SyncStatus", {}, 3.0));
    } catch (const std::exception&) {
        return nullptr;
    }
    if (!id) return nullptr;
    return std::make_shared<BluOutput>(host, port, id->name.empty() ? host : id->name, id->model);
}

Devices discover_bluos(double timeout, const mdns::BrowseOptions& options) {
    // Two services may resolve to the same address and port; the set lists them once.
    std::set<std::pair<std::string, std::uint16_t>> places;
    {
        mdns::Browser browser({BLUOS_SERVICE}, options);
        std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, timeout)));
        std::vector<std::string> names;
        for (const auto& e : browser.take_events())
            if (e.kind != mdns::ServiceEvent::Kind::removed &&
                std::find(names.begin(), names.end(), e.name) == names.end())
                names.push_back(e.name);
        for (const auto& service : browser.resolve_all(names, std::chrono::milliseconds(3000))) {
            for (const auto& address : service.addresses) {
                // A colon marks an IPv6 address, passed over like those outside the local network.
                // The first address left is used, with the default port if the service gives 0.
                if (address.find(':') != std::string::npos || !is_local(address)) continue;
                places.emplace(address, service.port ? service.port : BLUOS_PORT);
                break;
            }
        }
        browser.close();
    }
    // std::set orders by address text, then port.
    Devices out;
    // Asked one after another, so each silent player can delay the list by about 3 s.
    for (const auto& [host, port] : places)
        if (auto d = bluos_info(host, port)) out.push_back(std::move(d));
    return out;
}

Family bluos_family(mdns::BrowseOptions options) {
    Family family;
    family.key = "bluos";
    family.discover = [options](double timeout) { return discover_bluos(timeout, options); };
    family.native = true;
    return family;
}

}  // namespace elvoria::outputs::bluos
