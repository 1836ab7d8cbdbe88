#pragma once
#include <string>
#include <vector>

namespace vendrix {

// What the launcher-mode query socket reads of the operator's screen: the current title text
// and the traffic list. The application keeps one record of both that every operator interface
// (window, console, service) feeds alike, so the answers do not depend on the mode.
//
// Threads: called on the query socket's thread while the UI thread keeps changing the record;
// an implementation guards its own state.
class OperatorView {
public:
    virtual ~OperatorView() = default;
    // The current title text (empty before the first one was set).
    virtual std::string Caption() const = 0;
    // The traffic lines as shown, time stamp included, newest first.
    virtual std::vector<std::string> TrafficLines() const = 0;
};

}  // namespace vendrix
