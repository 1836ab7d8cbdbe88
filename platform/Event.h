#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "platform/ThreadAnnotations.h"

namespace vendrix {

// A kernel-style event: manual reset (stays set until Reset) or auto reset (one successful
// wait consumes the signal). Every member is thread-safe.
//
// Events can be waited on together (WaitAny); for that each event keeps a list of waiters
// that it notifies on Set. An Event must outlive every wait that names it.
class Event {
public:
    enum class Mode { Manual, Auto };
    static constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

    explicit Event(Mode mode = Mode::Manual, bool initially_set = false);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set() EXCLUDES(mutex_);
    void Reset() EXCLUDES(mutex_);
    bool IsSet() const EXCLUDES(mutex_);

    // Waits up to `timeout_ms` (kInfinite: no limit). True when the event was signalled;
    // an auto-reset event is then cleared.
    bool Wait(std::uint32_t timeout_ms = kInfinite) EXCLUDES(mutex_);

    // Waits for the first of several events. Returns its index, or -1 on time-out.
    // When several are set, the lowest index wins (as with WaitForMultipleObjects).
    static int WaitAny(std::initializer_list<Event*> events, std::uint32_t timeout_ms = kInfinite);
    static int WaitAny(const std::vector<Event*>& events, std::uint32_t timeout_ms = kInfinite);

private:
    struct Waiter;

public:
    // While it lives, every Set calls the function given to OnSet. Move-only.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(const Event* event, std::shared_ptr<Waiter> waiter);
        Subscription(Subscription&& other) noexcept;
        Subscription& operator=(Subscription&& other) noexcept;
        ~Subscription();

    private:
        const Event* event_ = nullptr;
        std::shared_ptr<Waiter> waiter_;
    };

    // Lets another kind of wait end on this event: `on_set` runs on the setting thread, after
    // the event is set and outside its lock, at every Set until the subscription ends. It may
    // still run once just after the subscription has ended, so it must own what it touches.
    // It must be quick and must not wait. Thread-safe.
    Subscription OnSet(std::function<void()> on_set) const EXCLUDES(mutex_);

private:
    bool TryConsumeLocked() REQUIRES(mutex_);
    void AddWaiter(const std::shared_ptr<Waiter>& w) const EXCLUDES(mutex_);
    void RemoveWaiter(const std::shared_ptr<Waiter>& w) const EXCLUDES(mutex_);

    const Mode mode_;
    mutable Mutex mutex_;
    CondVar cv_;
    bool signalled_ GUARDED_BY(mutex_);
    mutable std::vector<std::shared_ptr<Waiter>> waiters_ GUARDED_BY(mutex_);
};

}  // namespace vendrix
