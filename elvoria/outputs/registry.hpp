#pragma once
// The registry of every non-Sonos device: discovers all families in parallel, keeps one
// object per device across discoveries (so a track in progress keeps being followed)
// and finds devices by uid. Families plug in through `Family`; the registry knows
// nothing of any protocol.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "elvoria/outputs/output.hpp"

namespace elvoria::outputs {

using Devices = std::vector<std::shared_ptr<Output>>;

struct Family {
    std::string key;
    // Runs on a thread of its own; throws to report the family's failure.
    std::function<Devices(double timeout)> discover;
    // Kinds of this family's devices that stand aside when another family drives the
    // same host natively (a HEOS player also answering as a plain DLNA renderer).
    std::set<std::string> shadowed_kinds;
    // Whether this family's hosts are driven natively, and further such hosts it knows
    // of (players behind one connection). Failures of `native_hosts` are ignored.
    bool native = false;
    std::function<std::vector<std::string>()> native_hosts;
    // After a regrouping: the family's devices afresh, nothing when it cannot tell.
    std::function<std::optional<Devices>()> relist;
    std::function<void()> shutdown;
};

class Outputs {
  public:
    explicit Outputs(std::vector<Family> families);
    ~Outputs();
    Outputs(const Outputs&) = delete;
    Outputs& operator=(const Outputs&) = delete;

    // Device records of every family, sorted by name; `errors()` then holds the failures.
    Json discover(double timeout = 4.0);
    std::shared_ptr<Output> get(const std::string& ident) const;
    Json set_group(const std::string& ident, const std::vector<std::string>& member_uids);
    void shutdown();
    // Each failed family's sentence for the listener, and its own words for a diagnostic.
    std::map<std::string, std::string> errors() const;
    std::map<std::string, std::string> causes() const;
    Json device_records() const;

    // How much longer than its time-out a family may take before it is left behind,
    // and how long devices settle after regrouping.
    std::chrono::milliseconds late_margin{25000};
    std::chrono::milliseconds settle{1500};

  private:
    std::vector<Family> families_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Output>> devices_;
    std::map<std::string, std::string> family_of_;
    std::map<std::string, std::string> errors_;
    std::map<std::string, std::string> causes_;
};

// Device records sorted by case-folded name.
Json sorted_records(const Devices& devices);

}  // namespace elvoria::outputs
