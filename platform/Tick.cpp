/*
 * Reads the steady clock in milliseconds and keeps the low 32 bits as the wrapping Tick.
 */
#include "platform/Tick.h"

#include <chrono>

namespace vendrix {

Tick MonotonicTicks::Now() const {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    return static_cast<Tick>(static_cast<std::uint64_t>(ms));
}

const MonotonicTicks& MonotonicTicks::Instance() {
    // One shared instance, built on first use.
    static const MonotonicTicks ticks;
    return ticks;
}

Tick TickNow() { return MonotonicTicks::Instance().Now(); }

}  // namespace vendrix
