/*
 * Turns the host answer held in a request into reply values. Interpret first rewrites
 * hostResponse: a ZeroAuth AVS answer gains an approval prefix, and the ESC-delimited block is cut
 * out. It then splits the rest on FS into numbered fields and reads capture, approval, month/year,
 * AVS, compliance data, CVV and partial amount from fixed field numbers, and balance, indicators
 * and token from the cut block. Approved operations draw a record number from the shared
 * BatchCounters. InterpretResponse wraps Interpret and builds the reply, and InterpretHostAnswer
 * first builds its context from the parameters.
 */
#include "transaction/ResponseInterpreter.h"

#include "platform/Money.h"

#include <cstdio>
#include <ctime>

#include "platform/ControlChars.h"
#include "platform/Money.h"
#include "transaction/AdditionalDataBlock.h"

namespace vendrix {

namespace {

// PartialAmount keeps at most this many trailing characters of field 8.
constexpr std::size_t kAmountWidth = 12;

// rfind from position 0 can only match at the start, so this is a prefix test; an empty prefix
// always matches.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool AllOf(const std::string& text, bool (*pred)(char)) {
    for (char c : text) {
        if (!pred(c)) return false;
    }
    return true;
}

// Field numbers are 1-based; number 0 or a field past the end yields an empty string, so a short
// answer reads as blanks instead of faulting.
std::string Field(const std::vector<std::string>& fields, std::size_t number) {
    return number >= 1 && number <= fields.size() ? fields[number - 1] : std::string();
}

std::string StripLeadingZeros(const std::string& digits) {
    // "000120" gives "120"; an empty or all-zero string gives an empty string.
    const std::size_t first = digits.find_first_not_of('0');
    return first == std::string::npos ? std::string() : digits.substr(first);
}

std::string MonthYear(std::chrono::system_clock::time_point now) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&secs, &local);
    char buf[16];
    // MMYY in local time: month 1-12 from tm_mon + 1, and the year's last two digits from tm_year
    // % 100.
    std::snprintf(buf, sizeof buf, "%02d%02d", local.tm_mon + 1, local.tm_year % 100);
    return buf;
}

void SetIndicator(CRequest& request, std::size_t pos, char c) {
    // Pads to 20 spaces so any position up to 19 can be written; a longer string is kept as it is.
    // Positions are zero-based.
    if (request.indicators.size() < 20) request.indicators.resize(20, ' ');
    request.indicators[pos] = c;
}

// A ZeroAuth with a zip is answered with a one-character field 2 (the AVS outcome); it counts as
// an approval with code "000000" followed by that character.
void ExpandZeroAuthAnswer(std::string& response) {
    if (response.size() < 3 || response[0] != '0' || response[1] != ctl::FS) return;
    // Only fires when field 2 is exactly one character: "0" FS "Y" becomes "0" FS "AP000000Y".
    if (response.size() == 3 || response[3] == ctl::FS) response.insert(2, "AP000000");
}

// Cuts the ESC ... ESC block out of the answer; returns its text (empty when there is none).
// The approved amount of a partial approval: the last digits of field 8.
std::string PartialAmount(const std::vector<std::string>& fields) {
    const std::string field8 = Field(fields, 8);
    // A field of 12 characters or fewer, including an empty one, is returned whole.
    return field8.size() > kAmountWidth ? field8.substr(field8.size() - kAmountWidth) : field8;
}

std::string TakeAdditionalData(std::string& response) {
    const std::size_t open = response.find(ctl::ESC);
    if (open == std::string::npos) return {};
    // With one ESC and no closing ESC, nothing is cut and the response is left as it was.
    const std::size_t close = response.find(ctl::ESC, open + 1);
    if (close == std::string::npos) return {};
    std::string block = response.substr(open + 1, close - open - 1);
    // Removes both ESC characters with the text: "A" ESC "xyz" ESC "B" leaves "AB" and returns
    // "xyz".
    response.erase(open, close - open + 1);
    return block;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsZero(char c) { return c == '0'; }

}  // namespace

ResponseInterpreter::ResponseInterpreter(BatchCounters& counters) : counters_(counters) {}

// Always returns at least one field: empty text gives one empty field, and n separators give n+1
// fields, counting empty ones around a trailing FS.
std::vector<std::string> ResponseInterpreter::SplitFields(const std::string& text) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t fs = text.find(ctl::FS, start);
        if (fs == std::string::npos) {
            fields.push_back(text.substr(start));
            break;
        }
        fields.push_back(text.substr(start, fs - start));
        start = fs + 1;
    }
    return fields;
}

bool ResponseInterpreter::ApprovesMoreThanAsked(const CRequest& request) {
    if (!request.partialAuthAllowed) return false;
    // Works on a copy with the same cut-then-split steps as Interpret, so the request's stored
    // answer is not touched.
    std::string response = request.hostResponse;
    TakeAdditionalData(response);
    const std::vector<std::string> fields = SplitFields(response);
    if (!StartsWith(Field(fields, 2), "AL")) return false;
    const std::string amount = PartialAmount(fields);
    if (amount.empty() || !AllOf(amount, IsDigit)) return false;
    return Money::FromCentDigits(amount) > Money::FromCentDigits(request.authorize);
}

ResponseInterpreter::Outcome ResponseInterpreter::Interpret(CRequest& request,
                                                            std::chrono::system_clock::time_point now) const {
    // Cleared first so that every early return leaves them false unless a later step sets them.
    request.approved = false;
    request.captured = false;
    request.adminSuccess = false;

    std::string& response = request.hostResponse;
    if (request.tranCodeId == TranCodeId::ZeroAuth && request.avsRequested) ExpandZeroAuthAnswer(response);
    // The block is removed before splitting, so the field numbers count only text outside it.
    const AdditionalDataBlock extra = AdditionalDataBlock::Parse(TakeAdditionalData(response));
    const std::vector<std::string> fields = SplitFields(response);

    // Any other card class ends here with approved and captured still false.
    if (request.cardClass != kCardClassCredit && request.cardClass != kCardClassDebit) {
        request.returnCode = kUnparsableResponse;
        return Outcome::ErrorReply;
    }

    request.captured = Field(fields, 1) == "1";

    const std::string code = Field(fields, 2);
    // "AL" counts only when the request allows partial approval; otherwise it falls through and
    // becomes responseText like any decline code. The auth code is the code without its two-letter
    // prefix: "AP123456" gives "123456".
    const bool partial = request.partialAuthAllowed && StartsWith(code, "AL");
    if (StartsWith(code, "AP") || partial) {
        if (partial) {
            request.partialApproval = true;
            SetIndicator(request, 4, '1');
        }
        request.approved = true;
        request.hostAuthCode = code.substr(2);
    } else {
        request.responseText = code;
    }

    const std::string monthYear = Field(fields, 3);
    request.hostMonthYear = monthYear.empty() ? MonthYear(now) : monthYear;

    const std::string avs = Field(fields, 4);
    // Keeps only the last character of field 4.
    if (!avs.empty()) request.avsResult = avs.substr(avs.size() - 1);

    const std::string compliance = Field(fields, 5);
    // Needs exactly 50 characters starting "A014". AMEX takes 15 characters from offset 5 plus 12
    // from offset 26, giving 27; VISA and M/C take 20 from offset 4; other card types get nothing.
    if (compliance.size() == 50 && StartsWith(compliance, "A014")) {
        if (request.cardType == "AMEX") {
            request.acqRefData = compliance.substr(5, 15) + compliance.substr(26, 12);
        } else if (request.cardType == "VISA" || request.cardType == "M/C") {
            request.acqRefData = compliance.substr(4, 20);
        }
    }

    if (request.cvvPresent) {
        const std::string cvv = Field(fields, 7);
        // The CVV result is the fifth character (index 4) of field 7.
        if (cvv.size() > 4) request.cvvResult = cvv.substr(4, 1);
    }

    // The flag is set above but never cleared in Interpret, so a value already true on the request
    // also leads here.
    if (request.partialApproval) {
        const std::string amount = PartialAmount(fields);
        // An approved amount that is missing or not a number cannot be trusted as an approval:
        // it is treated like an approval for nothing.
        if (amount.empty() || !AllOf(amount, IsDigit) || AllOf(amount, IsZero)) {
            request.approved = false;
            request.captured = false;
            request.responseText = kZeroPartialText;
        } else if (Money::FromCentDigits(amount) > Money::FromCentDigits(request.authorize)) {
            // A partial approval for more than was asked is no answer the host can mean: it is
            // neither recorded nor settled, and the worker reverses a debit sale that got it.
            request.approved = false;
            request.captured = false;
            request.returnCode = kHostFailure;
            request.errorText = kUnreadableAnswerText;
            return Outcome::ErrorReply;
        } else {
            // The approved part replaces the requested amount: "000000001500" becomes "1500".
            request.authorize = StripLeadingZeros(amount);
        }
    }

    if (request.approved) {
        // Sale, Return, VoiceAuth and FsaSale use the open sequence and PreAuth the held one;
        // other approved codes get "00000", and declines keep recordNo unchanged.
        switch (request.tranCodeId) {
            case TranCodeId::Sale:
            case TranCodeId::Return:
            case TranCodeId::VoiceAuth:
            case TranCodeId::FsaSale: request.recordNo = counters_.NextOpenRecordNo(); break;
            case TranCodeId::PreAuth: request.recordNo = counters_.NextHeldRecordNo(); break;
            default: request.recordNo = "00000"; break;
        }
    }

    const std::string a068 = extra.Value("A068");
    bool balanceFound = false;
    if (!a068.empty()) {
        const AdditionalDataBlock::AmountEntry* available = nullptr;
        const AdditionalDataBlock::AmountEntry* ledger = nullptr;
        const std::vector<AdditionalDataBlock::AmountEntry> entries = AdditionalDataBlock::AmountEntries(a068);
        for (const auto& e : entries) {
            // Type "01" is preferred over "02"; with duplicates the last of each type wins. The
            // pointers stay valid only while entries lives.
            if (e.amountType == "01") available = &e;
            if (e.amountType == "02") ledger = &e;
        }
        const AdditionalDataBlock::AmountEntry* chosen = available ? available : ledger;
        if (chosen) {
            balanceFound = true;
            std::string amount;
            for (char c : chosen->amount) {
                // Drops sign and decimal point: "+123.45" becomes "12345".
                if (c != '.' && c != '-' && c != '+') amount += c;
            }
            request.balance = amount;
            if (request.tranCodeId == TranCodeId::Balance) {
                std::string digits = StripLeadingZeros(amount);
                // Left-pads to six digits: "1234" becomes "001234", longer values are kept whole,
                // and an all-zero balance gives "000000".
                if (digits.size() <= 6) digits.insert(0, 6 - digits.size(), '0');
                request.hostAuthCode = digits;
            }
        }
    }
    // An approved balance inquiry must carry a balance; a decline keeps the host's own words
    // unless the host sent a balance block without a usable entry.
    if (request.tranCodeId == TranCodeId::Balance && !balanceFound && (request.approved || !a068.empty())) {
        request.approved = false;
        request.captured = false;
        request.returnCode = kHostFailure;
        request.errorText = kNoBalanceText;
        return Outcome::ErrorReply;
    }

    const std::string a0vi = extra.Value("A0VI");
    // Needs more than 6 characters with "CR" at offset 3; characters 5 and 6 become indicator
    // positions 2 and 3.
    if (a0vi.size() > 6 && a0vi.compare(3, 2, "CR") == 0) {
        SetIndicator(request, 2, a0vi[5]);
        SetIndicator(request, 3, a0vi[6]);
    }

    if (extra.Has("A0SP")) {
        std::map<std::string, std::string> items;
        if (AdditionalDataBlock::TokenItems(extra.Value("A0SP"), items)) {
            const auto a = items.find("07");
            const auto b = items.find("10");
            // A token is only set when both items "07" and "10" are present and non-empty:
            // "TK:<07>|<10>".
            if (a != items.end() && b != items.end() && !a->second.empty() && !b->second.empty()) {
                request.token = "TK:" + a->second + "|" + b->second;
            }
        }
    }
    return Outcome::Reply;
}

ResponseInterpreter::Outcome InterpretResponse(CRequest& request, BatchCounters& counters, const RequestContext& ctx,
                                               std::chrono::system_clock::time_point now) {
    // A temporary interpreter per call; it only borrows the counters.
    const ResponseInterpreter::Outcome outcome = ResponseInterpreter(counters).Interpret(request, now);
    if (outcome == ResponseInterpreter::Outcome::ErrorReply) {
        request.BuildErrorReply(ctx);
    } else {
        request.BuildReply(std::string(), ctx);
    }
    return outcome;
}

void InterpretHostAnswer(CRequest& request, BatchCounters& counters, const ParameterStore& params,
                         CryptoContext* crypto, ServerLog* log) {
    // A reversal's answer is read at the current time; no reply is built and the outcome is
    // ignored.
    if (request.tranCodeId == TranCodeId::DebitReversal || request.tranCodeId == TranCodeId::CreditReversal) {
        ResponseInterpreter(counters).Interpret(request, std::chrono::system_clock::now());
        return;
    }
    // The context carries only the merchant values and pointers given here; the time defaults to
    // now.
    RequestContext ctx;
    ctx.crypto = crypto;
    ctx.counters = &counters;
    ctx.log = log;
    ctx.merchantId = params.Value(kMerchantId);
    ctx.terminalId = params.Value(kTerminalId);
    ctx.merchantCategory = params.Value(kMerchantCategory);
    ctx.useToken = params.Value(kUseToken);
    InterpretResponse(request, counters, ctx);
}

}  // namespace vendrix
