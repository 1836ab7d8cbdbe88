#include "app/ServiceOperator.h"

#include "log/ServerLog.h"

namespace vendrix {

ServiceOperator::ServiceOperator(ServerLog* log) : log_(log) {}

void ServiceOperator::Notify(const std::string& text, bool log_it, std::uint32_t) {
    if (!log_it) return;
    ServerLog& log = log_ ? *log_ : ServerLog::Instance();
    log.Log("%s", text.c_str());
}

// Nobody can answer a service, but the log keeps the question so that the reason for the
// service's choice can be found afterwards.
int ServiceOperator::AskRetry(const std::string& text, int, int service_answer, std::uint32_t) {
    ServerLog& log = log_ ? *log_ : ServerLog::Instance();
    log.Log("%s", text.c_str());
    return service_answer;
}

}  // namespace vendrix
