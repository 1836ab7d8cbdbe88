/*
 * Reads a client request and holds it while it moves between threads. SetRequest stores the raw
 * text and calls OpenEnvelope. OpenEnvelope checks the frame, cuts the hex session key block out
 * from between DC1 and DC2, and decrypts the payload through the CryptoContext. Only a decrypted
 * payload goes on to ParseItems. Card-bearing strings are zeroed with OPENSSL_cleanse when they
 * are wiped, on copy assignment and on destruction. The static helpers name a transaction code,
 * classify an account number by brand and split FS-separated items.
 */
#include "transaction/CRequest.h"

#include <openssl/crypto.h>

#include <cstddef>
#include <iterator>

#include "crypto/CryptoContext.h"
#include "platform/ControlChars.h"
#include "log/OutsideText.h"
#include "transaction/RequestText.h"

namespace vendrix {

namespace {

// Indexed by the TranCodeId number; 17 shares the name "Sale", and the two internal reversals read
// "INVALID".
const char* const kTranCodeNames[] = {
    "INVALID",                   // 0
    "Sale",                      // 1
    "Return",                    // 2
    "VoidSale",                  // 3
    "VoidReturn",                // 4
    "VoiceAuth",                 // 5
    "AuthOnly",                  // 6
    "ZeroAuth",                  // 7
    "PreAuth",                   // 8
    "PreAuthCapture",            // 9
    "VoidSaleByRecordNo",        // 10
    "VoidReturnByRecordNo",      // 11
    "AdjustByRecordNo",          // 12
    "PreAuthCaptureByRecordNo",  // 13
    "FSASale",                   // 14
    "ReverseFSASale",            // 15
    "Balance",                   // 16
    "Sale",                      // 17 debit sale
    "INVALID",                   // 18 internal debit reversal
    "INVALID",                   // 19 internal credit reversal
    "BatchSummary",              // 20
    "BatchClose",                // 21
    "DeleteHolds",               // 22
    "ServerVersion",             // 23
};
// Adding a code and moving kLastTranCode without adding a name here fails the build.
static_assert(std::size(kTranCodeNames) == static_cast<std::size_t>(kLastTranCode) + 1,
              "one name for every TranCodeId");

bool AllDigits(const std::string& s) {
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Numeric value of the first n digits of s (caller ensures n <= s.size() and digits).
long Prefix(const std::string& s, std::size_t n) {
    long v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v * 10 + (s[i] - '0');
    return v;
}

// Zeros the whole buffer, also bytes past the end left by an earlier, longer value.
void Wipe(std::string& s) {
    s.resize(s.capacity());
    OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

// The trace text echoed in every reply: what precedes the first FS, with card numbers masked
// and control characters dropped, so that neither reaches a reply or a log line.
std::string TraceOf(const std::string& prefix) {
    std::string trace;
    for (char c : prefix) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes below 0x20 and DEL (0x7F) are dropped before masking; bytes from 0x80 up are kept.
        if (u >= 0x20 && u != 0x7F) trace += c;
    }
    return MaskCardNumbers(std::move(trace));
}

}  // namespace

bool IsBatchStoreOperation(TranCodeId id) {
    switch (id) {
        case TranCodeId::Return:
        case TranCodeId::VoidSale:
        case TranCodeId::VoidReturn:
        case TranCodeId::VoiceAuth:
        case TranCodeId::PreAuthCapture:
        case TranCodeId::VoidSaleByRecordNo:
        case TranCodeId::VoidReturnByRecordNo:
        case TranCodeId::AdjustByRecordNo:
        case TranCodeId::PreAuthCaptureByRecordNo:
            return true;
        default:
            return false;
    }
}

CRequest& CRequest::operator=(const CRequest& other) {
    if (this != &other) {
        // Wiping first zeroes the old card values before the temporary copy is moved in over them.
        WipeCardData();
        *this = CRequest(other);
    }
    return *this;
}

CRequest::~CRequest() { WipeCardData(); }

void CRequest::WipeCardData() {
    for (std::string* s : {&cvvData, &pinBlock, &trackData, &accountNumber, &expiry, &requestText, &hostRequest,
                           &dialMessage}) {
        Wipe(*s);
    }
}

void CRequest::WipeAfterHostMessage() {
    Wipe(cvvData);
    if (cardClass != kCardClassDebit) Wipe(pinBlock);
}

std::string CRequest::TranCodeName(std::int32_t id) {
    // Zero, negatives and numbers above 23 return "INVALID" before the table is indexed, so the
    // index is always in range.
    if (id < static_cast<std::int32_t>(TranCodeId::Sale) || id > static_cast<std::int32_t>(kLastTranCode))
        return "INVALID";
    return kTranCodeNames[id];
}

std::string CRequest::CardTypeOf(const std::string& account) {
    const std::size_t len = account.size();
    if (len == 0 || !AllDigits(account)) {
        // Only digit strings can carry a card brand; anything else cannot be routed.
        return "OTHER";
    }
    // Each branch tests the length before calling Prefix, so every prefix it reads lies inside the
    // account.
    switch (account[0]) {
        case '2':
            if (len == 16) {
                long six = Prefix(account, 6);
                // Example: a 16-digit account starting 222100 falls in this range and is "M/C";
                // one starting 272100 falls through to "OTHER".
                if (six >= 222100 && six <= 272099) return "M/C";
            }
            break;
        case '3': {
            if (len < 14) break;
            long two = Prefix(account, 2);
            // Example: a 15-digit account starting 37 is "AMEX"; a 15-digit one starting 36
            // matches no test and is "OTHER".
            if (len == 15 && (two == 34 || two == 37)) return "AMEX";
            if (len == 14 && two == 36) return "DCVR";
            if (len == 16) {
                long four = Prefix(account, 4);
                if ((four >= 3000 && four <= 3099) || (four >= 3528 && four <= 3589) ||
                    (four >= 3800 && four <= 3999))
                    return "DCVR";
            }
            break;
        }
        case '4':
            if (len == 13 || len == 16 || len == 19) return "VISA";
            break;
        case '5':
            if (len == 16) return "M/C";
            break;
        case '6':
            if (len >= 16 && len <= 19) {
                long six = Prefix(account, 6);
                if ((six >= 601100 && six <= 601199) || (six >= 622126 && six <= 622925) ||
                    (six >= 624000 && six <= 626999) || (six >= 628200 && six <= 628899) ||
                    (six >= 640000 && six <= 659999) || six == 621094)
                    return "DCVR";
            }
            break;
        case '8':
            if (len >= 16 && len <= 19) {
                long six = Prefix(account, 6);
                if (six >= 810000 && six <= 817199) return "DCVR";
            }
            break;
        default:
            break;
    }
    return "OTHER";
}

std::map<std::string, std::string> CRequest::SplitItems(const std::string& text) {
    std::map<std::string, std::string> items;
    std::size_t start = 0;
    // Using <= lets the text after the last FS count as an item, and an empty text still makes one
    // pass. Items with no "=" are dropped.
    while (start <= text.size()) {
        std::size_t end = text.find(ctl::FS, start);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(start, end - start);
        const std::size_t eq = item.find('=');
        // Only the first "=" splits, so "A=B=C" gives A = "B=C"; the assignment lets a later name
        // overwrite an earlier one.
        if (eq != std::string::npos) items[item.substr(0, eq)] = item.substr(eq + 1);
        start = end + 1;
    }
    return items;
}

std::string CRequest::RenderForLog() const {
    if (!envelopeOpened_) return requestText;
    // Items in arrival order; an item without "=" is not part of the request and is left out.
    std::string out;
    std::size_t start = 0;
    while (start < requestText.size()) {
        std::size_t end = requestText.find(ctl::FS, start);
        if (end == std::string::npos) end = requestText.size();
        // The test looks for an "=" before the item's end: "A=1<FS>junk<FS>B=2" renders as
        // "A=1<FS>B=2<FS>".
        if (requestText.find('=', start) < end) {
            out.append(requestText, start, end - start);
            out += ctl::FS;
        }
        start = end + 1;
    }
    return out;
}

void CRequest::SetRequest(const std::string& text, const RequestContext& ctx) {
    requestText = text;
    OpenEnvelope(ctx);
    // Abort and Rejected envelopes stop here, with the kind and code that OpenEnvelope chose.
    if (kind != RequestKind::Encrypted) return;
    // Items are read only from a payload that was actually decrypted; an envelope that could
    // not be opened keeps its own code (4010/4011).
    if (envelopeOpened_) ParseItems(ctx);
    // Example: a message with no FS leaves kind Encrypted and envelopeOpened_ false. Items are
    // skipped, a fresh request's tranCodeId stays None, and the request ends Rejected with 4010.
    if (tranCodeId == TranCodeId::None) {
        kind = RequestKind::Rejected;
    }
}

void CRequest::OpenEnvelope(const RequestContext& ctx) {
    // Resetting here means every early return below leaves 4010 unless its branch sets another
    // code.
    envelopeOpened_ = false;
    returnCode = 4010;
    const std::string text = requestText;
    const std::size_t fs = text.find(ctl::FS);
    // A message without FS or STX is no envelope: nothing of it is echoed, since anything
    // in it, card data included, would go back in clear.
    traceText.clear();
    if (fs == std::string::npos) return;
    const std::size_t stx = text.find(ctl::STX);
    if (stx == std::string::npos) return;
    traceText = TraceOf(text.substr(0, fs));
    // The frame must hold the mode character after FS and at least one more character.
    if (text.size() < stx + 1 || text.size() < fs + 3) return;

    const char mode = text[fs + 1];
    switch (mode) {
        case '0':
            returnCode = 4005;
            kind = RequestKind::Rejected;
            return;
        case '1':
            returnCode = 4006;
            kind = RequestKind::Rejected;
            return;
        case 'E':
            returnCode = 4004;
            kind = RequestKind::Rejected;
            return;
        case 'A':
            kind = RequestKind::Abort;
            return;
        case '2':
        case 'M':
            kind = RequestKind::Encrypted;
            break;
        default:
            returnCode = 4010;
            kind = RequestKind::Rejected;
            return;
    }

    // Cut the session key block out of the text.
    std::string rest = text;
    // The key block is searched for only after the mode character, and DC2 must follow DC1;
    // otherwise the request is rejected with 4011.
    const std::size_t dc1 = rest.find(ctl::DC1, fs + 2);
    const std::size_t dc2 = dc1 == std::string::npos ? std::string::npos : rest.find(ctl::DC2, dc1 + 1);
    if (dc1 == std::string::npos || dc2 == std::string::npos) {
        returnCode = 4011;
        kind = RequestKind::Rejected;
        return;
    }
    sessionKey = rest.substr(dc1 + 1, dc2 - dc1 - 1);
    // Removing the block, markers included, lets the payload be found as the text after the first
    // STX of what is left.
    rest.erase(dc1, dc2 - dc1 + 1);

    std::string blob;
    const std::size_t payloadStart = rest.find(ctl::STX);
    // An empty key, a key HexToBytes refuses, a missing STX or no crypto context each give 4011.
    if (sessionKey.empty() || !HexToBytes(sessionKey, blob) || payloadStart == std::string::npos ||
        ctx.crypto == nullptr) {
        returnCode = 4011;
        kind = RequestKind::Rejected;
        return;
    }
    std::string plain;
    if (!ctx.crypto->DecryptWithBlob(blob, rest.substr(payloadStart + 1), plain)) {
        returnCode = 4011;
        kind = RequestKind::Rejected;
        return;
    }
    // Only here does requestText become the decrypted item list and envelopeOpened_ turn true.
    // Every failing path above leaves requestText as received and envelopeOpened_ false.
    requestText = plain;
    envelopeOpened_ = true;
}

}  // namespace vendrix
