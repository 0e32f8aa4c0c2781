/*
 * Presents a Chromecast as an output and finds the devices on the network. `CastOutput` holds its
 * mutex for a whole play, command or state call, so calls from several threads run one after
 * another, and has `ready` ensure a live connection before it uses the device. Refusals by the
 * device become text for the listener, while other errors pass through. Discovery browses mDNS,
 * makes one output per uuid and keeps its last browser open until the next browse or `stop`.
 */
#include "elvoria/outputs/cast/cast.hpp"

#include <cmath>
#include <set>
#include <thread>

#include "elvoria/core/i18n.hpp"

namespace elvoria::outputs::cast {
namespace {

// A refusal read as the device's raw answer means nothing to the listener.
[[noreturn]] void refused(const CastRefused& e, const std::string& name) {
    if (e.type == "LAUNCH_ERROR")
        throw CastSaid(tr("{name} ne peut pas ouvrir le lecteur Chromecast", {{"name", name}}));
    if (e.type == "LOAD_FAILED")
        throw CastSaid(tr("{name} n'a pas pu lire ce titre", {{"name", name}}));
    if (e.type == "LOAD_CANCELLED")
        throw CastSaid(tr("{name} a interrompu le chargement du titre", {{"name", name}}));
    // The other types that `CastDevice::request` treats as refusals, INVALID_REQUEST and
    // INVALID_PLAYER_STATE, get this general wording.
    throw CastSaid(tr("{name} a refusé la commande", {{"name", name}}));
}

}  // namespace

// The id is built from the announced uuid and not from the address, so a device that moves to
// another address keeps it.
CastOutput::CastOutput(const std::string& uuid, std::string name, std::string host,
                       std::string model, std::uint16_t port)
    : Output("cast:" + uuid, std::move(name), host, std::move(model)),
      device_(std::make_unique<CastDevice>(host, port)) {}

// The caller holds `mutex_`. Returns at once when the connection is alive, and otherwise blocks
// while it is made.
void CastOutput::ready() {
    if (host.empty()) throw CastError("Chromecast : adresse inconnue");
    // A connection lost since is made again; the first is waited for at most `wait`.
    device_->wait_connected(wait);
    ready_ = true;
}

void CastOutput::play(const Media& media) {
    std::lock_guard lock(mutex_);
    ready();
    if (!media.url) throw CastError("Chromecast : aucune adresse de lecture");
    Json metadata{{"metadataType", 3},
                  {"title", media.title},
                  {"artist", media.artist},
                  {"albumName", media.album}};
    if (media.cover) metadata["images"] = Json::array({Json{{"url", *media.cover}}});
    LoadRequest r;
    r.url = *media.url;
    // Without a type from the caller, the device is told MP3.
    r.content_type = media.mime.value_or("audio/mpeg");
    r.title = media.title;
    r.thumbnail = media.cover;
    // At 0 the LOAD carries no start time at all.
    if (media.position != 0) r.start_time = media.position;
    r.metadata = std::move(metadata);
    try {
        device_->load(r, wait);
    } catch (const CastRefused& e) {
        refused(e, name());
    }
}

void CastOutput::command(const std::string& cmd, const Json& value) {
    std::lock_guard lock(mutex_);
    if (cmd != "pause" && cmd != "play" && cmd != "stop" && cmd != "seek" && cmd != "volume")
        unknown_command(cmd);
    // The name is checked and the value read before `ready`, so an unknown command fails without
    // opening a connection.
    double number = cmd == "seek" ? command_seconds(value) : 0;
    // The device counts from 0 to 1: 35 is sent as 0.35.
    int volume = cmd == "volume" ? command_volume(value) : 0;
    ready();
    try {
        if (cmd == "pause")
            device_->media_command("PAUSE");
        else if (cmd == "play")
            device_->media_command("PLAY");
        else if (cmd == "stop")
            device_->media_command("STOP");
        else if (cmd == "seek")
            device_->seek(std::max(0.0, number));
        else
            device_->set_volume(volume / 100.0);
    } catch (const CastRefused& e) {
        refused(e, name());
    }
}

Json CastOutput::state() {
    std::lock_guard lock(mutex_);
    ready();
    auto status = device_->media_status();
    // With no media status the text is empty, which ends up as "stopped", as does "IDLE".
    std::string player = status ? status->player_state : "";
    std::string state = player == "PLAYING"     ? "playing"
                        : player == "BUFFERING" ? "loading"
                        : player == "PAUSED"    ? "paused"
                                                : "stopped";
    // `player` can be "IDLE" only when there is a status, so `idle_reason` is read without a
    // further check.
    Json out{{"state", state},
             {"position", device_->adjusted_time().value_or(0)},
             {"duration", status && status->duration ? *status->duration : 0.0},
             {"ended", player == "IDLE" && status->idle_reason == "FINISHED"}};
    if (auto v = device_->volume()) out["volume"] = static_cast<int>(std::lround(*v * 100));
    return out;
}

bool CastOutput::same_endpoint(const Output& found) const {
    const auto* other = dynamic_cast<const CastOutput*>(&found);
    // The connection goes to the port given at construction, so a device announced again on
    // another port must not pass as the same endpoint.
    return other && Output::same_endpoint(found) && other->device_->port == device_->port;
}

Devices cast_devices(const std::vector<mdns::Service>& services) {
    Devices out;
    std::set<std::string> seen;
    for (const auto& s : services) {
        auto uuid = s.property("id");
        // The uuid makes the output's id, so a service without one is skipped. `insert` reports a
        // uuid already seen, and the first announcement wins.
        if (!uuid || uuid->empty() || !seen.insert(*uuid).second) continue;
        // Takes the first IPv4 address. Without one it stays empty: the device is still listed,
        // but `ready` refuses to use it.
        std::string host;
        for (const auto& a : s.addresses)
            if (a.find(':') == std::string::npos) {
                host = a;
                break;
            }
        std::string name = s.property("fn").value_or("");
        if (name.empty()) name = s.instance;
        out.push_back(std::make_shared<CastOutput>(*uuid, name, host, s.property("md").value_or(""),
                                                   s.port ? s.port : CAST_PORT));
    }
    return out;
}

CastDiscovery::CastDiscovery(mdns::BrowseOptions options) : options_(std::move(options)) {}

Devices CastDiscovery::discover(double timeout) {
    auto browser =
        std::make_unique<mdns::Browser>(std::vector<std::string>{CAST_SERVICE}, options_);
    std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, timeout)));
    std::vector<std::string> names;
    for (const auto& e : browser->take_events())
        if (e.kind != mdns::ServiceEvent::Kind::removed &&
            std::find(names.begin(), names.end(), e.name) == names.end())
            names.push_back(e.name);
    Devices found = cast_devices(browser->resolve_all(names, std::chrono::milliseconds(3000)));
    // Locked only after the browse, so `stop` is not held up for its whole length. If the browse
    // throws, the earlier browser stays in place.
    std::lock_guard lock(mutex_);
    if (browser_) {
        // A failure to close is ignored, as the old browser is destroyed just below anyway.
        try {
            browser_->close();
        } catch (...) {
        }
    }
    browser_ = std::move(browser);
    return found;
}

void CastDiscovery::stop() {
    std::lock_guard lock(mutex_);
    if (!browser_) return;
    try {
        browser_->close();
    } catch (...) {
    }
    browser_.reset();
}

Family cast_family(mdns::BrowseOptions options) {
    // Both closures share this one object, so `shutdown` closes the browser that `discover` left
    // open.
    auto discovery = std::make_shared<CastDiscovery>(std::move(options));
    Family family;
    family.key = "chromecast";
    family.discover = [discovery](double timeout) { return discovery->discover(timeout); };
    family.shutdown = [discovery] { discovery->stop(); };
    return family;
}

}  // namespace elvoria::outputs::cast
