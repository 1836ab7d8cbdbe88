#pragma once
#include <string>

namespace vendrix {

// Every lane session, host connection and database handle takes a descriptor, and a burst of
// lane connections must not leave the card host's connection or a reversal without one. The
// server calls this at start: the soft open-file limit is raised to the hard limit (which the
// service unit sets). False with `error` when the limit cannot be read or set. Main thread,
// before any other thread starts.
bool RaiseOpenFileLimit(std::string& error);

}  // namespace vendrix
