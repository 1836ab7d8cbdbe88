/*
 * Checks the settlement message builders and the readers of the host's answers. It covers the
 * batch header and trailer, the detail message wrapping records, and the detail record per card
 * type, account source, token and restaurant or retail mode. It also checks the signed amount each
 * record adds to the batch total. Expected texts join string literals with the FS and GS
 * separators, and VisaRow is the base row each case changes.
 */
#include <gtest/gtest.h>

#include <string>

#include "batch/SettlementMessages.h"
#include "platform/Money.h"

namespace vendrix {
namespace {

// ASCII file and group separator characters, spliced between string literals.
#define FS "\x1C"
#define GS "\x1D"

// A keyed VISA sale of 10.00 with 2.34 gratuity and 20 characters of acquirer data.
SettleRow VisaRow() {
    SettleRow r;
    r.cardType = "VISA";
    r.accountSource = "K";
    r.settleData = "05AB                ";
    r.eAccount = "9F3C0011";  // enciphered text: only its "TK:" prefix matters here
    r.account = "4111111111111111";
    r.expiry = "1228";
    r.netDate = "0305";
    r.authAmount = "12.34";
    r.purchaseAmount = "10.00";
    r.gratuityAmount = "2.34";
    r.ps2000Data = "P1234567890123456789";
    r.authCode = "AB1234";
    r.reference = "000123";
    return r;
}

// The addendum VisaRow's 20 characters of acquirer data produce; tests that keep those data expect
// it unchanged.
const std::string kVisaAddendum = "S014P1234567890123456789 A000000001234000000001234S0VI004CRAB";

TEST(SettlementMessagesTest, HeaderAndTrailer) {
    EXPECT_EQ(SettleHeader("445566778899", "000001"), "E.445566778899000001" FS "@@@@" FS "98");
    // The count keeps three digits and the total eight, without sign, so 600 and -600 give the
    // same trailer.
    EXPECT_EQ(SettleTrailer(2, 600), "B.99" FS "@@A`" FS "99" FS "002" FS "00000600");
    EXPECT_EQ(SettleTrailer(2, -600), "B.99" FS "@@A`" FS "99" FS "002" FS "00000600");
    // Only the last digits are kept.
    EXPECT_EQ(SettleTrailer(1234, -123456789), "B.99" FS "@@A`" FS "99" FS "234" FS "23456789");
    EXPECT_EQ(SettleDetailMessage({"R1" FS, "R2" FS}), "B.95" FS "R1" FS "R2" FS);
}

TEST(SettlementMessagesTest, CreditRecordsKeyedSwipedAndToken) {
    // The last argument selects restaurant fields; the record number 1 comes out as the record's
    // last field.
    SettleDetail keyed = SettleDetailRecord(VisaRow(), 1, false);
    EXPECT_EQ(keyed.text, "n@N@" FS "05" FS "1234" FS "4111111111111111" FS "1228" FS "0305" FS + kVisaAddendum +
                              FS "AB1234" FS "1" FS);
    // 1234 cents here equals both the 12.34 authorized and the 10.00 purchase plus 2.34 gratuity.
    EXPECT_EQ(keyed.signedCents, 1234);

    SettleRow swiped = VisaRow();
    // A swiped row carries the expiry inside the account field, turned from 1228 to 2812, and
    // drops the separate expiry field.
    swiped.accountSource = "M";
    EXPECT_EQ(SettleDetailRecord(swiped, 2, false).text,
              "r@N@" FS "05" FS "1234" FS "4111111111111111=2812" FS "0305" FS + kVisaAddendum + FS "AB1234" FS "2" FS);

    // A token replaces the account in every form; its addendum follows the acquirer part.
    SettleRow token = VisaRow();
    token.accountSource = "M";
    token.cardType = "DCVR";
    // The "TK:" prefix marks a token: the account field becomes 19 spaces, and the texts on either
    // side of "|" both appear in the token addendum.
    token.eAccount = "TK:4111ABCD|99";
    token.account.clear();
    // For this non-VISA card only the token addendum follows, and the expiry stays in its own
    // field although the source is swiped.
    EXPECT_EQ(SettleDetailRecord(token, 3, false).text,
              "n@N@" FS "05" FS "1234" FS + std::string(19, ' ') + FS "1228" FS "0305" FS
              "S0SP035010013060040001070084111ABCD1000299" FS "AB1234" FS "3" FS);
    token.cardType = "VISA";
    EXPECT_EQ(SettleDetailRecord(token, 3, false).text,
              "n@N@" FS "05" FS "1234" FS + std::string(19, ' ') + FS "1228" FS "0305" FS + kVisaAddendum +
                  "S0SP035010013060040001070084111ABCD1000299" FS "AB1234" FS "3" FS);
}

TEST(SettlementMessagesTest, AddendumByCardTypeAndLength) {
    SettleRow mc = VisaRow();
    mc.cardType = "M/C";
    mc.authCode.clear();  // no field 22
    EXPECT_EQ(SettleDetailRecord(mc, 7, false).text, "n@J@" FS "05" FS "1234" FS "4111111111111111" FS "1228" FS
                                                     "0305" FS "S014P1234567890123456789              000000001234" FS
                                                     "7" FS);

    SettleRow amex = VisaRow();
    amex.cardType = "AMEX";
    amex.ps2000Data = "ABCDEFGHIJKLMNOPQRSTUVWXYZ1";
    amex.authCode.clear();
    // 27 characters of AMEX acquirer data are split into 15 and 12, each part closed by GS.
    EXPECT_EQ(SettleDetailRecord(amex, 8, false).text, "n@J@" FS "05" FS "1234" FS "4111111111111111" FS "1228" FS
                                                       "0305" FS "S0AX03301ABCDEFGHIJKLMNO" GS "02PQRSTUVWXYZ1" GS FS
                                                       "8" FS);

    // A VISA row with acquirer data of another length, or an AMEX with 20 characters: no addendum.
    SettleRow shortVisa = VisaRow();
    shortVisa.ps2000Data = "P123";
    shortVisa.settleData = "0";  // transaction code padded with a space
    EXPECT_EQ(SettleDetailRecord(shortVisa, 9, false).text,
              "n@F@" FS "0 " FS "1234" FS "4111111111111111" FS "1228" FS "0305" FS "AB1234" FS "9" FS);
    amex.ps2000Data = VisaRow().ps2000Data;
    // With 20 characters an AMEX row gets no addendum, so only the record's opening four
    // characters are compared.
    EXPECT_EQ(SettleDetailRecord(amex, 9, false).text.substr(0, 4), "n@B@");
}

TEST(SettlementMessagesTest, RestaurantFields) {
    SettleRow row = VisaRow();
    row.cardType = "M/C";
    row.ps2000Data.clear();
    row.operatorId = "7";
    row.invoiceNo = "123456789012";
    row.netDate = "031512";
    row.gratuityAmount = "1.50";
    row.purchaseAmount = "20.00";
    row.authCode.clear();
    // The amount is purchase plus gratuity (2000 + 150 = 2150), and the net date keeps its first
    // four characters. Then come the gratuity 150, the operator id zero-padded to three, and the
    // invoice's last ten digits.
    EXPECT_EQ(SettleDetailRecord(row, 12, true).text, "nxB@" FS "05" FS "2150" FS "4111111111111111" FS "1228" FS
                                                      "0315" FS "150" FS "700" FS "3456789012" FS "12" FS);
    // No gratuity: no field 11; a long operator id keeps its first three characters.
    row.gratuityAmount = "0.00";
    row.operatorId = "ABCDE";
    EXPECT_EQ(SettleDetailRecord(row, 12, true).text, "nXB@" FS "05" FS "2000" FS "4111111111111111" FS "1228" FS
                                                      "0315" FS "ABC" FS "3456789012" FS "12" FS);
    // Retail: none of the three.
    EXPECT_EQ(SettleDetailRecord(row, 12, false).text.substr(0, 4), "n@B@");
}

TEST(SettlementMessagesTest, DebitRecords) {
    SettleRow row;
    row.cardType = "Debit";
    row.accountSource = "M";
    row.eAccount = "77AA";
    row.account = "5413330089010434";
    row.expiry = "2812";  // from the track: already YYMM
    row.purchaseAmount = "20.00";
    row.cashBackAmount = "5.00";
    row.reference = "1234";
    row.authCode = "DB0001";
    row.netDate = "0305";
    SettleDetail d = SettleDetailRecord(row, 1000, false);
    // The debit amount adds the cash back (2000 + 500 = 2500), and the track expiry is kept as
    // given. The reference is zero-padded to six, and the cash back ends the record.
    EXPECT_EQ(d.text, "p@FAV@@@" FS "  " FS "2500" FS "5413330089010434=2812" FS "DB0001" FS "000" FS "9" FS "001234" FS
                      "500" FS);
    EXPECT_EQ(d.signedCents, 2500);

    // Without cash back its field disappears, the token addendum takes the account's place, and a
    // long reference keeps its last six characters.
    row.cashBackAmount.clear();
    row.reference = "ABCDEFGH";
    row.eAccount = "TK:AB|CD";
    EXPECT_EQ(SettleDetailRecord(row, 4, false).text,
              "`@NAT@@@" FS "  " FS "2000" FS "S0SP029" "01001306004000107" "002AB10002CD" FS "DB0001" FS "4" FS "9" FS
              "CDEFGH" FS);
}

TEST(SettlementMessagesTest, ReturnCountsNegativeAndShowsTheAbsoluteAmount) {
    SettleRow row = VisaRow();
    row.ps2000Data.clear();
    row.settleData = "16";
    row.purchaseAmount = "-10.00";
    row.gratuityAmount = "";
    row.authAmount = "-10.00";
    SettleDetail d = SettleDetailRecord(row, 2, false);
    // A return counts negative in signedCents while the record shows the absolute 1000.
    EXPECT_EQ(d.signedCents, -1000);
    EXPECT_EQ(d.text, "n@F@" FS "16" FS "1000" FS "4111111111111111" FS "1228" FS "0305" FS "AB1234" FS "2" FS);

    // A sale of 4.00 and a return of 10.00: the trailer carries 6.00, the reply -6.00.
    SettleRow sale = row;
    sale.settleData = "05";
    sale.purchaseAmount = "4.00";
    sale.authAmount = "4.00";
    // 400 + (-1000) = -600; the trailer drops the sign, while Money's text keeps it.
    const std::int64_t net = SettleDetailRecord(sale, 1, false).signedCents + d.signedCents;
    EXPECT_EQ(net, -600);
    EXPECT_EQ(SettleTrailer(2, net), "B.99" FS "@@A`" FS "99" FS "002" FS "00000600");
    EXPECT_EQ(Money(net).DecimalText(), "-6.00");
}

TEST(SettlementMessagesTest, AnswerChecks) {
    // Accepted only when the answer is "0", an FS, then uppercase "OK"; anything after OK is
    // allowed.
    EXPECT_TRUE(IsSettleAccepted("0" FS "OK0000001"));
    EXPECT_TRUE(IsSettleAccepted("0" FS "OK"));
    EXPECT_FALSE(IsSettleAccepted("0" FS "O"));
    EXPECT_FALSE(IsSettleAccepted("1" FS "OK"));
    EXPECT_FALSE(IsSettleAccepted("0" FS "ok"));
    EXPECT_FALSE(IsSettleAccepted(""));

    // Text after the first FS is kept, with empty fields dropped and each remaining FS or CR
    // turned into one space. An answer without FS is returned whole.
    EXPECT_EQ(SettleRefusalText("0" FS FS "BATCH" FS "OUT\rOF BALANCE"), "BATCH OUT OF BALANCE");
    EXPECT_EQ(SettleRefusalText("NO FS HERE"), "NO FS HERE");
    EXPECT_EQ(SettleRefusalText("0" FS), "");

    EXPECT_EQ(SettleControlNumber("0" FS "OK0000077"), "OK0000077");
    // The control number is what follows the FS, trimmed of surrounding spaces and CR/LF.
    EXPECT_EQ(SettleControlNumber("0" FS " OK 12\r\n"), "OK 12");
    EXPECT_EQ(SettleControlNumber("0" FS), "");
}

}  // namespace
}  // namespace vendrix
