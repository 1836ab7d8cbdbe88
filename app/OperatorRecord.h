#pragma once
#include <cstddef>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include "client/OperatorView.h"
#include "platform/ThreadAnnotations.h"

namespace vendrix {

// The title text and the traffic list as the operator sees them, kept alike in every mode
// (window, console, service) so that the launcher-mode query socket answers the same
// everywhere. A traffic line is stamped as the window stamps it (TrafficStamp) and goes on top;
// when the list grows past kTrafficLimit lines it is cut back to the kTrafficKept newest.
//
// Threads: SetTitle and AddTrafficLine are called on the UI thread; Caption and TrafficLines on
// the query socket's thread. `mutex_` guards the title and the list.
class OperatorRecord : public OperatorView {
public:
    static constexpr std::size_t kTrafficLimit = 50;
    static constexpr std::size_t kTrafficKept = 25;

    void SetTitle(const std::string& text);
    void AddTrafficLine(const std::string& text);  // stamped with the local time now
    void AddTrafficLine(const std::string& text, std::time_t when);

    std::string Caption() const override;
    std::vector<std::string> TrafficLines() const override;

private:
    mutable Mutex mutex_;
    std::string title_ GUARDED_BY(mutex_);
    std::deque<std::string> traffic_ GUARDED_BY(mutex_);  // newest first
};

}  // namespace vendrix
