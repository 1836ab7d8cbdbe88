#pragma once
// Small text helpers shared by the host request builder's source files. Internal.
#include <algorithm>
#include <cstddef>
#include <string>

#include "platform/ControlChars.h"
#include "transaction/CRequest.h"
#include "transaction/HostFieldList.h"

namespace vendrix::host_message {

inline std::string Last(const std::string& text, std::size_t n) {
    return text.size() <= n ? text : text.substr(text.size() - n);
}

inline std::string PadRight(const std::string& text, std::size_t width, char fill = ' ') {
    std::string out = text.substr(0, std::min(text.size(), width));
    out.append(width - out.size(), fill);
    return out;
}

inline std::string PadLeft(const std::string& text, std::size_t width, char fill) {
    if (text.size() >= width) return text;
    return std::string(width - text.size(), fill) + text;
}

// Writes `text` into the indicator string at `pos`, keeping it 20 characters long.
inline void SetIndicators(CRequest& request, std::size_t pos, const std::string& text) {
    if (request.indicators.size() < 20) request.indicators.resize(20, ' ');
    for (std::size_t i = 0; i < text.size() && pos + i < request.indicators.size(); ++i) {
        request.indicators[pos + i] = text[i];
    }
}

// Characters [pos, pos + n) of `text`, with a space for every position beyond its end.
inline std::string Slice(const std::string& text, std::size_t pos, std::size_t n) {
    std::string out(n, ' ');
    for (std::size_t i = 0; i < n && pos + i < text.size(); ++i) out[i] = text[pos + i];
    return out;
}

inline bool IsBrand(const std::string& cardType, const char* brand) { return cardType == brand; }
inline bool IsDiscoverFamily(const std::string& cardType) { return cardType == "DCVR" || cardType == "JCB"; }

// Fields 4 (swiped) or 5 and 6 (keyed) and 29, as sent by every credit message built from
// the card as read.
inline void AddCardFields(HostFieldList& fields, const CRequest& request) {
    if (request.swiped) {
        fields.Add(4, request.trackData);
        fields.Add(29, request.contactless ? "91" : "90");
    } else {
        fields.Add(5, request.accountNumber);
        fields.Add(6, request.expiry);
        fields.Add(29, "01");
    }
}

// Field 31: "71" for a keyed VISA sent with a zip.
inline std::string KeyedVisaZipCode(const CRequest& request) {
    return (!request.swiped && !request.zip.empty() && request.cardType == "VISA") ? "71" : "00";
}

}  // namespace vendrix::host_message
