#pragma once
#include <atomic>
#include <thread>

namespace vendrix {

// The one thread allowed to use an object (a connection, a worker's private state). The owning
// thread binds itself when it starts and is unbound once joined; while nobody is bound (before
// the thread starts, after it ends) any thread may use the object. AssertOwned aborts a debug
// build (NDEBUG unset) when another thread reaches in; release builds check nothing.
//
// Bind, Unbind and AssertOwned may be called from any thread.
class ThreadOwner {
public:
    // From now on only the calling thread passes AssertOwned.
    void Bind() noexcept { owner_.store(std::this_thread::get_id(), std::memory_order_release); }
    // From now on only `owner` passes AssertOwned (an empty id: anybody, as after Unbind). An
    // object lent out for a while uses it to hand ownership back to its home thread.
    void BindTo(std::thread::id owner) noexcept { owner_.store(owner, std::memory_order_release); }
    void Unbind() noexcept { owner_.store(std::thread::id(), std::memory_order_release); }

    // True when nobody is bound or the calling thread is the owner.
    bool IsOwned() const noexcept {
        const std::thread::id owner = owner_.load(std::memory_order_acquire);
        return owner == std::thread::id() || owner == std::this_thread::get_id();
    }

    // Debug builds: aborts naming `owner_name` ("the database thread") when IsOwned is false.
    void AssertOwned(const char* owner_name) const noexcept {
#ifndef NDEBUG
        if (!IsOwned()) Fail(owner_name);
#else
        (void)owner_name;
#endif
    }

private:
    [[noreturn]] static void Fail(const char* owner_name) noexcept;

    std::atomic<std::thread::id> owner_{};
};

}  // namespace vendrix
