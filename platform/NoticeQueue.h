#pragma once
#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "platform/Event.h"
#include "platform/ThreadAnnotations.h"

namespace vendrix {

// What a worker thread tells the operator interface.
enum class NoticeKind {
    Sending,   // a traffic line for an outgoing exchange; `param` is the traffic kind
    Received,  // a traffic line for an answer; `param` is the traffic kind
    Text,      // free text for the operator
};

struct Notice {
    NoticeKind kind = NoticeKind::Text;
    int param = 0;
    std::string text;
};

// The traffic line shown for a sending or received notice of the given traffic kind
// (1 batch detail, 2 batch trailer, 3 service discovery, 20..22 dial, anything else an auth).
std::string TrafficLineText(NoticeKind kind, int traffic_kind);

// The operator-notice queue: any thread posts, the UI thread drains. Posting never blocks on
// the UI. When nobody drains (service mode without a window), the oldest notices are dropped
// once `capacity` are waiting, so the queue cannot grow without bound.
// All members are thread-safe; `mutex_` guards `notices_` and `dropped_`.
class NoticeQueue {
public:
    static constexpr std::size_t kDefaultCapacity = 10000;

    explicit NoticeQueue(std::size_t capacity = kDefaultCapacity);
    NoticeQueue(const NoticeQueue&) = delete;
    NoticeQueue& operator=(const NoticeQueue&) = delete;

    void Post(Notice notice);
    // Traffic notices; the text is filled from TrafficLineText.
    void PostSending(int traffic_kind);
    void PostReceived(int traffic_kind);
    void PostText(std::string text);

    // Removes and returns every waiting notice, oldest first.
    std::vector<Notice> Drain();
    // Removes the oldest notice; false when none waits.
    bool TryPop(Notice& out);
    std::size_t Size() const;
    // How many notices were dropped because the queue was full.
    std::size_t Dropped() const;

    // Set while notices wait (auto-reset), so the UI thread can wait on it with other events.
    Event& Available() { return available_; }

private:
    const std::size_t capacity_;
    mutable Mutex mutex_;
    std::deque<Notice> notices_ GUARDED_BY(mutex_);
    std::size_t dropped_ GUARDED_BY(mutex_) = 0;
    Event available_{Event::Mode::Auto};
};

}  // namespace vendrix
