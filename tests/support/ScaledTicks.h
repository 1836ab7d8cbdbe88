#pragma once
// A clock that runs `factor` times faster than the monotonic clock, so that protocol time-outs
// of many seconds pass in a few real milliseconds while the order of events stays real.
#include "platform/Tick.h"

namespace vendrix::test {

class ScaledTicks final : public TickSource {
public:
    explicit ScaledTicks(std::uint32_t factor) : factor_(factor), start_(TickNow()) {}
    Tick Now() const override { return start_ + TickElapsed(start_, TickNow()) * factor_; }

private:
    std::uint32_t factor_;
    Tick start_;
};

}  // namespace vendrix::test
