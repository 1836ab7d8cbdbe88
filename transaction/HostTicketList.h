#pragma once
#include <cstdint>
#include <vector>

#include "platform/Event.h"
#include "platform/ThreadAnnotations.h"

namespace vendrix {

// The tickets of the dispatcher's running threads: one per host worker or discovery thread.
// Stop waits until the list is empty, so a ticket must be released by the thread that holds it
// on every path. Once the shutdown event is set no new ticket is issued.
//
// All members are thread-safe; `mutex_` guards `last_` and `in_use_`. The shutdown event is
// borrowed and must outlive the list.
class HostTicketList {
public:
    static constexpr std::int32_t kMaxTicket = 999999;

    // `last_issued` is where the sequence starts (tests use it to reach the wrap).
    explicit HostTicketList(Event& shutdown, std::int32_t last_issued = 0);
    HostTicketList(const HostTicketList&) = delete;
    HostTicketList& operator=(const HostTicketList&) = delete;

    // The next ticket (1..999999, wrapping to 1, skipping tickets still in use), recorded as in
    // use; 0 when the shutdown event is set.
    std::int32_t Take() EXCLUDES(mutex_);
    void Release(std::int32_t ticket) EXCLUDES(mutex_);
    int Count() const EXCLUDES(mutex_);
    void Clear() EXCLUDES(mutex_);

private:
    Event& shutdown_;
    mutable Mutex mutex_;
    std::int32_t last_ GUARDED_BY(mutex_);
    std::vector<std::int32_t> in_use_ GUARDED_BY(mutex_);
};

}  // namespace vendrix
