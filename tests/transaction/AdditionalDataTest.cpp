// The additional-data block of host answers.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "transaction/AdditionalDataBlock.h"

namespace vendrix {
namespace {

// The ASCII file-separator byte; as the first test shows, it ends a variable value such as A068's,
// and a run of it between tags is skipped.
const std::string FS = "\x1C";

TEST(AdditionalDataTest, ReadsEachTagByItsLengthRule) {
    // Count 12 claims more entries than the two 20-character ones that follow; the value still
    // stops at the separator, and AmountEntries reads just the two complete entries.
    const std::string a068 = "12" + std::string("1001840C000000001234") + "1002840D000000000099";
    const auto block = AdditionalDataBlock::Parse("A068" + a068 + FS + "A0VI003abc" + "A0DS001z" + "A066654321" +
                                                  FS + FS + "A0SP00510003");
    EXPECT_EQ(block.Value("A068"), a068);
    // A0VI, A0DS and A0SP keep their three-digit length prefix in the value: 003 takes abc, 001
    // takes z, 005 takes 10003; A066 takes six characters with no prefix.
    EXPECT_EQ(block.Value("A0VI"), "003abc");
    EXPECT_EQ(block.Value("A0DS"), "001z");
    EXPECT_EQ(block.Value("A066"), "654321");
    EXPECT_EQ(block.Value("A0SP"), "00510003");

    const auto entries = AdditionalDataBlock::AmountEntries(a068);
    ASSERT_EQ(entries.size(), 2u);
    // Each entry splits as 2+2+3+1+12 characters: account type, amount type, currency, sign and
    // amount.
    EXPECT_EQ(entries[0].accountType, "10");
    EXPECT_EQ(entries[0].amountType, "01");
    EXPECT_EQ(entries[0].currency, "840");
    EXPECT_EQ(entries[0].sign, "C");
    EXPECT_EQ(entries[0].amount, "000000001234");
    EXPECT_EQ(entries[1].sign, "D");
}

TEST(AdditionalDataTest, UnknownTagsAndEmptyBalanceTagGiveWayToTheNextTag) {
    // A068 followed straight by another tag gets an empty value, and the unknown XYZW is still
    // recorded; the QQQQ after A0VI's two characters does not stop A066 from being found.
    const auto block = AdditionalDataBlock::Parse("XYZWA068A0VI002CRQQQQA066123456");
    EXPECT_TRUE(block.Has("XYZW"));
    EXPECT_TRUE(block.Has("A068"));
    EXPECT_EQ(block.Value("A068"), "");
    EXPECT_EQ(block.Value("A0VI"), "002CR");
    EXPECT_EQ(block.Value("A066"), "123456");
}

TEST(AdditionalDataTest, RepeatedTagKeepsItsLastValue) {
    const auto block = AdditionalDataBlock::Parse("A0VI001aA0VI001b");
    EXPECT_EQ(block.Value("A0VI"), "001b");
}

TEST(AdditionalDataTest, LengthsLargerThanTheBlockAreCutAtItsEnd) {
    // Each length is clipped to what remains: 999 with three characters left keeps abc, and A066
    // with two of its six characters keeps 12.
    EXPECT_EQ(AdditionalDataBlock::Parse("A0VI999abc").Value("A0VI"), "999abc");
    EXPECT_EQ(AdditionalDataBlock::Parse("A0681" + std::string("9") + "1001840C00").Value("A068"), "191001840C00");
    EXPECT_EQ(AdditionalDataBlock::Parse("A06612").Value("A066"), "12");
    EXPECT_EQ(AdditionalDataBlock::Parse("A0VI").Value("A0VI"), "");
    EXPECT_EQ(AdditionalDataBlock::Parse("A0").Items().size(), 0u);
    EXPECT_EQ(AdditionalDataBlock::Parse("").Items().size(), 0u);
    // A count beyond the entries present reads only the complete ones.
    EXPECT_EQ(AdditionalDataBlock::AmountEntries("19" + std::string("1001840C000000001234") + "10").size(), 1u);
    EXPECT_EQ(AdditionalDataBlock::AmountEntries("1").size(), 0u);
    EXPECT_EQ(AdditionalDataBlock::AmountEntries("").size(), 0u);
}

TEST(AdditionalDataTest, TokenItems) {
    std::map<std::string, std::string> items;
    // The first three digits give the length of the rest (18 here: 07 003 abc, then 10 005 12345);
    // each item is a two-character tag, a three-digit length and that many characters.
    EXPECT_TRUE(AdditionalDataBlock::TokenItems("01807003abc1000512345", items));
    EXPECT_EQ(items["07"], "abc");
    EXPECT_EQ(items["10"], "12345");
    // A total of 017 against 18 characters fails, and the map from the earlier call ends up empty.
    EXPECT_FALSE(AdditionalDataBlock::TokenItems("01707003abc1000512345", items));
    EXPECT_TRUE(items.empty());
    EXPECT_FALSE(AdditionalDataBlock::TokenItems("", items));
    EXPECT_FALSE(AdditionalDataBlock::TokenItems("0x1", items));
    // An item whose length runs past the value ends the reading; earlier items stay.
    EXPECT_TRUE(AdditionalDataBlock::TokenItems("01307003abc10999", items));
    EXPECT_EQ(items.size(), 1u);
    // Remainder 070 holds a tag but no full length, so the call succeeds with no items and the
    // previous call's item is gone.
    EXPECT_TRUE(AdditionalDataBlock::TokenItems("003070", items));
    EXPECT_TRUE(items.empty());
}

TEST(AdditionalDataTest, RandomBlocksStayInsideTheirInput) {
    // Blocks assembled from tags, length-like digit runs, separators and stray bytes.
    const std::string pieces[] = {"A068", "A0VI", "A0DS", "A0SP", "A066", FS, "0", "1", "9", "00", "999",
                                  "07", "10", "005", "12", "CR"};
    std::mt19937 rng(7);
    for (int i = 0; i < 4000; ++i) {
        std::string text;
        const int count = static_cast<int>(rng() % 16);
        for (int k = 0; k < count; ++k) {
            if (rng() % 5 == 0) {
                text += static_cast<char>(rng() & 0xFF);
            } else {
                text += pieces[rng() % std::size(pieces)];
            }
        }
        const auto block = AdditionalDataBlock::Parse(text);
        for (const auto& [tag, value] : block.Items()) {
            // Every value must be a contiguous piece of the input directly after its tag, so no
            // length reaches past the end.
            EXPECT_NE(text.find(tag + value), std::string::npos);
        }
        // These calls only have to get through odd input; their results are not compared.
        AdditionalDataBlock::AmountEntries(block.Value("A068"));
        std::map<std::string, std::string> items;
        AdditionalDataBlock::TokenItems(block.Value("A0SP"), items);
        AdditionalDataBlock::TokenItems(text, items);
        AdditionalDataBlock::AmountEntries(text);
    }
}

}  // namespace
}  // namespace vendrix
