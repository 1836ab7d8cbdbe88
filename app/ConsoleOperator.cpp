/*
 * Terminal operator for the server. Every notice, progress text, traffic line and question goes
 * through WriteLines, which clears the status line, prints the text with plain line ends and
 * redraws the status below it. Title stores the status line in status_, and status_shown_ records
 * whether it is on screen, so ClearStatus only erases a drawn line. AskRetry prints the question
 * and hands off to WaitForAnswer, which polls input_fd_ in slices, checks cancel_ between them and
 * counts the time-out down. Input is buffered in pending_input_, so lines typed ahead serve later
 * questions.
 */
#include "app/ConsoleOperator.h"

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>

#include "log/ServerLog.h"
#include "platform/Event.h"
#include "platform/Text.h"
#include "platform/Tick.h"

namespace vendrix {

namespace {

// Carriage return, then erase to end of line: the current terminal line is rewritten in place.
constexpr const char* kClearLine = "\r\033[K";

// Message texts carry Windows line ends; a terminal wants plain ones.
std::string TerminalText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // A CR LF pair becomes one LF and a lone CR becomes LF, so "A CR LF B CR C" prints as three
    // lines.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') continue;
            out += '\n';
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

ConsoleOperator::ConsoleOperator(std::FILE* out, int input_fd, bool out_is_terminal, Event* cancel, ServerLog* log,
                                 ConsoleTimings timings)
    : out_(out), input_fd_(input_fd), terminal_(out_is_terminal), cancel_(cancel), log_(log), timings_(timings) {
    // A zero second would end every count-down step at once, and a zero slice would make poll
    // return immediately and spin, so both are raised to 1 ms.
    if (timings_.second_ms == 0) timings_.second_ms = 1;
    if (timings_.slice_ms == 0) timings_.slice_ms = 1;
}

std::string ConsoleOperator::AnswerLabel(int answer) {
    switch (answer) {
        case kAnswerOk: return "\"OK\"";
        case kAnswerYes: return "\"Yes\"";
        case kAnswerNo: return "\"No\"";
        default: return "UNKNOWN";
    }
}

std::string ConsoleOperator::CountDownText(int seconds, int answer) {
    return std::to_string(seconds) + " seconds until " + AnswerLabel(answer) + " is automatically selected";
}

void ConsoleOperator::Flush() { std::fflush(out_); }

void ConsoleOperator::ClearStatus() {
    if (terminal_ && status_shown_) {
        std::fputs(kClearLine, out_);
        status_shown_ = false;
    }
}

void ConsoleOperator::RedrawStatus() {
    if (terminal_ && !status_.empty()) {
        std::fputs(status_.c_str(), out_);
        status_shown_ = true;
    }
}

void ConsoleOperator::WriteLines(const std::string& text) {
    ClearStatus();
    const std::string lines = TerminalText(text);
    std::fputs(lines.c_str(), out_);
    std::fputc('\n', out_);
    RedrawStatus();
    Flush();
}

void ConsoleOperator::Notify(const std::string& text, bool log_it, std::uint32_t) {
    if (log_it) {
        // The given log is used when set, otherwise the process-wide one. The time-out argument is
        // ignored, since a notice never waits.
        ServerLog& log = log_ ? *log_ : ServerLog::Instance();
        log.Log("%s", text.c_str());
    }
    WriteLines(std::string(kMessageCaption) + ": " + text);
}

int ConsoleOperator::AskRetry(const std::string& text, int default_answer, int, std::uint32_t timeout_ms) {
    WriteLines(std::string(kMessageCaption) + ": " + text);
    // A server started in the background of a terminal must not read it (that would stop the
    // process); it is treated like one without a terminal.
    const bool can_answer =
        input_fd_ >= 0 && (!::isatty(input_fd_) || ::tcgetpgrp(input_fd_) == ::getpgrp());
    if (!can_answer && timeout_ms == 0) return default_answer;
    if (can_answer) {
        WriteLines("Answer y (Yes) or n (No), Enter for " + AnswerLabel(default_answer) + ":");
    } else {
        // Nobody can answer, but the time-out still runs: taking the default at once would turn
        // a "retry" default into a loop without pause.
        WriteLines("No terminal to answer on.");
    }
    const int answer = WaitForAnswer(default_answer, timeout_ms, can_answer);
    WriteLines(answer == kAnswerYes ? "Yes" : "No");
    return answer;
}

bool ConsoleOperator::ReadLine(std::string& line, bool& eof) {
    eof = false;
    if (TakeLine(line)) return true;
    char buffer[256];
    // A single read takes up to 256 bytes; any partial line it holds stays in pending_input_ for
    // the next call.
    const ssize_t n = ::read(input_fd_, buffer, sizeof buffer);
    // Zero bytes or a hard error ends the input. EINTR and EAGAIN fall through to TakeLine, which
    // returns false, so the caller polls again.
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        eof = true;
        return true;
    }
    if (n > 0) pending_input_.append(buffer, static_cast<std::size_t>(n));
    return TakeLine(line);
}

bool ConsoleOperator::TakeLine(std::string& line) {
    const auto newline = pending_input_.find('\n');
    if (newline == std::string::npos) return false;
    line = pending_input_.substr(0, newline);
    pending_input_.erase(0, newline + 1);
    return true;
}

int ConsoleOperator::WaitForAnswer(int default_answer, std::uint32_t timeout_ms, bool read_input) {
    // The count-down runs only for time-outs of two seconds or more; a shorter one waits out
    // its time without a line, 0 waits for the operator without limit.
    const bool count_down = timeout_ms >= 2000;
    // For example, 5000 ms shows 5 seconds and steps down once per second_ms, while 2500 ms
    // truncates to 2.
    int seconds_left = count_down ? static_cast<int>(timeout_ms / 1000) : 0;
    // Without a count-down, the wait is scaled by second_ms. For example, 1500 ms with the default
    // 1000 stays 1500, and with a test second of 10 it becomes 15. A time-out of 0 stays 0,
    // meaning no limit.
    const std::uint32_t limit_ms =
        count_down ? 0 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(timeout_ms) * timings_.second_ms / 1000);

    auto show_count_down = [&] {
        const std::string text = CountDownText(seconds_left, default_answer);
        if (terminal_) {
            std::fputs(kClearLine, out_);
            std::fputs(text.c_str(), out_);
        } else {
            std::fputs(text.c_str(), out_);
            std::fputc('\n', out_);
        }
        Flush();
    };
    auto end_count_down = [&] {
        if (count_down && terminal_) {
            std::fputc('\n', out_);
            Flush();
        }
    };

    if (count_down) show_count_down();
    const Tick started = TickNow();
    Tick step_started = started;
    for (;;) {
        // Cancel is looked at before input, so a set cancel event answers No even when a line is
        // waiting.
        if (cancel_ && cancel_->IsSet()) {
            end_count_down();
            return kAnswerNo;
        }
        pollfd p{read_input ? input_fd_ : -1, POLLIN, 0};  // a negative descriptor is only waited out
        std::string line;
        // Lines already buffered are taken before polling, with no wait.
        bool have_line = read_input && TakeLine(line);  // a line typed ahead of the last one
        const int ready = have_line ? 0 : ::poll(&p, 1, static_cast<int>(timings_.slice_ms));
        if (have_line || ready > 0) {
            bool eof = false;
            if (have_line || (p.revents & (POLLIN | POLLHUP | POLLERR))) {
                if (have_line || ReadLine(line, eof)) {
                    if (eof) {
                        end_count_down();
                        return default_answer;
                    }
                    const std::string word = Lower(Trim(line, " \t\r"));
                    int answer = 0;
                    // Enter alone takes the default. Any other word leaves answer at 0, and the
                    // loop waits for another line.
                    if (word.empty()) answer = default_answer;
                    if (word == "y" || word == "yes") answer = kAnswerYes;
                    if (word == "n" || word == "no") answer = kAnswerNo;
                    if (answer != 0) {
                        end_count_down();
                        return answer;
                    }
                }
            }
        }
        const Tick now = TickNow();
        if (count_down) {
            // Each step is measured from the previous step, not from the start, so each shown
            // second lasts at least second_ms.
            if (TickElapsed(step_started, now) >= timings_.second_ms) {
                step_started = now;
                if (--seconds_left <= 0) {
                    end_count_down();
                    return default_answer;
                }
                show_count_down();
            }
        } else if (limit_ms != 0 && TickElapsed(started, now) >= limit_ms) {
            return default_answer;
        }
    }
}

void ConsoleOperator::BeginProgress() {}

void ConsoleOperator::Progress(const std::string& text) { WriteLines(text); }

void ConsoleOperator::EndProgress() {}

void ConsoleOperator::TrafficLine(const std::string& text) {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Two-digit year, as the traffic list has always shown it.
    std::snprintf(stamp, sizeof stamp, "[%02d/%02d/%02d %02d:%02d:%02d] ", local.tm_mon + 1, local.tm_mday,
                  local.tm_year % 100, local.tm_hour, local.tm_min, local.tm_sec);
    WriteLines(stamp + text);
}

void ConsoleOperator::Title(const std::string& text, bool changed) {
    // On a terminal the status is always rewritten in place, whether or not `changed` is set.
    if (terminal_) {
        if (status_shown_) std::fputs(kClearLine, out_);
        status_ = text;
        RedrawStatus();
        Flush();
        return;
    }
    // Elsewhere, an unchanged call with the same text prints nothing. One not marked changed only
    // replaces the stored text once a status is stored, so only the first such call, or one marked
    // changed, writes a line.
    if (!changed && text == status_) return;
    if (!changed && !status_.empty()) {
        status_ = text;
        return;
    }
    status_ = text;
    std::fputs(text.c_str(), out_);
    std::fputc('\n', out_);
    Flush();
}

}  // namespace vendrix
