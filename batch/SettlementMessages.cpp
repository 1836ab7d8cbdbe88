/*
 * Builds the text records that a batch settlement sends to the card host and reads the host's
 * answers. SettleDetailRecord turns one deciphered row into a field list, choosing field numbers
 * and values by card type, by whether the account is a token, and by the restaurant flag.
 * AcquirerAddendum and TokenAddendum supply field 21. The caller joins records with
 * SettleDetailMessage and frames the batch with SettleHeader and SettleTrailer, passing the summed
 * signedCents as the net. Buffers holding clear card data are wiped or sized in advance, so no
 * unwiped copy is freed.
 */
#include "batch/SettlementMessages.h"

#include <openssl/crypto.h>

#include <cstdio>

#include "platform/ControlChars.h"
#include "platform/Money.h"
#include "platform/TextWiper.h"
#include "transaction/HostFieldList.h"
#include "transaction/ReplyDocument.h"

namespace vendrix {

SettleRow::~SettleRow() {
    for (std::string* clear : {&account, &expiry}) {
        // Growing to the capacity lets the cleanse reach every byte of the buffer, including bytes
        // left from earlier, longer content.
        clear->resize(clear->capacity());
        OPENSSL_cleanse(clear->data(), clear->size());
    }
}

namespace {

std::string Head(const std::string& text, std::size_t n) { return text.substr(0, n); }

// Keeps the last n characters, or all of them when the text is shorter: Tail("00000042", 6) gives
// "000042".
std::string Tail(const std::string& text, std::size_t n) {
    return text.size() > n ? text.substr(text.size() - n) : text;
}

// Characters [pos, pos + n) of `text`, or what of them exists.
std::string Mid(const std::string& text, std::size_t pos, std::size_t n) {
    return pos < text.size() ? text.substr(pos, n) : std::string();
}

std::string ZeroPadded(std::int64_t value, int width) {
    char text[40];
    // Pads with zeros to width but never truncates: ZeroPadded(7, 3) is "007", ZeroPadded(1234, 3)
    // is "1234".
    std::snprintf(text, sizeof text, "%0*lld", width, static_cast<long long>(value));
    return text;
}

std::int64_t Abs(std::int64_t value) { return value < 0 ? -value : value; }

// A stored account is a token only when it starts with "TK:".
bool IsToken(const std::string& eAccount) { return eAccount.rfind("TK:", 0) == 0; }

// The acquirer reference part of a credit row's addendum; empty for card types and lengths the
// host does not take it for.
std::string AcquirerAddendum(const SettleRow& row, std::int64_t field3) {
    const std::string& ps = row.ps2000Data;
    if (row.cardType == "VISA" && ps.size() == 20) {
        // For VISA with exactly 20 characters of reference data, the two amounts follow as
        // 12-digit cent counts, then characters 2 and 3 of settleData.
        return "S014" + ps + " A" + ZeroPadded(Money::FromDecimal(row.authAmount).Cents(), 12) +
               ZeroPadded(field3, 12) + "S0VI004CR" + Mid(row.settleData, 2, 2);
    }
    if (row.cardType == "M/C" && ps.size() == 20) {
        return "S014" + ps + std::string(14, ' ') + ZeroPadded(field3, 12);
    }
    if (row.cardType == "AMEX" && ps.size() == 27) {
        // AMEX needs exactly 27 characters: the first 15 and the last 12 go into two parts, each
        // ended by GS.
        return "S0AX03301" + ps.substr(0, 15) + ctl::GS + "02" + ps.substr(15, 12) + ctl::GS;
    }
    return {};
}

std::string ControlToSpace(std::string text) {
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 32) c = ' ';
    }
    return text;
}

}  // namespace

std::string SettleHeader(const std::string& merchantId, const std::string& terminalId) {
    return "E." + merchantId + terminalId + ctl::FS + "@@@@" + ctl::FS + "98";
}

std::string TokenAddendum(const std::string& token) {
    // "TK:abc|de" gives a = "abc" and b = "de" (with no bar, b is empty). Each part is written
    // with a three-digit length, and the whole value with its own: here v has 30 characters, so
    // the result starts "S0SP030".
    const std::string text = IsToken(token) ? token.substr(3) : token;
    const std::size_t bar = text.find('|');
    const std::string a = text.substr(0, bar);
    const std::string b = bar == std::string::npos ? std::string() : text.substr(bar + 1);
    const std::string v = "01001306004000107" + ZeroPadded(static_cast<std::int64_t>(a.size()), 3) + a + "10" +
                          ZeroPadded(static_cast<std::int64_t>(b.size()), 3) + b;
    return "S0SP" + ZeroPadded(static_cast<std::int64_t>(v.size()), 3) + v;
}

SettleDetail SettleDetailRecord(const SettleRow& row, int recordNumber, bool restaurant) {
    const std::int64_t gratuity = Money::FromDecimal(row.gratuityAmount).Cents();
    const std::int64_t cashBack = Money::FromDecimal(row.cashBackAmount).Cents();
    // sum is signed: a purchase of "-4.00" with no tip or cash back gives -400, field 3 "400" and
    // signedCents -400.
    const std::int64_t sum = gratuity + Money::FromDecimal(row.purchaseAmount).Cents() + cashBack;
    const std::int64_t field3 = Abs(sum);
    const bool token = IsToken(row.eAccount);

    HostFieldList fields;
    fields.Add(3, std::to_string(field3));
    if (row.cardType == "Debit") {
        // For a debit row, a token goes into field 21; otherwise field 4 carries "account=expiry"
        // with the expiry as stored.
        if (token) fields.Add(21, TokenAddendum(row.eAccount));
        else fields.Add(4, row.account + "=" + row.expiry);
        fields.Add(36, "9");
        fields.Add(38, Tail("000000" + row.reference, 6));
        // Cash back is sent only when it is at least one cent.
        if (cashBack >= 1) fields.Add(39, std::to_string(cashBack));
    } else {
        // For a token, field 5 is 19 spaces and the expiry goes to field 6; a swiped row turns
        // MMYY into YYMM, so "0927" becomes "2709".
        if (token) {
            fields.Add(5, std::string(19, ' '));
            fields.Add(6, row.expiry);
        } else if (row.accountSource == "M") {
            // The track form: expiry as YYMM.
            fields.Add(4, row.account + "=" + Mid(row.expiry, 2, 2) + Head(row.expiry, 2));
        } else {
            fields.Add(5, row.account);
            fields.Add(6, row.expiry);
        }
        fields.Add(7, Head(row.netDate, 4));
        if (restaurant) {
            if (gratuity >= 1) fields.Add(11, std::to_string(gratuity));
            // The operator id is padded on the right and cut to three characters: "7" gives "700",
            // "1234" gives "123".
            fields.Add(12, Head(row.operatorId + "000", 3));
            fields.Add(13, Tail(row.invoiceNo, 10));
        }
        std::string addendum = AcquirerAddendum(row, field3);
        // A token row puts the acquirer part first and the token part after it, both in field 21.
        if (token) addendum += TokenAddendum(row.eAccount);
        if (!addendum.empty()) fields.Add(21, addendum);
    }
    if (!row.authCode.empty()) fields.Add(22, row.authCode);
    // Only the last three digits of the record number go out: 1234 gives "234".
    fields.Add(23, Tail(std::to_string(recordNumber), 3));

    std::string code = Head(row.settleData, 2);
    // The transaction code is always two characters, padded with spaces.
    code.resize(2, ' ');
    // Sized at once, the field text wiped: no copy of the account is freed unwiped.
    std::string body = fields.Text();
    const TextWiper wipe(body);
    const std::string bitmap = fields.Bitmap().Text();
    SettleDetail detail;
    // The extra 2 covers the two FS characters.
    detail.text.reserve(bitmap.size() + code.size() + body.size() + 2);
    detail.text.append(bitmap).append(1, ctl::FS).append(code).append(1, ctl::FS).append(body);
    detail.signedCents = sum;
    return detail;
}

std::string SettleDetailMessage(const std::vector<std::string>& records) {
    // The starting 5 covers "B.95" and its FS.
    std::size_t size = 5;
    for (const std::string& record : records) size += record.size();
    std::string message;
    message.reserve(size);  // no reallocation: a partial copy of the records would be freed unwiped
    message.append("B.95").append(1, ctl::FS);
    for (const std::string& record : records) message += record;
    return message;
}

std::string SettleTrailer(int recordCount, std::int64_t netCents) {
    // Count and net are padded, then cut to width: 1234 records give "234" and a net of -12345
    // gives "00012345"; the sign of the net is not sent.
    return std::string("B.99") + ctl::FS + "@@A\x60" + ctl::FS + "99" + ctl::FS +
           Tail(ZeroPadded(recordCount, 3), 3) + ctl::FS + Tail(ZeroPadded(Abs(netCents), 8), 8);
}

bool IsSettleAccepted(const std::string& answer) {
    // Answers shorter than four characters count as refusals.
    return answer.size() >= 4 && answer[0] == '0' && answer[1] == ctl::FS && answer[2] == 'O' &&
           answer[3] == 'K';
}

std::string SettleRefusalText(const std::string& answer) {
    std::size_t start = answer.find(ctl::FS);
    // Without an FS the whole answer is used; "05" FS FS "DECLINED" gives "DECLINED".
    if (start == std::string::npos) start = 0;
    while (start < answer.size() && answer[start] == ctl::FS) ++start;
    return ControlToSpace(answer.substr(start));
}

std::string SettleControlNumber(const std::string& answer) {
    // Reading starts at the third character; an answer of two characters or fewer, or one holding
    // only spaces and control characters, gives an empty result.
    const std::string text = ControlToSpace(Mid(answer, 2, std::string::npos));
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    const std::size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

}  // namespace vendrix
