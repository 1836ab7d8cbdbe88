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
    // 2000-01-01 00:00:00 local time, worked out once: mktime looks at the time zone file again
    // on every call, which cost more than the rest of Next. A change of the machine's time zone
    // moves this day boundary only at the next start.
    std::time_t epoch2000_ GUARDED_BY(mutex_) = 0;
    bool have_epoch_ GUARDED_BY(mutex_) = false;
};

}  // namespace vendrix
