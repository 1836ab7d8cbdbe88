#pragma once
#include <string>

namespace vendrix {

// Priority prefixes a service manager reads at the start of a line on standard error (the
// syslog levels): error, warning, notice, informational.
inline constexpr const char* kPriorityError = "<3>";
inline constexpr const char* kPriorityWarning = "<4>";
inline constexpr const char* kPriorityNotice = "<5>";
inline constexpr const char* kPriorityInfo = "<6>";

// Writes "vendrix: " + `text` as one line on standard error (line breaks in the text become
// blanks), preceded by `priority` when `service`: a service's standard error is the journal,
// which keeps the line at that level. Any thread; one write per line.
void ReportToStderr(bool service, const char* priority, const std::string& text);

}  // namespace vendrix
