#pragma once
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "platform/ThreadAnnotations.h"

namespace vendrix {

// Numbers Datawire requests: "%07dV000500" from a counter that restarts each day at
// (day number mod 10) * 100000 + the second of the day, and wraps from 999999 to 1.
// The day number is the count of whole days since 2000-01-01 00:00:00 local time.
//
// One per process, shared by every thread that talks to the host: Next() is thread-safe
// (`mutex_` guards `day_` and `counter_`). The clock is injectable for tests.
class ClientRefGenerator {
public:
    using Clock = std::function<std::time_t()>;

    ClientRefGenerator();  // the system clock
    explicit ClientRefGenerator(Clock clock);

    std::string Next() EXCLUDES(mutex_);

private:
    Clock clock_;
    Mutex mutex_;
    std::int32_t day_ GUARDED_BY(mutex_) = 0;
    std::int32_t counter_ GUARDED_BY(mutex_) = 0;
};

}  // namespace vendrix
