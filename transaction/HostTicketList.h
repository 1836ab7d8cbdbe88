#pragma once
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/Event.h"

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
    std::int32_t Take();
    void Release(std::int32_t ticket);
    int Count() const;
    void Clear();

private:
    Event& shutdown_;
    mutable std::mutex mutex_;
    std::int32_t last_;
    std::vector<std::int32_t> in_use_;
};

}  // namespace vendrix
