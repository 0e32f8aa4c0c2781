#pragma once
// The instance limit: each running program holds an exclusive lock on one of
// instance-1.lock .. instance-5.lock in the data folder; the system drops it when
// the process ends, even after a crash.

#include <filesystem>
#include <string>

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

    int slot() const { return slot_; }
    const std::string& key() const { return key_; }

  private:
    std::filesystem::path folder_;
    int fd_ = -1;
    int slot_ = 0;
    std::string key_;
};

}  // namespace elvoria::app
