#pragma once
// The speaker this launch last played to, so that shutdown stops only that one.

#include <mutex>
#include <optional>
#include <string>

namespace elvoria::api {

class ActiveDevice {
  public:
    void set(std::optional<std::string> uid) {
        std::lock_guard lock(mutex_);
        uid_ = std::move(uid);
    }
    std::optional<std::string> take() {
        std::lock_guard lock(mutex_);
        auto out = std::move(uid_);
        uid_.reset();
        return out;
    }

  private:
    std::mutex mutex_;
    std::optional<std::string> uid_;
};

}  // namespace elvoria::api
