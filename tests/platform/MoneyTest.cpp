/*
 * Tests Money, a signed count of cents, and its text readers and writers through tables of input
 * and expected result. FromCentDigits takes an optional minus and digits up to the first other
 * character. FromDigitsSaturating keeps every digit anywhere and caps at 2147483647. FromDecimal
 * reads sign, whole digits and at most two fraction digits, while FromLooseDecimal accepts a minus
 * anywhere and skips other characters. The remaining helpers work on text alone, so digits keep
 * their leading zeros and long inputs cannot overflow.
 */
#include "platform/Money.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace vendrix {
namespace {

struct ReadCase {
    const char* text;
    std::int64_t cents;
};

struct TextCase {
    const char* text;
    const char* want;
};

TEST(MoneyTest, CentDigitsStopAtTheFirstOtherCharacter) {
    const ReadCase cases[] = {
        {"1234", 1234}, {"-5", -5},    {"", 0},       {"-", 0},     {"007", 7},   {"12a34", 12},
        {"+5", 0},      {" 5", 0},     {"--5", 0},    {"12.34", 12}, {"-1000", -1000},
        // Reading stops before a digit that could overflow: 17 nines are kept, the rest dropped.
        {"99999999999999999999", 99999999999999999LL},
    };
    for (const ReadCase& c : cases)
        EXPECT_EQ(Money::FromCentDigits(c.text).Cents(), c.cents) << '"' << c.text << '"';
}

TEST(MoneyTest, DigitsSaturatingSkipEverythingElseAndStopAtTheCap) {
    const ReadCase cases[] = {
        {"1234", 1234},          {"12.34", 1234},         {"-5", 5},  {"", 0}, {"abc", 0}, {" 1 2 ", 12},
        {"2147483647", 2147483647}, {"2147483648", 2147483647}, {"99999999999999999999999", 2147483647},
    };
    for (const ReadCase& c : cases)
        EXPECT_EQ(Money::FromDigitsSaturating(c.text).Cents(), c.cents) << '"' << c.text << '"';
}

TEST(MoneyTest, DecimalReadsSignDigitsAndTwoFractionDigits) {
    const ReadCase cases[] = {
        {"12.34", 1234}, {"12", 1200}, {"12.5", 1250}, {"-4.00", -400}, {"", 0},    {"0.05", 5},
        {"-0.5", -50},   {"+3.10", 310}, {"7.899", 789}, {"abc", 0},    {"1 2", 100}, {".5", 50},
        {"12.", 1200},   {"1.2.3", 120},
        // Whole parts stop growing past 10^14: no row text can overflow a batch sum.
        {"9999999999999999999.99", 99999999999999999LL},
    };
    for (const ReadCase& c : cases)
        EXPECT_EQ(Money::FromDecimal(c.text).Cents(), c.cents) << '"' << c.text << '"';
}

TEST(MoneyTest, LooseDecimalTakesSignAnywhereAndIgnoresOtherCharacters) {
    const ReadCase cases[] = {
        {"", 0},       {"0.00", 0},         {"12.5", 1250},   {"12.50", 1250},     {"7", 700},
        {".5", 50},    {"-3.456", -345},    {" 1 2.34 ", 1234}, {"-0.05", -5},     {"1234567.89", 123456789},
        {"12-", -1200}, {"1.2.3", 123},     {"abc", 0},
        // Whole digits past the fifteenth are dropped rather than overflowing.
        {"12345678901234567.00", 12345678901234500LL},
    };
    for (const ReadCase& c : cases)
        EXPECT_EQ(Money::FromLooseDecimal(c.text).Cents(), c.cents) << '"' << c.text << '"';
}

TEST(MoneyTest, WritesDecimalAndCentDigits) {
    const struct {
        std::int64_t cents;
        const char* decimal;
        const char* digits;
    } cases[] = {
        {0, "0.00", "0"},          {5, "0.05", "5"},           {3755, "37.55", "3755"}, {600, "6.00", "600"},
        {-1234, "-12.34", "-1234"}, {-5, "-0.05", "-5"},       {-600, "-6.00", "-600"},
        {std::numeric_limits<std::int64_t>::max(), "92233720368547758.07", "9223372036854775807"},
        {std::numeric_limits<std::int64_t>::min(), "-92233720368547758.08", "-9223372036854775808"},
    };
    // The int64 limits print in full, so the minimum, -92233720368547758.08, is written without
    // negating into overflow.
    for (const auto& c : cases) {
        EXPECT_EQ(Money(c.cents).DecimalText(), c.decimal) << c.cents;
        EXPECT_EQ(Money(c.cents).CentDigits(), c.digits) << c.cents;
    }
    // 400 + (-1000) cents is -600, printed with a sign and two fraction digits.
    EXPECT_EQ((Money::FromCentDigits("400") + Money::FromCentDigits("-1000")).DecimalText(), "-6.00");
}

TEST(MoneyTest, RequestAmountIsTwoDecimalsWithinNineCharacters) {
    // The cases pin the edges. Nine characters in "123456.78" pass, while "-12345.67", also nine,
    // fails. A minus inside the digits, as in "1-2.00", passes, while a leading plus fails.
    // Exactly two fraction digits are required.
    for (const char* ok : {"10.00", "0.00", ".00", "123456.78", "-1.00", "-1234.56", "1-2.00"})
        EXPECT_TRUE(Money::IsRequestAmount(ok)) << ok;
    for (const char* bad : {"10.0", "10", "1000.000", "12345678.90", "", "1.2.3", "1,00", "-12345.67", "1 .00",
                            "+1.00", "1.0a", "12"})
        EXPECT_FALSE(Money::IsRequestAmount(bad)) << bad;
}

TEST(MoneyTest, TextRulesKeepTheDigitsAsWritten) {
    const TextCase request_digits[] = {
        {"12.34", "1234"}, {"0.00", "000"}, {"", "00"}, {"-1.00", "100"}, {"+5", "5"}, {"007.50", "00750"},
    };
    for (const TextCase& c : request_digits)
        EXPECT_EQ(Money::RequestAmountDigits(c.text), c.want) << '"' << c.text << '"';

    const TextCase decimals[] = {
        {"1234", "12.34"},  {"5", "0.05"},      {"", "0.00"},         {"0", "0.00"},      {"000", "0.00"},
        {"-5", "-0.05"},    {"-1234", "-12.34"}, {" 12 34", "12.34"},  {"12.3", "12.30"},  {"12.345", "12.34"},
        {".", "0.00"},      {"00100", "001.00"}, {"0001", "00.01"},
        {"12345678901234567890123", "123456789012345678901.23"},
    };
    for (const TextCase& c : decimals)
        EXPECT_EQ(Money::DecimalFromDigits(c.text), c.want) << '"' << c.text << '"';

    const TextCase columns[] = {
        {"12.5", "12.50"},  {"12", "12.00"},    {"", "0.00"},       {"+7.1", "7.10"}, {"++3", "3.00"},
        {"-10", "-10.00"}, {"0.05", "0.05"},   {"1.234", "1.234"}, {"12.", "12.00"}, {"+", ".00"},
    };
    for (const TextCase& c : columns)
        EXPECT_EQ(Money::NormalizeColumnText(c.text), c.want) << '"' << c.text << '"';
}

}  // namespace
}  // namespace vendrix
