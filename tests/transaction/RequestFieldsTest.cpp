/*
 * Checks how CRequest turns a joined item list into typed fields. Parse joins a test-edited
 * ItemMap with FS separators, puts the merchant category into a RequestContext and runs
 * ParseItems, and each test then reads the parsed fields. Other tests cover the defaults of a
 * fresh request, the static helpers SplitItems, TranCodeName and CardTypeOf, truncation and amount
 * conversion, and that copying a request gives an independent object.
 */
#include <gtest/gtest.h>

#include <string>

#include "transaction/CRequest.h"
#include "transaction/RequestItems.h"

namespace vendrix {
namespace {

using test::CreditSale;
using test::DebitSale;
using test::ItemMap;
using test::JoinItems;
using test::With;
using test::Without;

// The category defaults to "0". OperationAmounts shows that "1" lets an Authorize item raise a
// Sale's authorize amount, while "0" ignores that item. requestText is set before ParseItems
// because ParseItems reads the items from it.
CRequest Parse(const ItemMap& items, const std::string& category = "0") {
    RequestContext ctx;
    ctx.merchantCategory = category;
    CRequest r;
    r.requestText = JoinItems(items);
    r.ParseItems(ctx);
    return r;
}

// These are the defaults before any parsing: return code 1000, Encrypted kind, twenty blank
// indicator characters and no tran code. A request that never parses therefore still reads as
// INVALID.
TEST(RequestFields, FreshRequest) {
    CRequest r;
    EXPECT_EQ(r.returnCode, 1000);
    EXPECT_EQ(r.kind, RequestKind::Encrypted);
    EXPECT_EQ(r.tranCodeName, "INVALID");
    EXPECT_EQ(r.indicators, std::string(20, ' '));
    EXPECT_EQ(r.tranCodeId, TranCodeId::None);
}

TEST(RequestFields, ItemList) {
    // Items split on FS (0x1C). A later duplicate name wins, so A ends as "2". Only the first "="
    // splits name from value, so C keeps "x=y". An item without "=" is dropped, and empty names or
    // values are kept. That leaves four entries: A, C, the empty name and D.
    auto items = CRequest::SplitItems("A=1\x1C" "B\x1C" "A=2\x1C" "C=x=y\x1C" "=v\x1C" "D=");
    EXPECT_EQ(items.size(), 4u);
    EXPECT_EQ(items["A"], "2");
    EXPECT_EQ(items["C"], "x=y");
    EXPECT_EQ(items[""], "v");
    EXPECT_EQ(items["D"], "");
    EXPECT_EQ(items.count("B"), 0u);
    // Empty input, or separators alone, give no items at all.
    EXPECT_TRUE(CRequest::SplitItems("").empty());
    EXPECT_TRUE(CRequest::SplitItems("\x1C\x1C").empty());
}

TEST(RequestFields, TranCodeNames) {
    // Valid codes lie between 1 and 23 with gaps: 18 and 19 map to INVALID, and so do 0, 24 and
    // negatives. Both 1 and 17 name Sale, so a name does not identify one code.
    EXPECT_EQ(CRequest::TranCodeName(1), "Sale");
    EXPECT_EQ(CRequest::TranCodeName(9), "PreAuthCapture");
    EXPECT_EQ(CRequest::TranCodeName(17), "Sale");
    EXPECT_EQ(CRequest::TranCodeName(18), "INVALID");
    EXPECT_EQ(CRequest::TranCodeName(19), "INVALID");
    EXPECT_EQ(CRequest::TranCodeName(23), "ServerVersion");
    EXPECT_EQ(CRequest::TranCodeName(0), "INVALID");
    EXPECT_EQ(CRequest::TranCodeName(24), "INVALID");
    EXPECT_EQ(CRequest::TranCodeName(-1), "INVALID");
}

TEST(RequestFields, CardTypes) {
    struct {
        const char* account;
        const char* type;
    } cases[] = {
        {"371449635398431", "AMEX"},   {"341111111111111", "AMEX"},   {"351111111111111", "OTHER"},
        {"2221000000000009", "M/C"},   {"2720990000000000", "M/C"},   {"2721000000000000", "OTHER"},
        {"6011000000000004", "DCVR"},  {"6221260000000000", "DCVR"},  {"6210940000000000", "DCVR"},
        {"6500000000000000000", "DCVR"}, {"601100000000000", "OTHER"},  {"36000000000008", "DCVR"},
        {"3528000000000000", "DCVR"},  {"3095000000000000", "DCVR"},  {"3100000000000000", "OTHER"},
        {"4111111111111", "VISA"},     {"4111111111111111", "VISA"},  {"4111111111111111111", "VISA"},
        {"41111111111111", "OTHER"},   {"5500000000000004", "M/C"},   {"550000000000000", "OTHER"},
        {"8100000000000000", "DCVR"},  {"8171990000000000", "DCVR"},  {"8172000000000000", "OTHER"},
        {"1111111111111111", "OTHER"}, {"", "OTHER"},                 {"4111x11111111111", "OTHER"},
        {"2", "OTHER"},                {"6", "OTHER"},                {"3", "OTHER"},
    };
    // The cases sit on both sides of prefix and length limits. For example, 272099… is M/C but
    // 272100… is OTHER, and a 4… account is VISA at 13, 16 or 19 digits but OTHER at 14. Empty,
    // non-digit and one-digit accounts give OTHER.
    for (const auto& c : cases) EXPECT_EQ(CRequest::CardTypeOf(c.account), c.type) << "case " << c.type;
}

TEST(RequestFields, CreditValuesFromTrack2AndItems) {
    // AcctNo and ExpDate are replaced by Track2, so account, expiry and the swiped flag must come
    // from the track. The oversized items that follow check each field's length limit.
    ItemMap items = With(Without(Without(CreditSale(), "AcctNo"), "ExpDate"), "Track2",
                         "4111111111111111=25121010000000000");
    items["InvoiceNo"] = "123456789012";
    items["RefNo"] = "12345678901234567890";
    items["TerminalID"] = std::string(30, 'T');
    items["OperatorID"] = std::string(25, 'O');
    items["Memo"] = std::string(25, 'M');
    items["Name"] = std::string(35, 'N');
    items["ClientID"] = "CLIENT-ABCDEFGHIJ";
    items["PartialAuth"] = "Allow";
    items["AccountSource"] = "Contactless";
    items["Gratuity"] = "2.50";
    items["CVVData"] = "123";
    items["AuthCode"] = "ABCDEFGH";  // not read for a Sale
    CRequest r = Parse(items);
    ASSERT_EQ(r.tranCodeId, TranCodeId::Sale) << r.returnCode;
    EXPECT_TRUE(r.accountNumber == "4111111111111111");
    // After "=" the track holds "2512", and expiry is stored with its two pairs swapped as "1225".
    EXPECT_EQ(r.expiry, "1225");
    EXPECT_TRUE(r.swiped);
    EXPECT_EQ(r.trackData, items["Track2"]);
    EXPECT_EQ(r.cardType, "VISA");
    EXPECT_EQ(r.cardClass, kCardClassCredit);
    // InvoiceNo keeps its last 10 characters and RefNo its last 16. "123456789012" loses its
    // leading "12", and the 20-character RefNo loses "1234". refNoOut starts equal to refNo.
    EXPECT_EQ(r.invoiceNo, "3456789012");
    EXPECT_EQ(r.refNo, "5678901234567890");
    EXPECT_EQ(r.refNoOut, r.refNo);
    // Text items are cut to fixed lengths: TerminalID 30→24, OperatorID 25→20, Memo 25→20 and Name
    // 35→30.
    EXPECT_EQ(r.terminalId.size(), 24u);
    EXPECT_EQ(r.operatorId.size(), 20u);
    EXPECT_EQ(r.memo.size(), 20u);
    EXPECT_EQ(r.name.size(), 30u);
    EXPECT_EQ(r.clientId, "CLIENT-ABCDEFGHIJ");
    // With no LaneID item, the lane id is the last 8 characters of ClientID: "CLIENT-ABCDEFGHIJ"
    // gives "CDEFGHIJ".
    EXPECT_EQ(r.laneId, "CDEFGHIJ");
    EXPECT_TRUE(r.partialAuthAllowed);
    EXPECT_TRUE(r.contactless);
    EXPECT_TRUE(r.cvvPresent);
    // Decimal amounts become whole cents with no point: "10.00" gives "1000" and Gratuity "2.50"
    // gives "250". For a Sale, authorize is their sum, 1250.
    EXPECT_EQ(r.purchase, "1000");
    EXPECT_EQ(r.gratuity, "250");
    EXPECT_EQ(r.authorize, "1250");
    // AuthCode is read only by operations that use it (see Adjust below), so a Sale leaves
    // requestAuthCode empty. Without a Zip item no AVS is requested.
    EXPECT_EQ(r.requestAuthCode, "");
    EXPECT_FALSE(r.avsRequested);

    // Track 2 without "=" is all account; too short a tail after "=" gives no expiry.
    CRequest noSep = Parse(With(items, "Track2", "4111111111111111"));
    EXPECT_TRUE(noSep.accountNumber == "4111111111111111");
    EXPECT_EQ(noSep.expiry, "");
    CRequest shortTail = Parse(With(items, "Track2", "4111111111111111=251"));
    // The three characters "251" after "=" cannot hold a four-digit expiry, yet the Sale still
    // parses with an empty expiry.
    EXPECT_EQ(shortTail.tranCodeId, TranCodeId::Sale);
    EXPECT_EQ(shortTail.expiry, "");
}

TEST(RequestFields, KeyedValuesLaneAndZip) {
    ItemMap items = CreditSale();
    items["LaneID"] = "LANE0000009";
    items["Zip"] = "12345";
    items["Address"] = "1 Main St";
    CRequest r = Parse(items);
    ASSERT_EQ(r.tranCodeId, TranCodeId::Sale);
    EXPECT_FALSE(r.swiped);
    // For a keyed entry, the track data is built from the account and ExpDate joined by FS, and
    // swiped stays false.
    EXPECT_EQ(r.trackData, std::string("4111111111111111") + '\x1C' + "1225");
    // An explicit LaneID wins over ClientID, and its last 8 characters are kept: "LANE0000009"
    // gives "E0000009".
    EXPECT_EQ(r.laneId, "E0000009");
    EXPECT_TRUE(r.avsRequested);
    EXPECT_EQ(r.zip, "12345");
    EXPECT_EQ(r.address, "1 Main St");

    // Address is taken only together with a Zip item; an empty Zip requests no AVS.
    CRequest noZip = Parse(Without(items, "Zip"));
    EXPECT_EQ(noZip.address, "");
    CRequest emptyZip = Parse(With(items, "Zip", ""));
    EXPECT_FALSE(emptyZip.avsRequested);
    EXPECT_EQ(emptyZip.address, "1 Main St");
}

TEST(RequestFields, OperationAmounts) {
    // Adjust maps to PreAuthCapture and keeps 6 characters of AuthCode, so "1234567" becomes
    // "123456".
    CRequest adjust = Parse(With(With(CreditSale(), "TranCode", "Adjust"), "AuthCode", "1234567"), "1");
    EXPECT_EQ(adjust.tranCodeId, TranCodeId::PreAuthCapture);
    EXPECT_EQ(adjust.tranCodeName, "PreAuthCapture");
    EXPECT_EQ(adjust.requestAuthCode, "123456");

    // Under category "1" a Sale's authorize comes from the Authorize item. Under "0", or when the
    // item lacks the decimal form ("12"), authorize stays equal to the purchase, 1000.
    CRequest restaurant = Parse(With(CreditSale(), "Authorize", "12.00"), "1");
    EXPECT_EQ(restaurant.authorize, "1200");
    CRequest retail = Parse(With(CreditSale(), "Authorize", "12.00"), "0");
    EXPECT_EQ(retail.authorize, "1000");
    CRequest badAuthorize = Parse(With(CreditSale(), "Authorize", "12"), "1");
    EXPECT_EQ(badAuthorize.authorize, "1000");

    // For PreAuth the Authorize item alone sets authorize (2500), and purchase keeps its own value
    // (1000).
    CRequest preAuth = Parse(With(With(CreditSale(), "TranCode", "PreAuth"), "Authorize", "25.00"), "1");
    EXPECT_EQ(preAuth.authorize, "2500");
    EXPECT_EQ(preAuth.purchase, "1000");

    // ZeroAuth forces purchase and authorize to "0" and does not read Gratuity.
    CRequest zero = Parse(With(With(CreditSale(), "TranCode", "ZeroAuth"), "Gratuity", "1.00"));
    EXPECT_EQ(zero.purchase, "0");
    EXPECT_EQ(zero.authorize, "0");
    EXPECT_EQ(zero.gratuity, "");

    // Balance gives zero amounts even when the Purchase item cannot be parsed.
    CRequest balance = Parse(With(With(CreditSale(), "TranCode", "Balance"), "Purchase", "x"));
    EXPECT_EQ(balance.purchase, "0");
    EXPECT_EQ(balance.authorize, "0");

    // FSASale converts FSAVision to cents. A missing FSA prescription item stays empty rather than
    // "0".
    CRequest fsa = Parse(With(With(CreditSale(), "TranCode", "FSASale"), "FSAVision", "3.00"));
    EXPECT_EQ(fsa.vision, "300");
    EXPECT_EQ(fsa.prescription, "");
}

TEST(RequestFields, DebitValues) {
    // A debit Sale gets its own tran code id but is still named Sale. CashBack is added to the
    // purchase (1000 + 2000 = 3000), and no expiry is taken from the debit track.
    CRequest r = Parse(With(DebitSale(), "CashBack", "20.00"));
    ASSERT_EQ(r.tranCodeId, TranCodeId::DebitSale);
    EXPECT_EQ(r.tranCodeName, "Sale");
    EXPECT_EQ(r.cardType, "Debit");
    EXPECT_EQ(r.cardClass, kCardClassDebit);
    EXPECT_TRUE(r.accountNumber == "4111111111111111");
    EXPECT_EQ(r.expiry, "");
    EXPECT_EQ(r.purchase, "1000");
    EXPECT_EQ(r.cashBack, "2000");
    EXPECT_EQ(r.authorize, "3000");
    // The PIN block and derived key items pass through unchanged.
    EXPECT_EQ(r.pinBlock, "0123456789ABCDEF");
    EXPECT_EQ(r.derivedKey, "FFFF9876543210E00001");
}

TEST(RequestFields, CopiesAreIndependent) {
    CRequest a = Parse(CreditSale());
    // Copy construction and assignment give separate objects, so editing one request never shows
    // up in the other.
    CRequest b = a;
    b.accountNumber = "5500000000000004";
    b.state = RequestState::Approved;
    EXPECT_TRUE(a.accountNumber == "4111111111111111");
    EXPECT_EQ(a.state, RequestState::None);
    a = b;
    EXPECT_EQ(a.state, RequestState::Approved);
}

}  // namespace
}  // namespace vendrix
