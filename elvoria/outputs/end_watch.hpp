#pragma once
// Whether a device that was given one stream has stopped at its end by itself: it must
// have played since the reset, not been stopped by the user, and the switch from the old
// stream to the new one (a brief stop) must not count.

#include <chrono>
#include <mutex>

namespace elvoria::outputs {

class EndWatch {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr double GRACE = 3.0;

    void reset(Clock::time_point now = Clock::now());
    void user_stopped();
    // Returns whether the track has ended.
    bool update(bool playing, bool stopped, Clock::time_point now = Clock::now());

  private:
    std::mutex mutex_;
    bool seen_playing_ = false;
    bool user_stop_ = false;
    Clock::time_point since_ = Clock::now();
};

}  // namespace elvoria::outputs
