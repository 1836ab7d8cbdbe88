/*
 * Table-driven test of MaskRequestForLog over FS-separated key=value renderings. Track2 and AcctNo
 * numbers keep only their last four digits. The digits after '=' in a track, and the values of
 * ExpDate, CVVData and PINBlock, become X's of the same length. Fields may come last or be
 * repeated, and each one is masked. Empty values and fields that hold no card data are left
 * unchanged.
 */
#include "log/RequestMasking.h"

#include <gtest/gtest.h>

namespace vendrix {
namespace {

// The field separator is built as a string so it can be joined to literals with +.
const std::string kFs = "\x1C";

// Each case pairs a rendering with the exact masked text expected for it.
struct MaskCase {
    const char* what;
    std::string rendering;
    std::string expected;
};

TEST(MaskRequestForLog, MasksCardFields) {
    const MaskCase cases[] = {
        {"16-digit track, = and 7 digits, followed by FS",
         "TStream=Transaction" + kFs + "Track2=1234567890123456=2512101" + kFs + "Purchase=100",
         "TStream=Transaction" + kFs + "Track2=XXXXXXXXXXXX3456=XXXXXXX" + kFs + "Purchase=100"},
        {"track as the last field", "Purchase=100" + kFs + "Track2=1234567890123456=2512101",
         "Purchase=100" + kFs + "Track2=XXXXXXXXXXXX3456=XXXXXXX"},
        {"track without =", "Track2=1234567890123456" + kFs + "X=1", "Track2=XXXXXXXXXXXX3456" + kFs + "X=1"},
        {"track without = and last", "Track2=1234567890123456", "Track2=XXXXXXXXXXXX3456"},
        {"account number and expiry", "AcctNo=1234567890123456" + kFs + "ExpDate=1225" + kFs + "Zip=12345",
         "AcctNo=XXXXXXXXXXXX3456" + kFs + "ExpDate=XXXX" + kFs + "Zip=12345"},
        {"account number last", "ExpDate=1225" + kFs + "AcctNo=1234567890123456",
         "ExpDate=XXXX" + kFs + "AcctNo=XXXXXXXXXXXX3456"},
        {"cvv and pin block", "CVVData=123" + kFs + "Purchase=5" + kFs + "PINBlock=0123456789ABCDEF",
         "CVVData=XXX" + kFs + "Purchase=5" + kFs + "PINBlock=XXXXXXXXXXXXXXXX"},
        {"track and account number together", "Track2=1234567890123456=2512" + kFs + "AcctNo=6543210987654321",
         "Track2=XXXXXXXXXXXX3456=XXXX" + kFs + "AcctNo=XXXXXXXXXXXX4321"},
        {"a repeated field", "AcctNo=1111222233334444" + kFs + "AcctNo=5555666677778888",
         "AcctNo=XXXXXXXXXXXX4444" + kFs + "AcctNo=XXXXXXXXXXXX8888"},
        {"empty values", "Track2=" + kFs + "CVVData=", "Track2=" + kFs + "CVVData="},
        {"no card data", "TStream=Admin" + kFs + "TranCode=BatchSummary", "TStream=Admin" + kFs + "TranCode=BatchSummary"},
    };
    // Each case's description is printed when it fails, to show which field rule broke.
    for (const auto& c : cases) EXPECT_EQ(MaskRequestForLog(c.rendering), c.expected) << c.what;
}

}  // namespace
}  // namespace vendrix
