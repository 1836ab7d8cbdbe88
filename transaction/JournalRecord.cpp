/*
 * Turns a request into length-prefixed text for the journal and back again. Encoding writes the
 * transaction code id first and then walks the kFields table. Each row ties a stored name to a
 * string, int or bool member of CRequest, and that choice decides how the value is written and
 * parsed. Decoding steps through the text entry by entry and looks each name up in the same table,
 * so the table alone decides which members come back after a restart. ParseInt checks every number
 * read back.
 */
#include "transaction/JournalRecord.h"

#include <cstdint>
#include <string_view>

namespace vendrix {
namespace {

enum class Kind { Text, Int, Bool };

// One table row: only the member pointer that matches kind is set, and the other two stay null, as
// the three builders below arrange.
struct Field {
    const char* name;
    Kind kind;
    std::string CRequest::* text;
    std::int32_t CRequest::* number;
    bool CRequest::* flag;
};

constexpr Field TextField(const char* name, std::string CRequest::* member) {
    return {name, Kind::Text, member, nullptr, nullptr};
}
constexpr Field IntField(const char* name, std::int32_t CRequest::* member) {
    return {name, Kind::Int, nullptr, member, nullptr};
}
constexpr Field BoolField(const char* name, bool CRequest::* member) {
    return {name, Kind::Bool, nullptr, nullptr, member};
}

// Names are stored; never rename one (old entries would lose the value).
const Field kFields[] = {
    IntField("attempt", &CRequest::reversalAttempt),
    IntField("cardClass", &CRequest::cardClass),
    TextField("tStream", &CRequest::tStream),
    TextField("tranType", &CRequest::tranType),
    TextField("tranCode", &CRequest::tranCodeName),
    TextField("merchantId", &CRequest::merchantId),
    TextField("terminalId", &CRequest::terminalId),
    TextField("operatorId", &CRequest::operatorId),
    TextField("invoiceNo", &CRequest::invoiceNo),
    TextField("refNo", &CRequest::refNo),
    TextField("refNoOut", &CRequest::refNoOut),
    TextField("clientLabel", &CRequest::clientLabel),
    TextField("clientId", &CRequest::clientId),
    TextField("laneId", &CRequest::laneId),
    TextField("accountNumber", &CRequest::accountNumber),
    TextField("expiry", &CRequest::expiry),
    TextField("trackData", &CRequest::trackData),
    TextField("cardType", &CRequest::cardType),
    BoolField("swiped", &CRequest::swiped),
    TextField("pinBlock", &CRequest::pinBlock),
    TextField("derivedKey", &CRequest::derivedKey),
    TextField("purchase", &CRequest::purchase),
    TextField("gratuity", &CRequest::gratuity),
    TextField("cashBack", &CRequest::cashBack),
    TextField("authorize", &CRequest::authorize),
    BoolField("partialApproval", &CRequest::partialApproval),
    TextField("zip", &CRequest::zip),
    TextField("address", &CRequest::address),
    TextField("requestAuthCode", &CRequest::requestAuthCode),
    TextField("originalIndicators", &CRequest::originalIndicators),
    TextField("originalToken", &CRequest::originalToken),
    TextField("acqRefDataIn", &CRequest::acqRefDataIn),
    TextField("indicators", &CRequest::indicators),
};

// Writes name=length:value with no separator after it, e.g. zip 12345 gives "zip=5:12345"; the
// length lets the reader step over the value whatever bytes it holds.
void Append(std::string& out, const char* name, const std::string& value) {
    out += name;
    out += '=';
    out += std::to_string(value.size());
    out += ':';
    out += value;
}

}  // namespace

std::string EncodeJournalRecord(const CRequest& request) {
    std::string out;
    // Written ahead of the table fields as the enum's decimal integer; DecodeJournalRecord handles
    // this name before it looks in the table.
    Append(out, "tranCodeId", std::to_string(static_cast<std::int32_t>(request.tranCodeId)));
    for (const Field& f : kFields) {
        switch (f.kind) {
            case Kind::Text: Append(out, f.name, request.*(f.text)); break;
            case Kind::Int: Append(out, f.name, std::to_string(request.*(f.number))); break;
            // Booleans go out as "1" or "0"; on decode, anything but "1" reads as false.
            case Kind::Bool: Append(out, f.name, request.*(f.flag) ? "1" : "0"); break;
        }
    }
    return out;
}

namespace {

// Accepts an optional leading minus, then at least one decimal digit, at most 10 characters in
// all, and writes value only on success. Ten characters cannot overflow the 64-bit sum, which is
// then checked against the int32 range: "9999999999" is rejected there, and "-42" gives -42.
bool ParseInt(std::string_view text, std::int32_t& value) {
    if (text.empty() || text.size() > 10) return false;
    std::int64_t v = 0;
    std::size_t i = 0;
    const bool negative = text[0] == '-';
    if (negative) i = 1;
    if (i == text.size()) return false;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (text[i] - '0');
    }
    if (negative) v = -v;
    if (v < INT32_MIN || v > INT32_MAX) return false;
    value = static_cast<std::int32_t>(v);
    return true;
}

}  // namespace

bool DecodeJournalRecord(const std::string& text, CRequest& request) {
    std::string_view rest(text);
    while (!rest.empty()) {
        const std::size_t eq = rest.find('=');
        if (eq == std::string_view::npos || eq == 0) return false;
        const std::string_view name = rest.substr(0, eq);
        rest.remove_prefix(eq + 1);
        const std::size_t colon = rest.find(':');
        // The length text must be 1 to 9 characters before the colon, so a length never exceeds
        // 999999999; a missing colon or an empty length ends decoding with false.
        if (colon == std::string_view::npos || colon == 0 || colon > 9) return false;
        std::int32_t length = 0;
        if (!ParseInt(rest.substr(0, colon), length) || length < 0) return false;
        rest.remove_prefix(colon + 1);
        // A length that runs past the end of the text fails here, e.g. "refNo=5:abc".
        if (static_cast<std::size_t>(length) > rest.size()) return false;
        const std::string_view value = rest.substr(0, static_cast<std::size_t>(length));
        rest.remove_prefix(static_cast<std::size_t>(length));

        if (name == "tranCodeId") {
            std::int32_t id = 0;
            if (!ParseInt(value, id)) return false;
            request.tranCodeId = static_cast<TranCodeId>(id);
            continue;
        }
        // A name that is not in the table matches no row and is stepped over; a name that appears
        // twice leaves its later value.
        for (const Field& f : kFields) {
            if (name != f.name) continue;
            switch (f.kind) {
                case Kind::Text: request.*(f.text) = std::string(value); break;
                case Kind::Int:
                    // A non-numeric int field fails the whole decode, and fields decoded before it
                    // stay written into request.
                    if (!ParseInt(value, request.*(f.number))) return false;
                    break;
                case Kind::Bool: request.*(f.flag) = value == "1"; break;
            }
            break;
        }
    }
    return true;
}

}  // namespace vendrix
