#pragma once
#include "operator/OperatorInterface.h"

namespace vendrix {

class OperatorRecord;

// An operator interface that keeps every title text and traffic line in an OperatorRecord and
// passes every call on to the interface the operator actually sees (window, console or
// service). Both are borrowed and must outlive this object. UI thread only, like the interface
// it wraps.
class RecordingOperator : public OperatorInterface {
public:
    RecordingOperator(OperatorInterface& shown, OperatorRecord& record) : shown_(shown), record_(record) {}

    bool IsService() const override { return shown_.IsService(); }
    void Notify(const std::string& text, bool log_it, std::uint32_t timeout_ms = 0) override {
        shown_.Notify(text, log_it, timeout_ms);
    }
    int AskRetry(const std::string& text, int default_answer, int service_answer,
                 std::uint32_t timeout_ms) override {
        return shown_.AskRetry(text, default_answer, service_answer, timeout_ms);
    }
    void BeginProgress() override { shown_.BeginProgress(); }
    void Progress(const std::string& text) override { shown_.Progress(text); }
    void EndProgress() override { shown_.EndProgress(); }
    void TrafficLine(const std::string& text) override;
    void Title(const std::string& text, bool changed) override;

private:
    OperatorInterface& shown_;
    OperatorRecord& record_;
};

}  // namespace vendrix
