#pragma once
#include <ctime>
#include <string>

namespace vendrix {

// The stamp before every traffic line the operator sees: "[%m/%d/%y %H:%M:%S] " for `when` in
// local time. Any thread.
std::string TrafficStamp(std::time_t when);

}  // namespace vendrix
