#pragma once
#include <string>

namespace vendrix {

// Removes encrypted frames, key and challenge spans and the administrative marker from a
// stamped log line before it is written. Pure; any thread.
std::string CleanLogLine(const std::string& line);

}  // namespace vendrix
