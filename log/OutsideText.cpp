/*
 * Hides card data in outside text and makes its control characters visible before the text reaches
 * a log line. Both public paths first mask named card fields, then any Luhn-valid digit run, and
 * escape last. They differ only in which separators stay raw.
 */
#include "log/OutsideText.h"

#include <cstddef>

#include "log/RequestMasking.h"
#include "platform/ControlChars.h"

namespace vendrix {

namespace {

constexpr std::size_t kShortestCard = 13;
constexpr std::size_t kLongestCard = 19;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool PassesLuhn(std::string_view digits) {
    int sum = 0;
    bool twice = false;
    // Walks from the rightmost digit, doubling every second one and subtracting 9 from a two-digit
    // product: "18" sums 8 + 2 = 10 and passes.
    for (std::size_t i = digits.size(); i-- > 0;) {
        int d = digits[i] - '0';
        if (twice) {
            d *= 2;
            if (d > 9) d -= 9;
        }
        sum += d;
        twice = !twice;
    }
    return sum % 10 == 0;
}

bool HoldsCardNumber(std::string_view run) {
    if (run.size() < kShortestCard) return false;
    if (run.size() <= kLongestCard) return PassesLuhn(run);
    // Every window of every allowed length is tried; a 20-digit run costs 8 + 7 + ... + 2 = 35
    // checks.
    for (std::size_t len = kShortestCard; len <= kLongestCard; ++len) {
        for (std::size_t at = 0; at + len <= run.size(); ++at) {
            if (PassesLuhn(run.substr(at, len))) return true;
        }
    }
    return false;
}

// The lane protocol's separators, which the traffic cleaning of the log works on.
constexpr char kLaneControls[] = {ctl::STX, ctl::ETX, ctl::DC1, ctl::DC2, ctl::FS, ctl::RS, ctl::US};
constexpr char kHostControls[] = {ctl::FS};

}  // namespace

std::string MaskCardNumbers(std::string text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (!IsDigit(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && IsDigit(text[end])) ++end;
        if (HoldsCardNumber(std::string_view(text).substr(i, end - i))) {
            // The last four digits of the whole run stay, not those of the window that passed: a
            // 20-digit run becomes 16 X followed by four digits.
            for (std::size_t k = i; k + 4 < end; ++k) text[k] = 'X';
        }
        i = end;
    }
    return text;
}

std::string EscapeControls(std::string_view text, std::string_view keep) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        const bool control = u < 0x20 || u == 0x7F;
        if (!control || keep.find(c) != std::string_view::npos) {
            out += c;
            continue;
        }
        out += "\\x";
        out += kHex[u >> 4];
        out += kHex[u & 0x0F];
    }
    return out;
}

std::string HostTextForLog(std::string_view text) {
    // Masking comes before escaping, since an escape such as "\x12" inserts digits that could join
    // a neighbouring run.
    return EscapeControls(MaskCardNumbers(MaskRequestForLog(std::string(text))),
                          std::string_view(kHostControls, sizeof kHostControls));
}

std::string LaneTextForLog(std::string_view text) {
    return EscapeControls(MaskCardNumbers(MaskRequestForLog(std::string(text))),
                          std::string_view(kLaneControls, sizeof kLaneControls));
}

}  // namespace vendrix
