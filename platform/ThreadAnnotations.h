#pragma once

// Lock contracts the compiler checks. With clang and -Wthread-safety these expand to its
// thread-safety attributes; elsewhere they expand to nothing.
//
//   std::mutex mutex_;
//   int count_ GUARDED_BY(mutex_);
//   void FlushLocked() REQUIRES(mutex_);
//   void Flush() EXCLUDES(mutex_);
//
// std::mutex carries no capability attribute in libstdc++, so guarded members use Mutex and
// MutexLock below, which do.

#include <mutex>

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

// std::mutex with the capability attribute; usable with std::condition_variable_any and, through
// native(), with std::unique_lock<std::mutex> where a std::condition_variable needs one.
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

}  // namespace vendrix
