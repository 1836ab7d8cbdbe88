/*
 * Runs tasks on threads that are started only when needed and never exceed max_workers. TryRun
 * counts a task as busy the moment it queues it, and starts a thread only when busy_ equals the
 * thread count. A worker lowers busy_ after the task and its captures are gone, then wakes
 * WaitForRoom callers and runs the after-task hook. Stop sets stopping_, takes the thread list and
 * joins it; workers empty pending_ before exiting. Stop then clears stopping_, so later TryRun
 * calls start new threads.
 */
#include "platform/WorkerPool.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace vendrix {

// A max_workers of 0 becomes 1, so the pool can always run at least one task.
WorkerPool::WorkerPool(std::size_t max_workers) : max_workers_(std::max<std::size_t>(max_workers, 1)) {}

WorkerPool::~WorkerPool() {
    Stop();
}

bool WorkerPool::HasRoom() const {
    MutexLock lock(mutex_);
    return !stopping_ && busy_ < max_workers_;
}

bool WorkerPool::TryRun(std::function<void()> task) {
    {
        MutexLock lock(mutex_);
        if (stopping_ || busy_ >= max_workers_) return false;
        // Every started worker is busy: one more, kept from now on.
        if (busy_ == threads_.size()) {
            try {
                threads_.emplace_back([this] { WorkerLoop(); });
            } catch (const std::system_error&) {
                // Nothing has been queued or counted yet, so the task is dropped and every counter
                // stays as it was.
                return false;
            }
            ++started_;
        }
        pending_.push_back(std::move(task));
        ++busy_;
        peak_busy_ = std::max(peak_busy_, busy_);
    }
    // The notification comes after the lock is released, so the woken worker does not block on it
    // at once.
    work_.NotifyOne();
    return true;
}

bool WorkerPool::WaitForRoom(std::chrono::milliseconds timeout) {
    MutexLock lock(mutex_);
    return room_.WaitFor(mutex_, timeout,
                         [&]() REQUIRES(mutex_) { return !stopping_ && busy_ < max_workers_; });
}

void WorkerPool::Stop() {
    std::vector<std::thread> threads;
    {
        MutexLock lock(mutex_);
        stopping_ = true;
        // Taking the list out lets the joins run without the lock, which workers need in order to
        // finish.
        threads.swap(threads_);
    }
    work_.NotifyAll();
    // Each worker runs what is still pending before it ends.
    for (std::thread& t : threads) t.join();
    MutexLock lock(mutex_);
    // Clearing the flag lets the pool accept tasks again.
    stopping_ = false;
}

void WorkerPool::WorkerLoop() {
    for (;;) {
        std::function<void()> task;
        {
            MutexLock lock(mutex_);
            work_.Wait(mutex_, [&]() REQUIRES(mutex_) { return !pending_.empty() || stopping_; });
            // Even while stopping, a non-empty queue is still run, so every accepted task
            // executes.
            if (pending_.empty()) return;  // stopping with nothing left
            task = std::move(pending_.front());
            pending_.pop_front();
        }
        task();
        task = nullptr;  // what the task holds goes before the worker counts as free
        {
            MutexLock lock(mutex_);
            --busy_;
        }
        room_.NotifyAll();
        if (after_task_) after_task_();
    }
}

std::size_t WorkerPool::Busy() const {
    MutexLock lock(mutex_);
    return busy_;
}

std::size_t WorkerPool::PeakBusy() const {
    MutexLock lock(mutex_);
    return peak_busy_;
}

std::size_t WorkerPool::Threads() const {
    MutexLock lock(mutex_);
    return threads_.size();
}

std::uint64_t WorkerPool::ThreadsStarted() const {
    MutexLock lock(mutex_);
    return started_;
}

}  // namespace vendrix
