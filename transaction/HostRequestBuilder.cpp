/*
 * Turns a CRequest into one host message string. Build picks a builder from the request's
 * tranCodeId. Each builder fills a HostFieldList, adds a field 21 whose content depends on the
 * card brand (a fixed 50-character compliance prefix plus pieces such as partial-auth, CVV, token
 * and lane), sets the request's indicator positions, and hands the result to Message, which joins
 * header, presence map and type code. The debit builders also take one HostMessageTime, so the
 * date-time and trace-number fields come from the same clock reading. BuildHostRequest builds with
 * the current time and then calls the request's WipeAfterHostMessage.
 */
#include "transaction/HostRequestBuilder.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "platform/ControlChars.h"
#include "platform/TextWiper.h"
#include "transaction/HostRequestBuilderDetail.h"

namespace vendrix {

using namespace host_message;

namespace {

// Seconds between 1601-01-01 and 1970-01-01, the origin of the trace-number clock.
constexpr std::int64_t kEpochDelta1601 = 11644473600LL;

// Zero-pads to at least three digits but never truncates, so 15 gives "015" and 1234 gives "1234".
std::string ThreeDigits(std::size_t n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%03zu", n);
    return buf;
}

// An empty string counts as not all digits, so an empty CVV or amount is rejected.
bool AllDigits(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Each of the three prefixes is 50 characters long: 5 + 21 + 24, 5 + 33 + 12 and 5 + 45.
const std::string kVisaAuthCompliance = "A014Y" + std::string(21, ' ') + std::string(24, '0');
const std::string kMcAuthCompliance = "A014 " + std::string(33, ' ') + std::string(12, '0');
const std::string kAmexCompliance = "A014X" + std::string(45, ' ');

}  // namespace

HostMessageTime HostMessageTime::At(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    HostMessageTime t;
    // localtime_r formats the local time; the trace number below uses the epoch count, so it does
    // not depend on the time zone.
    const std::time_t secs = system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&secs, &local);
    char buf[32];
    // Each part has two digits: the year modulo 100, the month as 1 to 12, then day, hour, minute
    // and second.
    std::snprintf(buf, sizeof buf, "%02d%02d%02d%02d%02d%02d", local.tm_year % 100, local.tm_mon + 1, local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec);
    t.localDateTime = buf;

    const std::int64_t ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
    // Floor division so that times before 1970 still count up monotonically.
    const std::int64_t tenths = (ms >= 0 ? ms / 100 : (ms - 99) / 100) + kEpochDelta1601 * 10;
    // Only the last six digits are kept, so the trace number wraps every 100000 seconds. For
    // example, ms = 1000000 gives tenths = 10000 + 116444736000 = 116444746000, and the field is
    // "746000".
    std::snprintf(buf, sizeof buf, "%06lld", static_cast<long long>(tenths % 1000000));
    t.traceNumber = buf;
    return t;
}

// The token pieces are sent only when the parameter is exactly "Y".
HostRequestBuilder::HostRequestBuilder(const ParameterStore& params)
    : header_(Header(params.Value(kMerchantId), params.Value(kTerminalId))),
      useToken_(params.Value(kUseToken) == "Y") {}

std::string HostRequestBuilder::Header(const std::string& merchantId, const std::string& terminalId) {
    return "E." + Last(merchantId, 12) + Last(terminalId, 6) + ctl::FS;
}

std::string HostRequestBuilder::Message(const std::string& header, const std::string& typeCode,
                                        const HostFieldList& fields) {
    std::string body = fields.Text();
    const TextWiper wipe(body);
    const std::string bitmap = fields.Bitmap().Text();
    std::string message;
    // The extra 2 is for the two FS separators that go around the type code.
    message.reserve(header.size() + bitmap.size() + typeCode.size() + body.size() + 2);
    message.append(header).append(bitmap).append(1, ctl::FS).append(typeCode).append(1, ctl::FS).append(body);
    return message;
}

std::string HostRequestBuilder::Amount12(const std::string& cents) { return PadLeft(cents, 12, '0'); }

// Returns false for an empty string, a string with a non-digit character, or all zeros. For
// example, "000" gives false and "0010" gives true.
bool HostRequestBuilder::IsPositiveAmount(const std::string& cents) {
    if (!AllDigits(cents)) return false;
    for (char c : cents) {
        if (c != '0') return true;
    }
    return false;
}

std::string HostRequestBuilder::PartialAuthBlock(const CRequest& request, bool withFsa) {
    std::string block = "A068211";
    if (!withFsa) return block;
    struct Entry {
        const char* code;
        const std::string* amount;
    };
    // Entry order is fixed by the host: prescription, vision, clinical, dental.
    const Entry entries[] = {{"004U840C", &request.prescription},
                             {"004V840C", &request.vision},
                             {"004W840C", &request.clinical},
                             {"004X840C", &request.dental}};
    // The count starts at 1 for the authorize entry "004S840C", which is always present. Vision
    // and dental amounts alone give 3, with the tail in vision-then-dental order.
    int count = 1;
    std::string tail;
    for (const Entry& e : entries) {
        // Only an empty amount is skipped; a non-empty "0" is still counted and sent.
        if (e.amount->empty()) continue;
        ++count;
        tail += e.code + Amount12(*e.amount);
    }
    block += std::string(8, ' ') + std::to_string(count) + "004S840C" + Amount12(request.authorize) + tail;
    return block;
}

std::string HostRequestBuilder::CvvPiece(const std::string& cvvData) {
    if (!AllDigits(cvvData)) return {};
    // A two-digit CVV "12" gives "A0491  12".
    return "A0491" + PadLeft(cvvData, 4, ' ');
}

std::string HostRequestBuilder::TokenPiece() {
    const std::string items = "010013060040001";
    // The items are 15 characters long, so this always returns "A0SP015" followed by the items.
    return "A0SP" + ThreeDigits(items.size()) + items;
}

std::string HostRequestBuilder::A069Piece() {
    return std::string("A0690110B     000000000000VDS008") + ctl::ESC;
}

std::string HostRequestBuilder::LanePiece(const std::string& laneId) {
    // For a lane id of up to 8 characters the items are 13 long, giving "A0SD013".
    const std::string items = "LN008" + PadLeft(laneId, 8, '0');
    return "A0SD" + ThreeDigits(items.size()) + items;
}

std::string HostRequestBuilder::ZipField(const std::string& zip, const std::string& address) {
    return PadRight(zip, 9) + PadRight(address, 20);
}

std::string HostRequestBuilder::TokenReversalPiece(const std::string& originalToken) {
    if (originalToken.empty()) return {};
    // The "TK:" prefix is removed only at position 0. The rest is split at the first '|'; when
    // there is no '|', a is the whole body and b is empty.
    std::string body = originalToken.rfind("TK:", 0) == 0 ? originalToken.substr(3) : originalToken;
    const std::size_t bar = body.find('|');
    const std::string a = body.substr(0, bar);
    const std::string b = bar == std::string::npos ? std::string() : body.substr(bar + 1);
    // For "TK:ab|cde" the items are the 17-digit prefix + "002ab" + "10" + "003cde", 30 characters
    // in all, so the piece starts "R0SP030".
    const std::string items = "01001306004000107" + ThreeDigits(a.size()) + a + "10" + ThreeDigits(b.size()) + b;
    return "R0SP" + ThreeDigits(items.size()) + items;
}

void HostRequestBuilder::Build(CRequest& request, std::chrono::system_clock::time_point now) const {
    Build(request, HostMessageTime::At(now));
}

void HostRequestBuilder::Build(CRequest& request, const HostMessageTime& time) const {
    // Indicators are reset before dispatch so SetIndicators writes into fixed positions of a
    // 20-character string.
    request.indicators = std::string(20, ' ');
    switch (request.tranCodeId) {
        case TranCodeId::FsaSale: request.hostRequest = BuildFsaSale(request); break;
        case TranCodeId::ReverseFsaSale: request.hostRequest = BuildFsaReversal(request); break;
        case TranCodeId::DebitSale: request.hostRequest = BuildDebitSale(request, time); break;
        case TranCodeId::DebitReversal: request.hostRequest = BuildDebitReversal(request, time); break;
        case TranCodeId::CreditReversal: request.hostRequest = BuildCreditReversal(request); break;
        case TranCodeId::Balance: request.hostRequest = BuildBalanceInquiry(request); break;
        // AuthOnly, ZeroAuth and every code not listed above are built as a credit authorization.
        default: request.hostRequest = BuildCreditAuthorization(request); break;
    }
}

std::string HostRequestBuilder::BuildCreditAuthorization(CRequest& request) const {
    const bool authOnly = request.tranCodeId == TranCodeId::AuthOnly || request.tranCodeId == TranCodeId::ZeroAuth;
    const std::string type = authOnly ? "41" : "11";
    const std::string& brand = request.cardType;

    HostFieldList fields;
    fields.Add(3, request.authorize);
    AddCardFields(fields, request);

    const std::string partial = request.partialAuthAllowed ? PartialAuthBlock(request, false) : std::string();
    const std::string tail = A069Piece() + CvvPiece(request.cvvData) + (useToken_ ? TokenPiece() : std::string());
    std::string data;
    if (IsBrand(brand, "VISA")) {
        // Field 21 is built differently for each brand. A brand that matches none of these tests
        // gets no field 21 at all.
        data = kVisaAuthCompliance + "A0VI000" + partial + tail;
    } else if (IsBrand(brand, "M/C")) {
        // The lane piece is added for M/C only, after the CVV and token pieces.
        data = kMcAuthCompliance + partial + tail + LanePiece(request.laneId);
    } else if (IsBrand(brand, "AMEX")) {
        data = kAmexCompliance + partial + tail;
    } else if (IsDiscoverFamily(brand)) {
        data = kMcAuthCompliance + "A0DS000" + partial + tail;
    }
    if (!data.empty()) fields.Add(21, data);

    if (!request.zip.empty()) fields.Add(45, ZipField(request.zip, request.address));
    fields.Add(30, "1");
    fields.Add(31, KeyedVisaZipCode(request));

    SetIndicators(request, 0, type);
    // Positions 5, 7 and 8 are set after all fields have been added, so they carry whatever fields
    // 29, 30 and 31 finally hold.
    SetIndicators(request, 5, fields.Value(29));
    SetIndicators(request, 7, fields.Value(30));
    SetIndicators(request, 8, fields.Value(31));
    return Message(header_, type, fields);
}

std::string HostRequestBuilder::BuildBalanceInquiry(CRequest& request) const {
    const std::string type = "51";
    const std::string& brand = request.cardType;

    HostFieldList fields;
    // The amount field is a fixed "000", and only the type code goes into the indicators.
    fields.Add(3, "000");
    AddCardFields(fields, request);

    std::string data;
    if (IsBrand(brand, "VISA")) {
        data = kVisaAuthCompliance + "A0VI000" + "A0681" + A069Piece();
    } else if (IsBrand(brand, "M/C")) {
        data = "A014P" + std::string(45, ' ') + "A068210" + A069Piece();
    } else if (IsBrand(brand, "AMEX")) {
        data = kAmexCompliance + "A068210";
    } else if (IsDiscoverFamily(brand)) {
        data = "A0DS000A068210";
    }
    if (!data.empty()) fields.Add(21, data);

    if (!request.zip.empty()) fields.Add(45, ZipField(request.zip, request.address));
    fields.Add(30, "1");
    fields.Add(31, KeyedVisaZipCode(request));

    SetIndicators(request, 0, type);
    return Message(header_, type, fields);
}

std::string HostRequestBuilder::BuildDebitSale(CRequest& request, const HostMessageTime& time) const {
    const bool cashBack = IsPositiveAmount(request.cashBack);
    // Type "13" and field 39 are used only when the cash-back is a digit string above zero; an
    // empty or malformed cash-back falls back to a plain "11" sale.
    const std::string type = cashBack ? "13" : "11";

    HostFieldList fields;
    fields.Add(3, request.authorize);
    fields.Add(4, request.trackData);
    fields.Add(29, "90");
    // The derived key is left-padded with 'F' to 20 characters.
    fields.Add(21, "A056" + PadLeft(request.derivedKey, 20, 'F') + (useToken_ ? TokenPiece() : std::string()));
    fields.Add(35, request.pinBlock);
    fields.Add(36, "9");
    fields.Add(37, time.localDateTime);
    fields.Add(38, time.traceNumber);
    if (cashBack) fields.Add(39, request.cashBack);
    fields.Add(30, "1");
    // Field 31 is the fixed value "00" here, while the credit builders take it from
    // KeyedVisaZipCode.
    fields.Add(31, "00");

    // The trace number is how a later reversal finds this sale at the host, and the lane
    // sees it as the reply's RefNo.
    request.refNoOut = time.traceNumber;
    SetIndicators(request, 0, type);
    return Message(header_, type, fields);
}

void BuildHostRequest(CRequest& request, const ParameterStore& params) {
    HostRequestBuilder(params).Build(request, std::chrono::system_clock::now());
    // WipeAfterHostMessage is called only after Build has read the card data it needs from the
    // request.
    request.WipeAfterHostMessage();
}

}  // namespace vendrix
