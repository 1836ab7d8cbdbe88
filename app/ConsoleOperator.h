#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "operator/OperatorInterface.h"

namespace vendrix {

class Event;
class ServerLog;

// Waits of the console's timed message box. The defaults are the real ones; tests shorten the
// second so that a count-down does not take real seconds.
struct ConsoleTimings {
    std::uint32_t second_ms = 1000;  // one step of the count-down
    std::uint32_t slice_ms = 100;    // longest wait before looking at the cancel event again
};

// The operator interface of `vendrix` run in a terminal. Notices, progress texts, traffic lines
// and the status line go to `out`; a question is answered on `input_fd` (a terminal; -1 when
// none is attached). A question nobody can answer still counts down its time-out and then takes
// its default; a question with no time-out and no one to answer would wait until `cancel`.
//
// On a terminal the status line is kept as the last line and rewritten in place; elsewhere (a
// file, a pipe) it is written as a new line only when more than its clock changed.
// A notice never waits for an OK: an unattended console must not hold the server up.
//
// UI thread only. `cancel` (optional, may be set by any thread) ends a pending question with
// "No", so that a stop request is not held up by a question nobody answers.
class ConsoleOperator : public OperatorInterface {
public:
    ConsoleOperator(std::FILE* out, int input_fd, bool out_is_terminal, Event* cancel = nullptr,
                    ServerLog* log = nullptr, ConsoleTimings timings = {});

    bool IsService() const override { return false; }
    void Notify(const std::string& text, bool log_it, std::uint32_t timeout_ms = 0) override;
    int AskRetry(const std::string& text, int default_answer, int service_answer,
                 std::uint32_t timeout_ms) override;
    void BeginProgress() override;
    void Progress(const std::string& text) override;
    void EndProgress() override;
    void TrafficLine(const std::string& text) override;
    void Title(const std::string& text, bool changed) override;

    // "%d seconds until %s is automatically selected" for the label of `answer`.
    static std::string CountDownText(int seconds, int answer);
    // The quoted label of an answer: "\"OK\"", "\"Yes\"", "\"No\"", otherwise UNKNOWN.
    static std::string AnswerLabel(int answer);

private:
    // Writes whole lines, keeping the status line (on a terminal) below them.
    void WriteLines(const std::string& text);
    void ClearStatus();
    void RedrawStatus();
    void Flush();
    // Reads what is waiting on the input; true with `line` once a whole line has come, or on
    // end of input (`eof`).
    bool ReadLine(std::string& line, bool& eof);
    // Takes a whole line already read; false when none is waiting.
    bool TakeLine(std::string& line);
    int WaitForAnswer(int default_answer, std::uint32_t timeout_ms, bool read_input);

    std::FILE* out_;
    int input_fd_;
    bool terminal_;
    Event* cancel_;
    ServerLog* log_;
    ConsoleTimings timings_;
    std::string status_;        // the last status line
    bool status_shown_ = false; // it is drawn as the terminal's last line
    std::string pending_input_;
};

}  // namespace vendrix
