#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vendrix {

// The additional-data block of a host answer (the text between its two ESC characters): a run
// of items, each a 4-character tag and a value whose length the tag decides. Parsing reads host
// input: every length is checked against what is left, a value cut short by the end of the
// block keeps only what is there, and nothing is read past the block. A value type.
class AdditionalDataBlock {
public:
    // One amount entry of an "A068" value.
    struct AmountEntry {
        std::string accountType;  // 2
        std::string amountType;   // 2: "01" available balance, "02" ledger balance
        std::string currency;     // 3
        std::string sign;         // 1
        std::string amount;       // 12
    };

    static constexpr std::size_t kTagLength = 4;
    static constexpr std::size_t kAmountEntryLength = 20;

    // Reads the items; FS characters between items are skipped. A repeated tag keeps its last
    // value; an unknown tag is kept with an empty value and the next character starts a new tag.
    static AdditionalDataBlock Parse(std::string_view block);

    bool Has(const std::string& tag) const { return items_.count(tag) != 0; }
    // Value of a tag; empty when absent.
    std::string Value(const std::string& tag) const;
    const std::map<std::string, std::string>& Items() const { return items_; }

    // The complete entries of an "A068" value (a count beyond the entries present reads only
    // the entries that are there).
    static std::vector<AmountEntry> AmountEntries(const std::string& a068);

    // Key/value items of an "A0SP" value: length (3) that must equal the rest of the value, then
    // key (2), length (3), value. Returns false, leaving `out` empty, when the outer length does
    // not match; an item whose length runs past the value ends the reading.
    static bool TokenItems(const std::string& a0sp, std::map<std::string, std::string>& out);

    // The number of characters of a value, from the tag and the text that follows it; never
    // more than `rest` holds.
    static std::size_t ValueLength(std::string_view tag, std::string_view rest);

private:
    std::map<std::string, std::string> items_;
};

}  // namespace vendrix
