#pragma once
#include <cstdint>
#include <string>

namespace vendrix {

// The CmdResponse block every reply carries: five text values and their two renderings
// (a standalone RStream document, and the block embedded in a larger document). Values are
// inserted verbatim. A plain value type; not shared between threads.
class CmdResponseBuilder {
public:
    CmdResponseBuilder() = default;  // "Server", "999999", "Error", "Unknown Error", ""

    // Return code as "%06d"; status letter "A" Approved, "D" Declined, "S" Success, any other
    // letter Error. The origin is left as it is.
    void Set(std::int32_t code, char status, const std::string& text, const std::string& trace);
    void SetOrigin(const std::string& origin) { origin_ = origin; }

    std::string Standalone() const;
    std::string Embedded() const;

    static std::string StatusText(char status);

    const std::string& Origin() const { return origin_; }
    const std::string& ReturnCode() const { return code_; }
    const std::string& Status() const { return status_; }
    const std::string& Text() const { return text_; }
    const std::string& Trace() const { return trace_; }

private:
    std::string origin_ = "Server";
    std::string code_ = "999999";
    std::string status_ = "Error";
    std::string text_ = "Unknown Error";
    std::string trace_;
};

}  // namespace vendrix
