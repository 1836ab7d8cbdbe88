/*
 * Implements Event with a mutex-guarded flag and condition variable for plain Wait. Each event
 * also keeps a list of shared Waiter records that Set notifies, which is how WaitAny and OnSet
 * learn of a Set on an event whose lock they are not holding. WaitAny registers one Waiter with
 * every event it names, then loops: it clears the waiter's flag, tries to consume each event in
 * index order, and sleeps on the waiter's own cv if none was set. A Subscription adds a Waiter
 * holding a callback and removes it when destroyed or overwritten.
 */
#include "platform/Event.h"

#include <algorithm>
#include <utility>

namespace vendrix {

// Shared between an Event's waiter list and a waiting thread; the shared_ptr keeps it alive while
// Set, working from a copy of the list, may still touch it after it has been removed.
struct Event::Waiter {
    Mutex mutex;
    CondVar cv;
    bool woken GUARDED_BY(mutex) = false;
    std::function<void()> on_set;  // a subscription: called instead of waking the cv
};

Event::Subscription::Subscription(const Event* event, std::shared_ptr<Waiter> waiter)
    : event_(event), waiter_(std::move(waiter)) {}

Event::Subscription::Subscription(Subscription&& other) noexcept
    : event_(std::exchange(other.event_, nullptr)), waiter_(std::move(other.waiter_)) {}

Event::Subscription& Event::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        // Drops this subscription's own registration before taking over the other's, so the old
        // callback is no longer listed on its event.
        if (event_ != nullptr) event_->RemoveWaiter(waiter_);
        event_ = std::exchange(other.event_, nullptr);
        waiter_ = std::move(other.waiter_);
    }
    return *this;
}

Event::Subscription::~Subscription() {
    if (event_ != nullptr) event_->RemoveWaiter(waiter_);
}

Event::Subscription Event::OnSet(std::function<void()> on_set) const {
    auto waiter = std::make_shared<Waiter>();
    waiter->on_set = std::move(on_set);
    // Any Set that starts after AddWaiter returns sees the callback; a Set already past its list
    // copy does not.
    AddWaiter(waiter);
    return Subscription(this, std::move(waiter));
}

Event::Event(Mode mode, bool initially_set) : mode_(mode), signalled_(initially_set) {}

Event::~Event() = default;

void Event::Set() {
    std::vector<std::shared_ptr<Waiter>> waiters;
    {
        MutexLock lock(mutex_);
        signalled_ = true;
        // The list is copied under the lock and walked outside it, so callbacks and waiter locks
        // are never taken while mutex_ is held; this copy is also why a callback can run once
        // after its subscription ends.
        waiters = waiters_;
    }
    // A manual event wakes every plain Wait; an auto event wakes one, since only one Wait can
    // consume the signal. Every listed waiter is notified in both modes, and WaitAny callers then
    // race in TryConsumeLocked.
    if (mode_ == Mode::Manual)
        cv_.NotifyAll();
    else
        cv_.NotifyOne();
    for (auto& w : waiters) {
        if (w->on_set) {
            w->on_set();
            continue;
        }
        // Setting woken under the waiter's own mutex pairs with WaitAny clearing it under that
        // mutex, so a wake between its check and its wait is not lost.
        MutexLock lock(w->mutex);
        w->woken = true;
        w->cv.NotifyAll();
    }
}

void Event::Reset() {
    MutexLock lock(mutex_);
    signalled_ = false;
}

bool Event::IsSet() const {
    MutexLock lock(mutex_);
    return signalled_;
}

// Caller holds mutex_. For an auto event the signal is taken here, so of several threads that find
// it set, only the first gets true.
bool Event::TryConsumeLocked() {
    if (!signalled_) return false;
    if (mode_ == Mode::Auto) signalled_ = false;
    return true;
}

bool Event::Wait(std::uint32_t timeout_ms) {
    MutexLock lock(mutex_);
    auto signalled = [&]() REQUIRES(mutex_) { return signalled_; };
    if (timeout_ms == kInfinite) {
        cv_.Wait(mutex_, signalled);
    } else if (!cv_.WaitFor(mutex_, std::chrono::milliseconds(timeout_ms), signalled)) {
        return false;
    }
    // Reached only with signalled_ true and mutex_ still held, so no other waiter can consume the
    // signal in between.
    return TryConsumeLocked();
}

void Event::AddWaiter(const std::shared_ptr<Waiter>& w) const {
    MutexLock lock(mutex_);
    waiters_.push_back(w);
}

void Event::RemoveWaiter(const std::shared_ptr<Waiter>& w) const {
    MutexLock lock(mutex_);
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
}

int Event::WaitAny(std::initializer_list<Event*> events, std::uint32_t timeout_ms) {
    return WaitAny(std::vector<Event*>(events), timeout_ms);
}

int Event::WaitAny(const std::vector<Event*>& events, std::uint32_t timeout_ms) {
    auto waiter = std::make_shared<Waiter>();
    for (Event* e : events) e->AddWaiter(waiter);
    // The deadline is fixed once, so wake-ups that find no event set do not extend the total wait;
    // with kInfinite it is computed but not used.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int result = -1;
    for (;;) {
        {
            // Clear before checking so that a Set between the check and the wait is not lost.
            MutexLock lock(waiter->mutex);
            waiter->woken = false;
        }
        // Events are tried in index order and the scan stops at the first one consumed, so for
        // auto events one call takes at most one signal.
        for (std::size_t i = 0; i < events.size() && result < 0; ++i) {
            MutexLock lock(events[i]->mutex_);
            if (events[i]->TryConsumeLocked()) result = static_cast<int>(i);
        }
        if (result >= 0) break;
        MutexLock lock(waiter->mutex);
        auto woken = [&]() REQUIRES(waiter->mutex) { return waiter->woken; };
        if (timeout_ms == kInfinite) {
            waiter->cv.Wait(waiter->mutex, woken);
        } else if (!waiter->cv.WaitUntil(waiter->mutex, deadline, woken)) {
            break;
        }
    }
    // A Set that copied an event's list earlier may still mark this waiter woken after removal;
    // the shared_ptr keeps it valid.
    for (Event* e : events) e->RemoveWaiter(waiter);
    if (result < 0) {
        // One last look: a Set may have landed just as the time ran out.
        for (std::size_t i = 0; i < events.size() && result < 0; ++i) {
            MutexLock lock(events[i]->mutex_);
            if (events[i]->TryConsumeLocked()) result = static_cast<int>(i);
        }
    }
    return result;
}

}  // namespace vendrix
