#pragma once
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>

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

    std::string Next();

private:
    Clock clock_;
    std::mutex mutex_;
    std::int32_t day_ = 0;
    std::int32_t counter_ = 0;
};

}  // namespace vendrix
