#pragma once
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace vendrix {

// An amount of money in whole cents: the one place where amount text is read and written.
//
// Inside the server an amount is a digit string of whole cents without a point ("1234"); the
// lane sends two decimals ("12.34"), replies and BATCH columns carry two decimals, and SQLite
// reads a column back as a number ("12.5"). Each of those texts has its own reading rule below;
// they differ on purpose (signs, fractions, stray characters, overflow) and callers pick the one
// their text needs. The text-to-text rules at the end keep the digits exactly as written
// (leading zeros included), which a value cannot.
//
// A plain value; all members are pure and may be called from any thread.
class Money {
public:
    constexpr Money() = default;
    constexpr explicit Money(std::int64_t cents) : cents_(cents) {}

    constexpr std::int64_t Cents() const { return cents_; }
    friend constexpr auto operator<=>(Money, Money) = default;
    // No overflow check: every reading rule below stays far enough from the limits for a few sums.
    friend constexpr Money operator+(Money a, Money b) { return Money(a.cents_ + b.cents_); }

    // ---- reading a value ----------------------------------------------------------------
    // Whole-cent digits as the server keeps them: an optional leading "-", then digits; reading
    // stops at the first other character, and before a digit that could overflow. "" is 0.
    static Money FromCentDigits(std::string_view text);
    // Every digit of `text` read as whole cents, any other character skipped (a sign too); the
    // value stops growing at kMaxDigitsSaturated. "" is 0.
    static Money FromDigitsSaturating(std::string_view text);
    static constexpr std::int64_t kMaxDigitsSaturated = 2147483647;
    // A decimal amount as a BATCH column holds it: an optional leading "-" or "+", digits, then
    // an optional "." with the first two fraction digits (one digit counts as tens); reading stops
    // at the first other character. Whole parts past 10^14 stop growing. "" is 0.
    static Money FromDecimal(std::string_view text);
    // A decimal amount read loosely, as a database sum comes back: a "-" anywhere makes it
    // negative, the first "." starts the fraction (cut or zero-padded to two digits), any other
    // character is ignored, and whole digits past the fifteenth are dropped. "" is 0.
    static Money FromLooseDecimal(std::string_view text);

    // ---- writing a value ----------------------------------------------------------------
    // Whole cents as digits with a leading "-" when negative: 1234 -> "1234", -5 -> "-5".
    std::string CentDigits() const;
    // Two decimals with at least one digit before the point: 1234 -> "12.34", 5 -> "0.05",
    // -1000 -> "-10.00".
    std::string DecimalText() const;

    // ---- text to text, the digits kept as written -----------------------------------------
    // A lane's amount: 3 to 9 characters of digits, "-" and exactly one ".", which is third from
    // the end; at most 8 characters when a "-" is present.
    static bool IsRequestAmount(std::string_view text);
    // A lane's amount as whole-cent digits: ".", "-" and "+" removed, "" read as ".00" (so "00").
    static std::string RequestAmountDigits(std::string_view text);
    // Whole-cent digits as two decimals, digits kept: blanks removed, a leading "-" kept in front,
    // a "." cuts or pads what follows to two digits, then zeros in front up to three digits and
    // the point before the last two ("5" -> "0.05", "00100" -> "001.00", "" -> "0.00").
    static std::string DecimalFromDigits(std::string_view cents);
    // A money column's text as SQLite gives it back ("12.5") in two-decimal form: "" -> "0.00";
    // no "." -> ".00" appended; fewer than two fraction digits -> padded with "0"; leading "+"
    // signs removed. Longer fractions are left as they are.
    static std::string NormalizeColumnText(std::string_view value);

private:
    std::int64_t cents_ = 0;
};

}  // namespace vendrix
