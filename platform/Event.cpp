#include "platform/Event.h"

#include <algorithm>

namespace vendrix {

struct Event::Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool woken = false;
};

Event::Event(Mode mode, bool initially_set) : mode_(mode), signalled_(initially_set) {}

Event::~Event() = default;

void Event::Set() {
    std::vector<std::shared_ptr<Waiter>> waiters;
    {
        std::lock_guard lock(mutex_);
        signalled_ = true;
        waiters = waiters_;
    }
    if (mode_ == Mode::Manual)
        cv_.notify_all();
    else
        cv_.notify_one();
    for (auto& w : waiters) {
        std::lock_guard lock(w->mutex);
        w->woken = true;
        w->cv.notify_all();
    }
}

void Event::Reset() {
    std::lock_guard lock(mutex_);
    signalled_ = false;
}

bool Event::IsSet() const {
    std::lock_guard lock(mutex_);
    return signalled_;
}

bool Event::TryConsumeLocked() {
    if (!signalled_) return false;
    if (mode_ == Mode::Auto) signalled_ = false;
    return true;
}

bool Event::Wait(std::uint32_t timeout_ms) {
    std::unique_lock lock(mutex_);
    if (timeout_ms == kInfinite) {
        cv_.wait(lock, [&] { return signalled_; });
    } else if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return signalled_; })) {
        return false;
    }
    return TryConsumeLocked();
}

void Event::AddWaiter(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(mutex_);
    waiters_.push_back(w);
}

void Event::RemoveWaiter(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(mutex_);
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
}

int Event::WaitAny(std::initializer_list<Event*> events, std::uint32_t timeout_ms) {
    return WaitAny(std::vector<Event*>(events), timeout_ms);
}

int Event::WaitAny(const std::vector<Event*>& events, std::uint32_t timeout_ms) {
    auto waiter = std::make_shared<Waiter>();
    for (Event* e : events) e->AddWaiter(waiter);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int result = -1;
    for (;;) {
        {
            // Clear before checking so that a Set between the check and the wait is not lost.
            std::lock_guard lock(waiter->mutex);
            waiter->woken = false;
        }
        for (std::size_t i = 0; i < events.size() && result < 0; ++i) {
            std::lock_guard lock(events[i]->mutex_);
            if (events[i]->TryConsumeLocked()) result = static_cast<int>(i);
        }
        if (result >= 0) break;
        std::unique_lock lock(waiter->mutex);
        if (timeout_ms == kInfinite) {
            waiter->cv.wait(lock, [&] { return waiter->woken; });
        } else if (!waiter->cv.wait_until(lock, deadline, [&] { return waiter->woken; })) {
            break;
        }
    }
    for (Event* e : events) e->RemoveWaiter(waiter);
    if (result < 0) {
        // One last look: a Set may have landed just as the time ran out.
        for (std::size_t i = 0; i < events.size() && result < 0; ++i) {
            std::lock_guard lock(events[i]->mutex_);
            if (events[i]->TryConsumeLocked()) result = static_cast<int>(i);
        }
    }
    return result;
}

}  // namespace vendrix
