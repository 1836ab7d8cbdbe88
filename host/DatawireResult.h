#pragma once
#include <cstdint>
#include <ostream>

namespace vendrix {

// The result of one Datawire exchange.
//   ok             -> code is 0.
//   !ok, code == 0 -> transport failure (send, receive, HTTP status); the channel's last error
//                     code and text say which.
//   !ok, code != 0 -> a Datawire status code (50000 range) or the ReturnCode sent by Datawire.
struct DatawireResult {
    bool ok = false;
    std::int32_t code = 0;

    static DatawireResult Success() { return {true, 0}; }
    static DatawireResult Failure(std::int32_t c = 0) { return {false, c}; }
    bool operator==(const DatawireResult&) const = default;
};

// Readable in test failure messages.
inline std::ostream& operator<<(std::ostream& out, const DatawireResult& r) {
    out << "(" << (r.ok ? "true" : "false") << ", " << r.code << ")";
    return out;
}

}  // namespace vendrix
