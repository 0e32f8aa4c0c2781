/*
 * Turns the locations of SSDP answers into output devices in two parallel stages. Detached
 * threads, one per local host, fetch and parse descriptions into a shared table; then one detached
 * thread per accepted renderer picks its device class. The caller waits on each stage with a time
 * limit and goes on with what has arrived. State shared with the threads is held by shared_ptr,
 * because a slow thread may outlive the call that started it.
 */
#include "elvoria/outputs/dlna/discover.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "elvoria/outputs/dlna/dlna_output.hpp"
#include "elvoria/outputs/dlna/http.hpp"
#include "elvoria/outputs/dlna/ssdp.hpp"
#include "elvoria/outputs/dlna/upnp.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::outputs::dlna {
namespace {

constexpr double DESCRIPTION_TIMEOUT = 3.0;

// Where one classification thread leaves its result for the waiting caller; `mutex` guards `done`
// and `device`.
struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::shared_ptr<Output> device;
};

}  // namespace

// Matches in any letter case and anywhere in the name, so "Sonos, Inc." is left out; a description
// without a manufacturer is listed.
bool listed_renderer(const RendererInfo& info) {
    // Sonos speakers have their own, richer control.
    return util::lower_ascii(info.manufacturer).find("sonos") == std::string::npos;
}

Devices discover_from(const std::vector<std::string>& locations, const DlnaOptions& options) {
    // One thread per host, fetching that host's descriptions in turn until its budget is
    // spent: a host that answers slowly, or not at all, costs only its own devices.
    struct Fetched {
        std::mutex mutex;
        std::condition_variable cv;
        std::size_t hosts_left = 0;
        // One entry per location, at the same index, so renderers keep the order of `locations`
        // whichever host answers first.
        std::vector<std::optional<RendererInfo>> infos;
    };
    auto fetched = std::make_shared<Fetched>();
    fetched->infos.resize(locations.size());
    std::map<std::string, std::vector<std::size_t>> by_host;
    std::vector<std::string> hosts;
    for (std::size_t i = 0; i < locations.size(); ++i) {
        std::string host = url_host(locations[i]);
        // Answers can name any address; only this household's are worth fetching.
        if (!is_local(host)) continue;
        auto& list = by_host[host];
        // An empty list means the host is new, so each host gets exactly one thread.
        if (list.empty()) hosts.push_back(host);
        list.push_back(i);
    }
    // Set before any thread starts, since each one counts it down.
    fetched->hosts_left = hosts.size();
    const auto start = std::chrono::steady_clock::now();
    const auto budget = options.fetch_budget;
    for (const auto& host : hosts) {
        std::vector<std::pair<std::size_t, std::string>> mine;
        // Copied, as the thread may still run after `locations` is gone.
        for (auto i : by_host[host]) mine.emplace_back(i, locations[i]);
        std::thread([fetched, mine = std::move(mine), stop = start + budget] {
            for (const auto& [index, location] : mine) {
                // Checked only between fetches; one already begun is not cut short.
                if (std::chrono::steady_clock::now() >= stop) break;
                std::optional<RendererInfo> info;
                try {
                    info = parse_description(_http_get(location, DESCRIPTION_TIMEOUT), location);
                } catch (const std::exception&) {
                    // A failed fetch costs this location only; the host's next one is still tried.
                    continue;
                }
                if (!info || !listed_renderer(*info)) continue;
                std::lock_guard lock(fetched->mutex);
                fetched->infos[index] = std::move(info);
            }
            std::lock_guard lock(fetched->mutex);
            --fetched->hosts_left;
            fetched->cv.notify_all();
        }).detach();
    }
    std::vector<RendererInfo> renderers;
    {
        std::unique_lock lock(fetched->mutex);
        // The last fetch begun within the budget may take its own time-out to end.
        const auto end = start + budget +
                         std::chrono::milliseconds(static_cast<long>(DESCRIPTION_TIMEOUT * 1000)) +
                         std::chrono::milliseconds(500);
        // With the default budget this is at most 4 + 3 + 0.5 = 7.5 seconds from `start`. Past it,
        // hosts still busy are left out.
        fetched->cv.wait_until(lock, end, [&] { return fetched->hosts_left == 0; });
        for (auto& info : fetched->infos)
            if (info) renderers.push_back(std::move(*info));
    }

    std::vector<std::shared_ptr<Slot>> slots;
    for (const auto& info : renderers) {
        auto slot = std::make_shared<Slot>();
        slots.push_back(slot);
        std::thread([slot, info, claims = options.claims] {
            std::shared_ptr<Output> device;
            try {
                if (!info.yxc.empty()) {
                    device = std::make_shared<MusicCastOutput>(info);
                } else {
                    // The first claim to return a device wins, so their order matters.
                    for (const auto& claim : claims)
                        if ((device = claim(info))) break;
                    if (!device) device = std::make_shared<DlnaOutput>(info);
                }
            } catch (const std::exception&) {
                // A probe that throws still leaves the renderer usable as plain DLNA.
                device = std::make_shared<DlnaOutput>(info);
            }
            std::lock_guard lock(slot->mutex);
            slot->device = std::move(device);
            slot->done = true;
            slot->cv.notify_all();
        }).detach();
    }
    Devices out;
    for (const auto& slot : slots) {
        std::unique_lock lock(slot->mutex);
        // The threads already run side by side, but each wait begins once the previous slot is
        // settled.
        if (slot->cv.wait_for(lock, options.classify_wait, [&] { return slot->done; }))
            out.push_back(slot->device);
    }
    return out;
}

// `timeout` covers the search alone; fetching and classifying come on top.
Devices discover_dlna(double timeout, const DlnaOptions& options) {
    return discover_from(ssdp_search(RENDERER, timeout), options);
}

Family dlna_family(DlnaOptions options) {
    Family family;
    family.key = "dlna";
    family.discover = [options](double timeout) { return discover_dlna(timeout, options); };
    family.shadowed_kinds = {"dlna"};
    return family;
}

}  // namespace elvoria::outputs::dlna
