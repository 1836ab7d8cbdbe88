#pragma once
#include "operator/OperatorInterface.h"

namespace vendrix {

class ServerLog;

// The operator interface of a service: nobody is there to see anything, so a notice is only
// written to the log (when the caller asks for that) and to standard error, the service
// manager's journal; a question gets the service's answer at once (the question is logged). UI thread only, like every operator interface.
class ServiceOperator : public OperatorInterface {
public:
    explicit ServiceOperator(ServerLog* log = nullptr);  // null: the process-wide log

    bool IsService() const override { return true; }
    void Notify(const std::string& text, bool log_it, std::uint32_t timeout_ms = 0) override;
    int AskRetry(const std::string& text, int default_answer, int service_answer,
                 std::uint32_t timeout_ms) override;
    void BeginProgress() override {}
    void Progress(const std::string&) override {}
    void EndProgress() override {}
    void TrafficLine(const std::string&) override {}
    void Title(const std::string&, bool) override {}

private:
    ServerLog* log_;
};

}  // namespace vendrix
