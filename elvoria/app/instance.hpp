#pragma once
// The instance limit: each running program holds an exclusive lock on one of
// instance-1.lock .. instance-5.lock in the data folder; the system drops it when
// the process ends, even after a crash.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "elvoria/util/json.hpp"

namespace elvoria::app {

class InstanceLock {
  public:
    explicit InstanceLock(std::filesystem::path folder);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the first free slot among 1..clamp(limit). Throws std::system_error when a
    // lock file cannot be created or opened.
    bool acquire(const Json& limit);
    void release();
    // Writes instance-N.json with the port and key for later starts.
    void publish(int port);
    // Asks the instance of slot 1 to come to the front; true when it answered 204.
    bool wake_first() const;

    // Sends `command` to the first running instance that takes it (through the port and
    // key it published); its JSON answer, or nothing when none answered.
    std::optional<Json> ask_running(const std::string& command, const Json& body) const;

    int slot() const { return slot_; }
    const std::string& key() const { return key_; }

  private:
    std::filesystem::path folder_;
    int fd_ = -1;
    int slot_ = 0;
    std::string key_;
};

// Every slot lock at once: while held, no instance runs or can start, so the data
// folder's files have no other writer.
class EverySlot {
  public:
    explicit EverySlot(const std::filesystem::path& folder);
    ~EverySlot();
    EverySlot(const EverySlot&) = delete;
    EverySlot& operator=(const EverySlot&) = delete;
    bool held() const { return held_; }

  private:
    std::vector<int> fds_;
    bool held_ = false;
};

}  // namespace elvoria::app
