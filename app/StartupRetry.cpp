/*
 * Computes a doubling retry pause capped at a longest pause, and tracks against a tick source when
 * the pending retry is due.
 */
#include "app/StartupRetry.h"

#include <algorithm>

namespace vendrix {

StartupRetry::StartupRetry(const TickSource& ticks, std::uint32_t first_pause_ms, std::uint32_t longest_pause_ms)
    : ticks_(ticks),
      first_ms_(first_pause_ms),
      longest_ms_(std::max(first_pause_ms, longest_pause_ms)),
      next_ms_(first_pause_ms) {}

std::uint32_t StartupRetry::Failed() {
    pause_ms_ = next_ms_;
    // Checking half the cap before doubling keeps the product from passing the cap or overflowing:
    // with the defaults the pauses run 30, 60, 120 and 240 s, then 300 s each time.
    next_ms_ = next_ms_ >= longest_ms_ / 2 ? longest_ms_ : next_ms_ * 2;
    pending_ = true;
    since_ = ticks_.Now();
    return pause_ms_;
}

void StartupRetry::Reset() {
    next_ms_ = first_ms_;
    pending_ = false;
}

bool StartupRetry::Due() const { return pending_ && TickElapsed(since_, ticks_.Now()) >= pause_ms_; }

std::uint32_t StartupRetry::RemainingMs() const {
    if (!pending_) return 0;
    const std::uint32_t elapsed = TickElapsed(since_, ticks_.Now());
    return elapsed >= pause_ms_ ? 0 : pause_ms_ - elapsed;
}

}  // namespace vendrix
