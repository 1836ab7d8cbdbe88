#pragma once

// Lock contracts the compiler checks. With clang and -Wthread-safety these expand to its
// thread-safety attributes; elsewhere they expand to nothing.
//
//   std::mutex mutex_;
//   int count_ GUARDED_BY(mutex_);
//   void FlushLocked() REQUIRES(mutex_);
//   void Flush() EXCLUDES(mutex_);
//
// std::mutex carries no capability attribute in libstdc++, so guarded members use Mutex,
// MutexLock and CondVar below, which do.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

#if defined(__clang__)
#define VENDRIX_TSA(x) __attribute__((x))
#else
#define VENDRIX_TSA(x)
#endif

#define CAPABILITY(x) VENDRIX_TSA(capability(x))
#define SCOPED_CAPABILITY VENDRIX_TSA(scoped_lockable)
#define GUARDED_BY(x) VENDRIX_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) VENDRIX_TSA(pt_guarded_by(x))
#define REQUIRES(...) VENDRIX_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VENDRIX_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VENDRIX_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VENDRIX_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VENDRIX_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VENDRIX_TSA(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VENDRIX_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VENDRIX_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VENDRIX_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) VENDRIX_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VENDRIX_TSA(no_thread_safety_analysis)

namespace vendrix {

// std::mutex with the capability attribute; CondVar waits on it through native().
class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
    std::mutex& native() { return mutex_; }

private:
    std::mutex mutex_;
};

// Scoped holder of a Mutex, checked by the analysis.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mutex_;
};

// std::shared_mutex with the capability attribute: writers take WriterMutexLock, readers
// ReaderMutexLock; members read under either are REQUIRES_SHARED, written ones REQUIRES.
class CAPABILITY("mutex") SharedMutex {
public:
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    void lock_shared() ACQUIRE_SHARED() { mutex_.lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { mutex_.unlock_shared(); }

private:
    std::shared_mutex mutex_;
};

class SCOPED_CAPABILITY WriterMutexLock {
public:
    explicit WriterMutexLock(SharedMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~WriterMutexLock() RELEASE() { mutex_.unlock(); }
    WriterMutexLock(const WriterMutexLock&) = delete;
    WriterMutexLock& operator=(const WriterMutexLock&) = delete;

private:
    SharedMutex& mutex_;
};

class SCOPED_CAPABILITY ReaderMutexLock {
public:
    explicit ReaderMutexLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) {
        mutex_.lock_shared();
    }
    ~ReaderMutexLock() RELEASE() { mutex_.unlock_shared(); }
    ReaderMutexLock(const ReaderMutexLock&) = delete;
    ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

private:
    SharedMutex& mutex_;
};

// Condition variable for a Mutex the caller already holds (through a MutexLock). The wait
// releases and re-takes the mutex inside; to the analysis the caller holds it throughout.
// Built on std::condition_variable over the Mutex's own std::mutex: the generic
// condition_variable_any adds an inner mutex that every waiter and notifier contends for.
class CondVar {
public:
    void Wait(Mutex& mutex) REQUIRES(mutex) NO_THREAD_SAFETY_ANALYSIS {
        Held held(mutex);
        cv_.wait(held.lock);
    }

    // Waits until `done()` holds; `done` runs with the mutex held.
    template <typename Predicate>
    void Wait(Mutex& mutex, Predicate done) REQUIRES(mutex) NO_THREAD_SAFETY_ANALYSIS {
        Held held(mutex);
        cv_.wait(held.lock, std::move(done));
    }

    // False when the time ran out (a spurious wake returns true).
    bool WaitFor(Mutex& mutex, std::chrono::milliseconds timeout) REQUIRES(mutex)
        NO_THREAD_SAFETY_ANALYSIS {
        Held held(mutex);
        return cv_.wait_for(held.lock, timeout) == std::cv_status::no_timeout;
    }

    // Waits until `done()` holds or the time runs out; returns `done()`.
    template <typename Predicate>
    bool WaitFor(Mutex& mutex, std::chrono::milliseconds timeout, Predicate done) REQUIRES(mutex)
        NO_THREAD_SAFETY_ANALYSIS {
        Held held(mutex);
        return cv_.wait_for(held.lock, timeout, std::move(done));
    }

    // Waits until `done()` holds or the deadline passes; returns `done()`.
    template <typename Clock, typename Duration, typename Predicate>
    bool WaitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline,
                   Predicate done) REQUIRES(mutex) NO_THREAD_SAFETY_ANALYSIS {
        Held held(mutex);
        return cv_.wait_until(held.lock, deadline, std::move(done));
    }

    void NotifyOne() noexcept { cv_.notify_one(); }
    void NotifyAll() noexcept { cv_.notify_all(); }

private:
    // Lends the caller's lock to the wait and hands it back afterwards, still held.
    struct Held {
        explicit Held(Mutex& mutex) : lock(mutex.native(), std::adopt_lock) {}
        ~Held() { lock.release(); }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        std::unique_lock<std::mutex> lock;
    };

    std::condition_variable cv_;
};

}  // namespace vendrix
