/*
 * Turns the addresses found by SSDP into output devices in two phases. Descriptions are fetched
 * one after the other within a time budget, then each renderer is classified on its own thread. A
 * Slot carries the result from that thread to the collecting loop, which keeps the order of the
 * addresses and leaves out renderers that are not ready in time.
 */
#include "elvoria/outputs/dlna/discover.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "elvoria/outputs/dlna/dlna_output.hpp"
#include "elvoria/outputs/dlna/http.hpp"
#include "elvoria/outputs/dlna/ssdp.hpp"
#include "elvoria/outputs/dlna/upnp.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::outputs::dlna {
namespace {

// Owned jointly by the worker and the collector, so a worker that finishes after the collector has
// given up still writes to live memory. The mutex guards `done` and `device`.
struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::shared_ptr<Output> device;
};

}  // namespace

bool listed_renderer(const RendererInfo& info) {
    // Sonos speakers have their own, richer control.
    return util::lower_ascii(info.manufacturer).find("sonos") == std::string::npos;
}

Devices discover_from(const std::vector<std::string>& locations, const DlnaOptions& options) {
    std::vector<RendererInfo> renderers;
    const auto stop_fetching = std::chrono::steady_clock::now() + options.fetch_budget;
    for (const auto& location : locations) {
        // Looked at between fetches only: one already under way is not interrupted and may run
        // past the budget.
        if (std::chrono::steady_clock::now() >= stop_fetching) break;
        // Answers can name any address; only this household's are worth fetching.
        if (!is_local(url_host(location))) continue;
        std::optional<RendererInfo> info;
        try {
            info = parse_description(_http_get(location, 3.0), location);
        } catch (const std::exception&) {
            continue;
        }
        if (info && listed_renderer(*info)) renderers.push_back(std::move(*info));
    }

    std::vector<std::shared_ptr<Slot>> slots;
    for (const auto& info : renderers) {
        auto slot = std::make_shared<Slot>();
        slots.push_back(slot);
        // Detached so that a slow claim cannot delay the return. Everything is captured by value,
        // because `renderers` and `options` may be gone while the thread still runs.
        std::thread([slot, info, claims = options.claims] {
            std::shared_ptr<Output> device;
            try {
                if (!info.yxc.empty()) {
                    device = std::make_shared<MusicCastOutput>(info);
                } else {
                    // Claims are tried in order and the first device returned wins. A claim that
                    // throws ends the search, and the renderer is listed as plain DLNA.
                    for (const auto& claim : claims)
                        if ((device = claim(info))) break;
                    if (!device) device = std::make_shared<DlnaOutput>(info);
                }
            } catch (const std::exception&) {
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
        // The predicate covers a worker that finished before this wait began. The threads run side
        // by side, so time spent waiting on one slot also counts for those after it.
        if (slot->cv.wait_for(lock, options.classify_wait, [&] { return slot->done; }))
            out.push_back(slot->device);
    }
    return out;
}

Devices discover_dlna(double timeout, const DlnaOptions& options) {
    return discover_from(ssdp_search(RENDERER, timeout), options);
}

Family dlna_family(DlnaOptions options) {
    Family family;
    family.key = "dlna";
    // The options are copied into the function, which is called after dlna_family has returned.
    family.discover = [options](double timeout) { return discover_dlna(timeout, options); };
    family.shadowed_kinds = {"dlna"};
    return family;
}

}  // namespace elvoria::outputs::dlna
