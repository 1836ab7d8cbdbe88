#pragma once
#include <cstdint>
#include <string>

namespace vendrix {

// The caller's record of one host operation (a transaction, a discovery run, a settlement).
// Owned by the caller and used by one thread at a time. The four result fields (response,
// error code, error text, Datawire error) are read and restored together as a HostResult.
struct HostResult {
    std::string response;         // the unescaped response payload of the last exchange
    std::int32_t error_code = -1; // the channel's last error code of the last failure
    std::string error_text;       // its last error text, or the composed discovery text
    bool datawire_error = false;  // the last failure came from a Datawire status or ReturnCode

    bool operator==(const HostResult&) const = default;
};

struct HostExchange {
    std::string client_ref;  // set by the caller before use (ClientRefGenerator::Next)
    HostResult result;
};

}  // namespace vendrix
