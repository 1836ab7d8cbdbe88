#include "app/ServiceOperator.h"

#include "app/StderrReport.h"
#include "log/ServerLog.h"

namespace vendrix {

ServiceOperator::ServiceOperator(ServerLog* log) : log_(log) {}

// Every notice also goes to standard error, the journal of a service, at warning level: what a
// service would show its operator is nearly always a fault.
void ServiceOperator::Notify(const std::string& text, bool log_it, std::uint32_t) {
    ReportToStderr(true, kPriorityWarning, text);
    if (!log_it) return;
    ServerLog& log = log_ ? *log_ : ServerLog::Instance();
    log.Log("%s", text.c_str());
}

// Nobody can answer a service, but the log keeps the question so that the reason for the
// service's choice can be found afterwards.
int ServiceOperator::AskRetry(const std::string& text, int, int service_answer, std::uint32_t) {
    ServerLog& log = log_ ? *log_ : ServerLog::Instance();
    log.Log("%s", text.c_str());
    ReportToStderr(true, kPriorityWarning, text);
    return service_answer;
}

}  // namespace vendrix
