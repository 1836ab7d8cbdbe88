/*
 * Builds one report line for standard error, with the priority prefix only in service mode and
 * every line break in the text turned into a blank, then writes it out, looping only when a write
 * is partial.
 */
#include "app/StderrReport.h"

#include <unistd.h>

namespace vendrix {

void ReportToStderr(bool service, const char* priority, const std::string& text) {
    std::string line = service ? priority : "";
    line += "vendrix: ";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A CR directly followed by LF is dropped here, so a CRLF pair yields one blank, not two.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        line += (c == '\n' || c == '\r') ? ' ' : c;
    }
    line += '\n';
    // One write, so that lines of several threads never mix.
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        // An error or a zero-byte write ends the loop, and whatever remains of the line is dropped
        // rather than retried.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace vendrix
