#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/ThreadAnnotations.h"

namespace vendrix {

// The open batch's counters: the number of open rows and the last record sequences used for
// open (not held) rows and for held rows. The batch writer sets them at start and advances them;
// validation reads the open-item count and host-answer interpretation draws sequences.
// Every member is thread-safe; each counter has its own lock, and no lock is held while the
// open-item listener runs.
class BatchCounters {
public:
    static constexpr std::int32_t kHeldSequenceBase = 10000;  // held rows number from 10001
    static constexpr std::int32_t kBatchFullItems = 975;

    BatchCounters() = default;
    BatchCounters(const BatchCounters&) = delete;
    BatchCounters& operator=(const BatchCounters&) = delete;

    // ---- open-item counter ----
    std::int32_t OpenItems() const EXCLUDES(items_mutex_);
    void SetOpenItems(std::int32_t count) EXCLUDES(items_mutex_);
    std::int32_t IncrementOpenItems() EXCLUDES(items_mutex_);  // returns the new count
    // Called with the new value after every set or increment (for the status display). Set it
    // before other threads use the counters.
    void SetOpenItemsListener(std::function<void(std::int32_t)> listener) EXCLUDES(items_mutex_);

    // ---- sequence counter ----
    // Sets the last sequences used; a held value below 10000 is raised to 10000.
    void SetSequences(std::int32_t last_open, std::int32_t last_held) EXCLUDES(sequence_mutex_);
    std::int32_t LastOpenSequence() const EXCLUDES(sequence_mutex_);
    std::int32_t LastHeldSequence() const EXCLUDES(sequence_mutex_);
    std::int32_t NextOpenSequence() EXCLUDES(sequence_mutex_);  // increments and returns
    std::int32_t NextHeldSequence() EXCLUDES(sequence_mutex_);  // increments and returns
    // The same, written "%05d" as a record number.
    std::string NextOpenRecordNo();
    std::string NextHeldRecordNo();

    // ---- current batch number (1..999) ----
    // Kept by the batch writer (set at its start and after every close); read by the batch
    // totals answer. 1 until the writer sets it.
    std::int32_t BatchNumber() const { return batch_number_.load(); }
    void SetBatchNumber(std::int32_t number) { batch_number_.store(number); }

private:
    mutable Mutex items_mutex_;
    std::int32_t open_items_ GUARDED_BY(items_mutex_) = 0;
    std::function<void(std::int32_t)> listener_ GUARDED_BY(items_mutex_);

    mutable Mutex sequence_mutex_;
    std::int32_t last_open_ GUARDED_BY(sequence_mutex_) = 0;
    std::int32_t last_held_ GUARDED_BY(sequence_mutex_) = kHeldSequenceBase;

    std::atomic<std::int32_t> batch_number_{1};
};

}  // namespace vendrix
