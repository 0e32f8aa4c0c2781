/*
 * Latches what was seen since the last reset() under one mutex and lets update() judge the end
 * from it; user_stopped() bars an end until the next reset().
 */
#include "elvoria/outputs/end_watch.hpp"

namespace elvoria::outputs {

void EndWatch::reset(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    seen_playing_ = false;
    user_stop_ = false;
    since_ = now;
}

void EndWatch::user_stopped() {
    std::lock_guard lock(mutex_);
    user_stop_ = true;
}

bool EndWatch::update(bool playing, bool stopped, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (playing) seen_playing_ = true;
    std::chrono::duration<double> since = now - since_;
    // A stop 2.9 s after reset() is not an end, one at 3.1 s is.
    return seen_playing_ && stopped && !user_stop_ && since.count() > GRACE;
}

}  // namespace elvoria::outputs
