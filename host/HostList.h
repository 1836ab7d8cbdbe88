#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "platform/ThreadAnnotations.h"

namespace vendrix {

// The ordered list of Datawire transaction hosts (at most four after a discovery, two when
// seeded with the fixed hosts) and the position of the one in use. Used as a ring: moving past
// the last host makes the next read start again at the first.
//
// One per process, shared by the processing, discovery and batch-close threads. Every member
// holds `mutex_` for the whole operation, so a reader never sees a half-replaced list.
class HostList {
public:
    HostList() = default;
    HostList(const HostList&) = delete;
    HostList& operator=(const HostList&) = delete;

    // Replaces the list with the non-empty texts in argument order; current becomes none.
    // True when the list is non-empty afterwards.
    bool SetHosts(const std::string& h1, const std::string& h2, const std::string& h3, const std::string& h4)
        EXCLUDES(mutex_);

    // The host in use (the first one when none is selected). False when the list is empty.
    bool CurrentHost(std::string& host) EXCLUDES(mutex_);

    // Moves to the next host (none -> first, last -> none, which reads as the first) and
    // returns it. False when the list is empty.
    bool NextHost(std::string& host) EXCLUDES(mutex_);

    // Moves like NextHost without reading. False when the list is empty.
    bool Advance() EXCLUDES(mutex_);

    std::vector<std::string> Hosts() const EXCLUDES(mutex_);
    std::size_t Size() const EXCLUDES(mutex_);

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    void AdvanceLocked() REQUIRES(mutex_);

    mutable Mutex mutex_;
    std::vector<std::string> hosts_ GUARDED_BY(mutex_);
    std::size_t current_ GUARDED_BY(mutex_) = kNone;
};

}  // namespace vendrix
