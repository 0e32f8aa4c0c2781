/*
 * Runs each family's search on its own detached thread, waits a bounded time for the results, and
 * merges them into one table of devices by id. A device found again keeps its earlier object when
 * class and endpoint still match, so whoever holds it goes on using the same one. A grouping
 * change goes to the device first and then refreshes that family's part of the table. The tables
 * of devices, families, errors and causes share mutex_, which is not held while searching,
 * settling or relisting.
 */
#include "elvoria/outputs/registry.hpp"

#include <cxxabi.h>
#include <algorithm>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <thread>
#include <typeinfo>

#include "elvoria/core/debuglog.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::outputs {
namespace {

// What one family's thread hands back. The thread owns a share of it, so a family that
// finishes after the registry stopped waiting writes into a slot nobody reads.
struct Slot {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    Devices devices;
    std::optional<std::string> error;
    std::optional<std::string> cause;  // the family's own words
};

std::string message_of(const std::exception& e) {
    std::string text = e.what();
    if (!text.empty()) return text;
    // An exception without words is named by its readable type. The demangler allocates with
    // malloc, hence the release through free; the text is copied into the returned string before
    // that happens.
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> readable(
        abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
    return status == 0 && readable ? readable.get() : typeid(e).name();
}

}  // namespace

Json sorted_records(const Devices& devices) {
    // The folded name is worked out once per device, not at each comparison. Devices with equal
    // names keep their incoming order.
    std::vector<std::pair<std::string, Json>> keyed;
    for (const auto& d : devices) keyed.emplace_back(util::casefold(d->name()), d->describe());
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::array();
    for (auto& [key, record] : keyed) out.push_back(std::move(record));
    return out;
}

Outputs::Outputs(std::vector<Family> families) : families_(std::move(families)) {}

// Waits for no search thread: each is detached and holds its own copies of what discover() gave
// it.
Outputs::~Outputs() = default;

Json Outputs::discover(double timeout) {
    std::vector<std::shared_ptr<Slot>> slots;
    for (const auto& family : families_) {
        auto slot = std::make_shared<Slot>();
        slots.push_back(slot);
        // Everything is captured by value, because the thread may still run after discover() has
        // returned and its locals are gone.
        std::thread([slot, discover = family.discover, key = family.key, timeout] {
            Devices found;
            std::optional<std::string> error, cause;
            try {
                if (discover) found = discover(timeout);
            } catch (const std::exception& e) {
                // The socket's own words are for the debug log and the diagnostic.
                cause = message_of(e);
                // Said is not derived from std::exception, so this is a cross-cast: it succeeds
                // when the thrown object has both bases. Such words reach the listener unchanged;
                // others are logged and replaced by a general sentence.
                if (dynamic_cast<const Said*>(&e)) {
                    error = e.what();
                } else {
                    debuglog::log.warning("{} : {}", key, *cause);
                    error = tr("la recherche n'a pas abouti");
                }
            } catch (...) {
                cause = "unknown";
                error = tr("la recherche n'a pas abouti");
            }
            // The search ran without this lock. Results and the done flag change together under
            // it, so a waiter that sees done also sees complete results.
            std::lock_guard lock(slot->mutex);
            slot->devices = std::move(found);
            slot->error = std::move(error);
            slot->cause = std::move(cause);
            slot->done = true;
            slot->done_cv.notify_all();
        }).detach();
    }

    std::map<std::string, Devices> found;
    std::map<std::string, std::string> errors, causes;
    // A negative timeout counts as 0. With the defaults, 4.0 seconds and the 25000 ms margin make
    // 29000 ms.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::duration<double>(std::max(0.0, timeout))) +
                late_margin;
    for (std::size_t i = 0; i < families_.size(); ++i) {
        std::unique_lock lock(slots[i]->mutex);
        // A family that is still running contributes neither devices nor an error to this round.
        if (!slots[i]->done_cv.wait_for(lock, wait, [&] { return slots[i]->done; })) continue;
        if (slots[i]->error) {
            errors[families_[i].key] = *slots[i]->error;
            causes[families_[i].key] = slots[i]->cause.value_or(*slots[i]->error);
        } else {
            found[families_[i].key] = std::move(slots[i]->devices);
        }
    }

    // Native hosts are collected from every family before any device is filtered, so the order of
    // families_ does not decide who stands aside.
    std::set<std::string> native;
    for (const auto& family : families_) {
        if (!family.native) continue;
        for (const auto& d : found[family.key])
            if (!d->host.empty()) native.insert(d->host);
        if (family.native_hosts) try {
                for (auto& h : family.native_hosts()) native.insert(std::move(h));
            } catch (const std::exception&) {
            }
    }

    Devices kept;
    std::lock_guard lock(mutex_);
    std::map<std::string, std::shared_ptr<Output>> next;
    std::map<std::string, std::string> next_family;
    for (const auto& family : families_) {
        for (const auto& d : found[family.key]) {
            // The first family to list an id keeps it; later duplicates are skipped.
            if (!d || next.count(d->id)) continue;
            if (family.shadowed_kinds.count(d->kind()) && native.count(d->host)) continue;
            auto old = devices_.find(d->id);
            std::shared_ptr<Output> object = d;
            // The type test comes first, so same_endpoint and refresh_from only ever get an object
            // of their own class. They run with mutex_ held, as does describe() below, and must
            // not call back into this registry.
            if (old != devices_.end() && typeid(*old->second) == typeid(*d) &&
                old->second->same_endpoint(*d)) {
                object = old->second;
                object->refresh_from(*d);
            }
            next[d->id] = object;
            next_family[d->id] = family.key;
            kept.push_back(object);
        }
    }
    // The new table replaces the old one whole, so devices not found this time leave it. Their
    // objects live on while a caller still holds them.
    devices_ = std::move(next);
    family_of_ = std::move(next_family);
    errors_ = std::move(errors);
    causes_ = std::move(causes);
    return sorted_records(kept);
}

std::shared_ptr<Output> Outputs::get(const std::string& ident) const {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(ident);
    if (it == devices_.end()) throw SaidError(tr(UNKNOWN_DEVICE));
    // The caller gets a share of the device, so a discovery that drops it cannot destroy it during
    // use.
    return it->second;
}

Json Outputs::set_group(const std::string& ident, const std::vector<std::string>& member_uids) {
    // An unknown id throws here, before anything is changed. The device call and the pause run
    // unlocked, so other lookups need not wait for them.
    auto device = get(ident);
    device->set_group(member_uids);
    std::this_thread::sleep_for(settle);

    // The family is looked up after the pause; a discovery in between may have dropped the device,
    // which leaves key empty.
    std::string key;
    {
        std::lock_guard lock(mutex_);
        auto it = family_of_.find(ident);
        if (it != family_of_.end()) key = it->second;
    }
    Devices fresh;
    bool relisted = false;
    for (const auto& family : families_)
        if (family.key == key && family.relist) {
            relisted = true;
            if (auto list = family.relist()) fresh = std::move(*list);
        }
    if (!relisted) return device_records();

    std::lock_guard lock(mutex_);
    std::set<std::string> fresh_ids;
    for (const auto& d : fresh) fresh_ids.insert(d->id);
    for (auto it = devices_.begin(); it != devices_.end();) {
        auto f = family_of_.find(it->first);
        if (f != family_of_.end() && f->second == key && !fresh_ids.count(it->first)) {
            // This must come before the erase from devices_, which destroys the id that it->first
            // refers to.
            family_of_.erase(it->first);
            it = devices_.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& d : fresh) {
        auto it = devices_.find(d->id);
        if (it != devices_.end()) {
            // A known id keeps its object and only takes over the fresh details, so holders of the
            // object see them too.
            it->second->refresh_from(*d);
        } else {
            devices_[d->id] = d;
            family_of_[d->id] = key;
        }
    }
    Devices all;
    for (const auto& [id, d] : devices_) all.push_back(d);
    return sorted_records(all);
}

void Outputs::shutdown() {
    // Each family has its own try, so one that fails does not keep the next from shutting down.
    for (const auto& family : families_) try {
            if (family.shutdown) family.shutdown();
        } catch (const std::exception&) {
        }
}

std::map<std::string, std::string> Outputs::causes() const {
    // A copy from the last completed discovery; it has entries for the same families as errors().
    std::lock_guard lock(mutex_);
    return causes_;
}

std::map<std::string, std::string> Outputs::errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
}

Json Outputs::device_records() const {
    // Only the pointers are gathered under the lock; describing the devices happens after it is
    // released.
    Devices all;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, d] : devices_) all.push_back(d);
    }
    return sorted_records(all);
}

}  // namespace elvoria::outputs
