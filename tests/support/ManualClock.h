#pragma once
// A clock that moves only when the test moves it, so that a pause of minutes passes at once and
// nothing happens before the test says the time has come.
#include <atomic>

#include "platform/Tick.h"

namespace vendrix::test {

class ManualClock final : public TickSource {
public:
    Tick Now() const override { return now_.load(); }
    void Advance(std::uint32_t ms) { now_.fetch_add(ms); }

private:
    std::atomic<Tick> now_{0xFFFFF000u};  // close to the wrap, so the pauses cross it
};

}  // namespace vendrix::test
