/*
 * Posts notices into a bounded deque under one mutex and sets the auto-reset Available event after
 * each post; the UI thread takes them with Drain or TryPop. Traffic notices get their display line
 * from TrafficLineText when posted, chosen by the traffic kind. When the deque is full, the oldest
 * notice gives way to the new one and a counter records the loss.
 */
#include "platform/NoticeQueue.h"

#include <utility>

namespace vendrix {

std::string TrafficLineText(NoticeKind kind, int traffic_kind) {
    if (kind == NoticeKind::Sending) {
        // Unlisted sending kinds, 0 among them, fall back to the IP auth line; received kinds 2
        // and 22 have no line of their own and also get the auth response line.
        switch (traffic_kind) {
            case 1: return "Sending Batch Detail (IP) to FDMS.";
            case 2: return "Sending Batch Trailer (IP) to FDMS.";
            case 3: return "Sending Service Discovery Request to FDMS.";
            case 20: return "Sending Auth Request (Dial) to FDMS.";
            case 21: return "Sending Batch Detail (Dial) to FDMS.";
            case 22: return "Sending Batch Trailer (Dial) to FDMS.";
            default: return "Sending Auth Request (IP) to FDMS.";
        }
    }
    if (kind == NoticeKind::Received) {
        switch (traffic_kind) {
            case 1: return "Batch Response Received (IP) from FDMS.";
            case 3: return "Service Discovery Response Received from FDMS.(Pinging Servers will commence.)";
            case 20: return "Auth Response Received (Dial) from FDMS.";
            case 21: return "Batch Response Received (Dial) from FDMS.";
            default: return "Auth Response Received (IP) from FDMS.";
        }
    }
    // Text notices have no traffic line; their text comes from the caller.
    return std::string();
}

// A capacity of 0 is raised to 1, so Post always has room after dropping one.
NoticeQueue::NoticeQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

void NoticeQueue::Post(Notice notice) {
    {
        MutexLock lock(mutex_);
        // Dropping the oldest keeps the newest: with capacity 2 and A, B waiting, posting C leaves
        // B, C and dropped_ at 1.
        if (notices_.size() >= capacity_) {
            notices_.pop_front();
            ++dropped_;
        }
        notices_.push_back(std::move(notice));
    }
    // Set after the lock is released, so a woken UI thread does not block on mutex_. Several posts
    // can leave a single signal, so a drainer woken once should empty the queue.
    available_.Set();
}

void NoticeQueue::PostSending(int traffic_kind) {
    Post(Notice{NoticeKind::Sending, traffic_kind, TrafficLineText(NoticeKind::Sending, traffic_kind)});
}

void NoticeQueue::PostReceived(int traffic_kind) {
    Post(Notice{NoticeKind::Received, traffic_kind, TrafficLineText(NoticeKind::Received, traffic_kind)});
}

void NoticeQueue::PostText(std::string text) { Post(Notice{NoticeKind::Text, 0, std::move(text)}); }

std::vector<Notice> NoticeQueue::Drain() {
    MutexLock lock(mutex_);
    // Moving the notices out and clearing the deque happen under one lock, so no post can land
    // between them and be lost.
    std::vector<Notice> out(std::make_move_iterator(notices_.begin()), std::make_move_iterator(notices_.end()));
    notices_.clear();
    return out;
}

bool NoticeQueue::TryPop(Notice& out) {
    MutexLock lock(mutex_);
    if (notices_.empty()) return false;
    out = std::move(notices_.front());
    notices_.pop_front();
    return true;
}

std::size_t NoticeQueue::Size() const {
    MutexLock lock(mutex_);
    return notices_.size();
}

std::size_t NoticeQueue::Dropped() const {
    MutexLock lock(mutex_);
    return dropped_;
}

}  // namespace vendrix
