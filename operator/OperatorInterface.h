#pragma once
#include <cstdint>
#include <string>

namespace vendrix {

// Answers of the timed message box, numbered as the message-box results the management tools
// know: 1 OK, 6 Yes, 7 No.
inline constexpr int kAnswerOk = 1;
inline constexpr int kAnswerYes = 6;
inline constexpr int kAnswerNo = 7;

// Caption of every message the server shows to its operator.
inline constexpr const char* kMessageCaption = "FDMS North (CardNet)";

// What the server shows its operator: the message box (Notify, AskRetry), the progress line of
// the start-up and shutdown sequences, the traffic lines and the status (title) line.
//
// Threads: every member is called on the UI thread only (the thread that runs the sequences and
// the main loop). Worker threads reach the operator through the NoticeQueue, which the UI thread
// drains into TrafficLine.
class OperatorInterface {
public:
    virtual ~OperatorInterface() = default;

    // True for the service: nothing is ever shown, every notice is only logged.
    virtual bool IsService() const = 0;

    // The message box. With `log_it` the text is written to the server log first. A timeout
    // of 0 waits without limit where the interface waits at all.
    virtual void Notify(const std::string& text, bool log_it, std::uint32_t timeout_ms = 0) = 0;

    // A Yes/No question. Returns kAnswerYes or kAnswerNo; `default_answer` when nobody answers
    // within `timeout_ms` (0: no limit) or nobody can answer. A service answers `service_answer`
    // at once without showing anything.
    virtual int AskRetry(const std::string& text, int default_answer, int service_answer,
                         std::uint32_t timeout_ms) = 0;

    // The progress window of the sequences: shown with a first text, changed between steps,
    // closed at the end of the sequence.
    virtual void BeginProgress() = 0;
    virtual void Progress(const std::string& text) = 0;
    virtual void EndProgress() = 0;

    // One traffic line (already worded); the interface adds the time stamp.
    virtual void TrafficLine(const std::string& text) = 0;

    // The title / status line, called with every refresh.
    // `changed` is false when only the clock in it moved since the last call.
    virtual void Title(const std::string& text, bool changed) = 0;
};

}  // namespace vendrix
