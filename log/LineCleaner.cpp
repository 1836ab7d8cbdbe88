#include "log/LineCleaner.h"

#include <string_view>

#include "platform/ControlChars.h"

namespace vendrix {

namespace {

// Deletes the first `open` ... `close` span, both characters included. A span without its
// closing character is left alone.
void DeleteFirstSpan(std::string& line, char open, char close) {
    const auto start = line.find(open);
    if (start == std::string::npos) return;
    const auto end = line.find(close, start + 1);
    if (end == std::string::npos) return;
    line.erase(start, end - start + 1);
}

}  // namespace

std::string CleanLogLine(const std::string& line) {
    std::string out = line;

    // An encrypted frame on the wire starts with FS and its mode character "1" or "2"; the
    // frame itself is replaced up to the label that says where it went or came from.
    std::size_t marker = out.find(std::string{ctl::FS, '1'});
    if (marker == std::string::npos) marker = out.find(std::string{ctl::FS, '2'});
    if (marker != std::string::npos) {
        std::size_t label = out.find("sent to", marker);
        if (label == std::string::npos) label = out.find("received from", marker);
        // Without either label the frame runs to the end of the line; it is dropped whole
        // rather than written.
        if (label == std::string::npos) label = out.size();
        out.replace(marker, label - marker, " Encrypted Msg ] ");
    } else {
        // Greeting lines carry the public key blob between DC1 and DC2 and the challenge
        // between RS and US.
        DeleteFirstSpan(out, ctl::DC1, ctl::DC2);
        DeleteFirstSpan(out, ctl::RS, ctl::US);
    }

    // A literal, not a static string: the writer thread may still clean lines while static
    // objects are being destroyed at process exit.
    constexpr std::string_view kAdmin = "TranType=Administrative";
    const auto admin = out.find(kAdmin);
    if (admin != std::string::npos) out.erase(admin, kAdmin.size() + 1);  // and its separator
    return out;
}

}  // namespace vendrix
