#pragma once
// Helpers of the window tests: pumping the event loop until something holds.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

namespace vendrix::windowtest {

// Runs the window thread's events until `done()` holds; false after `limit_ms`.
template <class Pred>
bool PumpUntil(Pred done, int limit_ms = 5000) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limit_ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // deleteLater() is honoured by a running event loop; the tests have none.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// Runs the window thread's events for `ms`.
inline void PumpFor(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

}  // namespace vendrix::windowtest
