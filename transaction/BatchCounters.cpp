/*
 * Implements the batch counters behind two separate mutexes. One guards the open-item count and
 * its listener, the other the open and held sequences, so drawing a record number never waits on
 * the item count. A record number is the next sequence written as five zero-padded digits.
 */
#include "transaction/BatchCounters.h"

#include <cstdio>
#include <utility>

namespace vendrix {

namespace {
std::string RecordNoText(std::int32_t n) {
    char buf[16];
    // 42 gives "00042"; a held number such as 10001 already fills all five digits.
    std::snprintf(buf, sizeof buf, "%05d", static_cast<int>(n));
    return buf;
}
}  // namespace

std::int32_t BatchCounters::OpenItems() const {
    MutexLock lock(items_mutex_);
    return open_items_;
}

void BatchCounters::SetOpenItems(std::int32_t count) {
    std::function<void(std::int32_t)> listener;
    {
        MutexLock lock(items_mutex_);
        open_items_ = count;
        // The listener is copied under the lock and called after the lock is released, so it may
        // read the counters again without blocking on this mutex.
        listener = listener_;
    }
    if (listener) listener(count);
}

std::int32_t BatchCounters::IncrementOpenItems() {
    std::function<void(std::int32_t)> listener;
    std::int32_t value;
    {
        MutexLock lock(items_mutex_);
        value = ++open_items_;
        listener = listener_;
    }
    if (listener) listener(value);
    return value;
}

void BatchCounters::SetOpenItemsListener(std::function<void(std::int32_t)> listener) {
    MutexLock lock(items_mutex_);
    listener_ = std::move(listener);
}

void BatchCounters::SetSequences(std::int32_t last_open, std::int32_t last_held) {
    MutexLock lock(sequence_mutex_);
    last_open_ = last_open;
    // With last_held 0 the held counter starts at 10000, so the first held row gets 10001.
    last_held_ = last_held < kHeldSequenceBase ? kHeldSequenceBase : last_held;
}

std::int32_t BatchCounters::LastOpenSequence() const {
    MutexLock lock(sequence_mutex_);
    return last_open_;
}

std::int32_t BatchCounters::LastHeldSequence() const {
    MutexLock lock(sequence_mutex_);
    return last_held_;
}

std::int32_t BatchCounters::NextOpenSequence() {
    MutexLock lock(sequence_mutex_);
    return ++last_open_;
}

std::int32_t BatchCounters::NextHeldSequence() {
    MutexLock lock(sequence_mutex_);
    return ++last_held_;
}

std::string BatchCounters::NextOpenRecordNo() { return RecordNoText(NextOpenSequence()); }
std::string BatchCounters::NextHeldRecordNo() { return RecordNoText(NextHeldSequence()); }

}  // namespace vendrix
