#pragma once
#include <string>

namespace vendrix {

// printf into a std::string of whatever length the text needs. Any thread.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vendrix
