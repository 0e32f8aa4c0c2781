#pragma once
// The "dlna" family: every renderer answering SSDP, sorted into MusicCast, families that
// probe a renderer's host to claim it (LinkPlay), and plain DLNA. Sonos is left out.

#include <functional>
#include <memory>
#include <vector>

#include "elvoria/outputs/dlna/description.hpp"
#include "elvoria/outputs/registry.hpp"

namespace elvoria::outputs::dlna {

// A family's claim on a renderer: its own device object, or nothing.
using Claim = std::function<std::shared_ptr<Output>(const RendererInfo&)>;

struct DlnaOptions {
    std::vector<Claim> claims;
    // How long one renderer's classification may take before it is dropped.
    std::chrono::milliseconds classify_wait{10000};
    // How long one host's descriptions are fetched, one after the other (hosts are
    // fetched in parallel): a host that never replies, or replies a byte at a time,
    // would otherwise outlast the registry's wait and hide every renderer.
    std::chrono::milliseconds fetch_budget{4000};
};

// Whether a description belongs to a renderer this family lists.
bool listed_renderer(const RendererInfo& info);
Devices discover_from(const std::vector<std::string>& locations, const DlnaOptions& options);
Devices discover_dlna(double timeout = 3.0, const DlnaOptions& options = {});

Family dlna_family(DlnaOptions options = {});

}  // namespace elvoria::outputs::dlna
