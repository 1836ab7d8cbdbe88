/*
 * Splits a host answer's additional-data block into tag/value items and decodes two of the value
 * formats. Parse walks the block tag by tag, asks ValueLength how many characters each tag's value
 * takes, and stores the result in a map. AmountEntries and TokenItems then take a stored "A068" or
 * "A0SP" value apart. Every digit field is read through ReadNumber, which refuses a field that
 * runs past the text, so short or malformed host input ends the reading instead of overrunning it.
 */
#include "transaction/AdditionalDataBlock.h"

#include <algorithm>

#include "platform/ControlChars.h"

namespace vendrix {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads `count` digits at `pos` of `text`; false when they are not all there or not digits.
bool ReadNumber(std::string_view text, std::size_t pos, std::size_t count, std::size_t& value) {
    // The first test stops `text.size() - pos` from wrapping below zero when pos lies past the
    // end.
    if (pos > text.size() || text.size() - pos < count) return false;
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (!IsDigit(c)) return false;
        value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    return true;
}

}  // namespace

std::size_t AdditionalDataBlock::ValueLength(std::string_view tag, std::string_view rest) {
    std::size_t length = 0;
    if (tag == "A068") {
        // One flag character, the entry count, then the entries. A count of 0 (or no count at
        // all) means the tag stands alone and the next tag follows at once.
        std::size_t n = 0;
        // The flag is rest[0] and the count is one digit at rest[1]; a count of 3 gives 2 + 3 * 20
        // = 62 characters.
        if (ReadNumber(rest, 1, 1, n) && n > 0) length = 2 + kAmountEntryLength * n;
    } else if (tag == "A0VI" || tag == "A0DS" || tag == "A0SP") {
        std::size_t n = 0;
        // The three-digit length leads the value and is counted in it: "005abcde" gives 3 + 5 = 8.
        if (ReadNumber(rest, 0, 3, n)) length = 3 + n;
    } else if (tag == "A066") {
        length = 6;
    }
    return std::min(length, rest.size());
}

AdditionalDataBlock AdditionalDataBlock::Parse(std::string_view block) {
    AdditionalDataBlock result;
    std::size_t pos = 0;
    while (pos < block.size()) {
        if (block[pos] == ctl::FS) {
            ++pos;
            continue;
        }
        if (block.size() - pos < kTagLength) break;  // a partial tag at the end carries nothing
        const std::string_view tag = block.substr(pos, kTagLength);
        pos += kTagLength;
        const std::string_view rest = block.substr(pos);
        const std::size_t length = ValueLength(tag, rest);
        result.items_[std::string(tag)] = std::string(rest.substr(0, length));
        pos += length;
    }
    return result;
}

std::string AdditionalDataBlock::Value(const std::string& tag) const {
    const auto it = items_.find(tag);
    return it == items_.end() ? std::string() : it->second;
}

std::vector<AdditionalDataBlock::AmountEntry> AdditionalDataBlock::AmountEntries(const std::string& a068) {
    std::vector<AmountEntry> entries;
    std::size_t n = 0;
    if (!ReadNumber(a068, 1, 1, n)) return entries;
    std::size_t pos = 2;
    // Reading stops at the declared count or at the first entry that does not fit whole, whichever
    // comes first.
    for (std::size_t i = 0; i < n && pos + kAmountEntryLength <= a068.size(); ++i, pos += kAmountEntryLength) {
        AmountEntry e;
        e.accountType = a068.substr(pos, 2);
        e.amountType = a068.substr(pos + 2, 2);
        e.currency = a068.substr(pos + 4, 3);
        e.sign = a068.substr(pos + 7, 1);
        e.amount = a068.substr(pos + 8, 12);
        entries.push_back(std::move(e));
    }
    return entries;
}

bool AdditionalDataBlock::TokenItems(const std::string& a0sp, std::map<std::string, std::string>& out) {
    out.clear();
    std::size_t declared = 0;
    // Example: "008AB003xyz" declares 8, which matches the 8 characters after it, and yields AB =
    // "xyz".
    if (!ReadNumber(a0sp, 0, 3, declared) || declared != a0sp.size() - 3) return false;
    std::size_t pos = 3;
    while (pos < a0sp.size()) {
        std::size_t length = 0;
        if (a0sp.size() - pos < 5 || !ReadNumber(a0sp, pos + 2, 3, length)) break;
        if (a0sp.size() - (pos + 5) < length) break;
        out[a0sp.substr(pos, 2)] = a0sp.substr(pos + 5, length);
        pos += 5 + length;
    }
    return true;
}

}  // namespace vendrix
