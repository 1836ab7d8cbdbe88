#pragma once
#include <map>
#include <string>
#include <vector>

#include "platform/ControlChars.h"

namespace vendrix::hostsim {

// One card-host request as the simulator reads it. Parsing never fails: what cannot be read is
// left empty and the kind says Unknown.
struct HostMessage {
    enum class Kind { Unknown, Authorization, SettleHeader, SettleDetail, SettleTrailer };
    struct Record {  // one settlement detail record
        std::string code;
        std::map<int, std::string> fields;
    };

    Kind kind = Kind::Unknown;
    std::string header;     // "E." + merchant + terminal, or "B.95"/"B.99"
    std::string type_code;  // authorization type code ("11", "41", "51", ...); "98" header; "99" trailer
    std::map<int, std::string> fields;  // authorization fields by number
    std::vector<Record> records;        // settlement details
    std::string trailer_count;
    std::string trailer_amount;

    // Field 3 as whole cents, or -1 when absent or not a number.
    long long Amount() const;
    const char* KindName() const;  // "auth", "header", "detail", "trailer", "unknown"
    // One line for the request record: fields by number with card data masked.
    std::string MaskedDescription() const;
};

HostMessage ParseHostMessage(const std::string& payload);

// The field numbers a presence map marks (field 32's place holds the extension flag).
std::vector<int> PresenceMapFields(const std::string& map);

// Card data masked for records: account numbers keep their last four, expiries, PIN blocks
// and card verification values are hidden.
std::string MaskField(int number, const std::string& value);

// Control characters shown as <FS>, <ESC>, <xx>.
std::string Printable(const std::string& text);

}  // namespace vendrix::hostsim
