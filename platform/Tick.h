#pragma once
#include <cstdint>

namespace vendrix {

// A 32-bit millisecond tick from the monotonic clock. It wraps after about 49.7 days,
// so elapsed times are always computed as an unsigned difference.
using Tick = std::uint32_t;

// Source of ticks; tests inject their own to avoid waiting out protocol time-outs.
class TickSource {
public:
    virtual ~TickSource() = default;
    virtual Tick Now() const = 0;
};

// The process's monotonic clock. Thread-safe.
class MonotonicTicks final : public TickSource {
public:
    Tick Now() const override;
    static const MonotonicTicks& Instance();
};

// Milliseconds from `earlier` to `later`, correct across one wrap-around.
constexpr std::uint32_t TickElapsed(Tick earlier, Tick later) { return later - earlier; }

// True when more than `ms` milliseconds have passed from `start` to `now`.
constexpr bool TickExpired(Tick start, Tick now, std::uint32_t ms) { return TickElapsed(start, now) > ms; }

// Current tick of the monotonic clock.
Tick TickNow();

}  // namespace vendrix
