#pragma once
#include <cstdint>

#include "platform/Tick.h"

namespace vendrix {

// When a service tries its interface start-up again after a failure that may pass by itself
// (the host unreachable, the lane port taken): the first pause, then each one doubled up to a
// longest pause, until a start-up succeeds. Nobody is there to answer "Retry?", and a service
// that gave up would sit idle until someone noticed.
//
// Threads: the control thread only.
class StartupRetry {
public:
    static constexpr std::uint32_t kFirstPauseMs = 30 * 1000;
    static constexpr std::uint32_t kLongestPauseMs = 5 * 60 * 1000;

    // `ticks` is borrowed and must outlive the object. A longest pause below the first is
    // raised to it.
    explicit StartupRetry(const TickSource& ticks, std::uint32_t first_pause_ms = kFirstPauseMs,
                          std::uint32_t longest_pause_ms = kLongestPauseMs);

    // A start-up failed: schedules the next one and returns its pause.
    std::uint32_t Failed();
    // A start-up succeeded, or a person asked for one: the next failure waits the first pause.
    void Reset();

    bool Pending() const { return pending_; }
    // True once the pause of a pending retry is over.
    bool Due() const;
    // Milliseconds until a pending retry is due (0 when due or none is pending).
    std::uint32_t RemainingMs() const;

private:
    const TickSource& ticks_;
    const std::uint32_t first_ms_;
    const std::uint32_t longest_ms_;
    std::uint32_t next_ms_;
    bool pending_ = false;
    Tick since_ = 0;
    std::uint32_t pause_ms_ = 0;
};

}  // namespace vendrix
