/*
 * Holds the five values of a reply's CmdResponse block and writes them as XML text with CRLF line
 * ends, either as a block embedded in a larger document or wrapped in its own RStream document.
 * Set converts the numeric code and the status letter to text once, so both renderings only join
 * stored strings.
 */
#include "transaction/CmdResponseBuilder.h"

#include <cstdio>

namespace vendrix {

void CmdResponseBuilder::Set(std::int32_t code, char status, const std::string& text, const std::string& trace) {
    char buf[24];
    // The 24-byte buffer holds any 32-bit value at minimum width six: 42 becomes "000042" and -5
    // becomes "-00005".
    std::snprintf(buf, sizeof buf, "%06d", static_cast<int>(code));
    code_ = buf;
    status_ = StatusText(status);
    text_ = text;
    trace_ = trace;
}

std::string CmdResponseBuilder::StatusText(char status) {
    switch (status) {
        case 'A':
            return "Approved";
        case 'D':
            return "Declined";
        case 'S':
            return "Success";
        default:
            return "Error";
    }
}

std::string CmdResponseBuilder::Embedded() const {
    std::string out;
    out.reserve(200 + text_.size() + trace_.size());
    out += "\t<CmdResponse>\r\n";
    out += "\t\t<ResponseOrigin>" + origin_ + "</ResponseOrigin>\r\n";
    out += "\t\t<KLTXReturnCode>" + code_ + "</KLTXReturnCode>\r\n";
    out += "\t\t<CmdStatus>" + status_ + "</CmdStatus>\r\n";
    out += "\t\t<TextResponse>" + text_ + "</TextResponse>\r\n";
    out += "\t\t<UserTraceData>" + trace_ + "</UserTraceData>\r\n";
    out += "\t</CmdResponse>\r\n";
    return out;
}

std::string CmdResponseBuilder::Standalone() const {
    return "<?xml version=\"1.0\"?>\r\n<RStream>\r\n" + Embedded() + "</RStream>\r\n";
}

}  // namespace vendrix
