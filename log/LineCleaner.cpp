#include "log/LineCleaner.h"

namespace vendrix {

// Placeholder: the full cleaning rules come with the logging work.
std::string CleanLogLine(const std::string& line) { return line; }

}  // namespace vendrix
