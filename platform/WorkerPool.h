#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "platform/ThreadAnnotations.h"

namespace vendrix {

// A bounded set of worker threads that stay alive between tasks. A thread is started only when
// every started one is busy, up to `max_workers`, and is then kept, parked on a condition
// variable, until Stop. There is no queue behind the workers: a task is accepted only when it can
// start at once, so work beyond the cap waits wherever the caller keeps it (TryRun says no,
// WaitForRoom says when to try again).
//
// Every task TryRun accepted runs exactly once, also when Stop comes first. Tasks run without
// the lock held; they must not throw and must not call Stop (it would wait for them).
//
// Threads: TryRun, HasRoom, WaitForRoom and the counters may be called from any thread. Stop
// (and the destructor) by the owner only, one call at a time, never from a task. `mutex_` guards
// the pending tasks, the thread list and the counters.
class WorkerPool {
public:
    explicit WorkerPool(std::size_t max_workers);
    ~WorkerPool();  // Stop()
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Whether TryRun would accept a task now (fewer than max_workers busy, not stopping).
    bool HasRoom() const EXCLUDES(mutex_);

    // Hands `task` to an idle worker, starting one when none is idle. False (task dropped
    // unrun) when max_workers tasks are running, while Stop runs, or when a thread could not
    // be started.
    bool TryRun(std::function<void()> task) EXCLUDES(mutex_);

    // Runs `hook` on a worker thread after each task, once that worker counts as free (so it
    // may hand the pool the next task itself). Set before the first TryRun; the hook must not
    // throw and must not call Stop.
    void SetAfterTask(std::function<void()> hook) { after_task_ = std::move(hook); }

    // Waits until HasRoom() or `timeout` passes; returns HasRoom().
    bool WaitForRoom(std::chrono::milliseconds timeout) EXCLUDES(mutex_);

    // Lets the accepted tasks finish, then ends and joins every worker. The pool can be used
    // again afterwards (it starts new threads).
    void Stop() EXCLUDES(mutex_);

    std::size_t MaxWorkers() const { return max_workers_; }
    std::size_t Busy() const EXCLUDES(mutex_);              // tasks accepted and not finished
    std::size_t PeakBusy() const EXCLUDES(mutex_);          // the most tasks ever running at once
    std::size_t Threads() const EXCLUDES(mutex_);           // worker threads alive now
    std::uint64_t ThreadsStarted() const EXCLUDES(mutex_);  // worker threads started in all

private:
    void WorkerLoop() EXCLUDES(mutex_);

    const std::size_t max_workers_;
    std::function<void()> after_task_;  // set before any worker runs, read-only after
    mutable Mutex mutex_;
    CondVar work_;  // a task is pending, or Stop began
    CondVar room_;  // a task finished
    // Accepted tasks no worker has taken yet; never more than the idle workers.
    std::deque<std::function<void()>> pending_ GUARDED_BY(mutex_);
    std::vector<std::thread> threads_ GUARDED_BY(mutex_);
    std::size_t busy_ GUARDED_BY(mutex_) = 0;
    std::size_t peak_busy_ GUARDED_BY(mutex_) = 0;
    std::uint64_t started_ GUARDED_BY(mutex_) = 0;
    bool stopping_ GUARDED_BY(mutex_) = false;
};

}  // namespace vendrix
