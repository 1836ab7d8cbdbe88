/*
 * Drives CRequest::ParseItems over item maps built from the test::CreditSale, DebitSale and Admin
 * helpers, each altered with With and Without, and checks which return code the first failed rule
 * leaves behind. RunCases reads each case in a retail or restaurant context, with batch counters
 * attached only when the caller passes some. A code of 0 means the request was read: tranCodeId is
 * set and returnCode is 1003. Several cases break two rules at once, so the expected code also
 * fixes the order in which the checks run. The last tests call IsBatchFull and LuhnValid directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transaction/BatchCounters.h"
#include "transaction/CRequest.h"
#include "transaction/RequestValidator.h"
#include "transaction/RequestItems.h"

namespace vendrix {
namespace {

using test::Admin;
using test::CreditSale;
using test::DebitSale;
using test::ItemMap;
using test::JoinItems;
using test::With;
using test::Without;

// Reads an already decrypted item list, as SetRequest does after opening the envelope.
CRequest Parse(const ItemMap& items, const RequestContext& ctx) {
    // Only requestText is filled in here, so everything the tests check afterwards is whatever
    // ParseItems, or CRequest's own defaults, leaves behind.
    CRequest r;
    r.requestText = JoinItems(items);
    r.ParseItems(ctx);
    return r;
}

RequestContext Retail() {
    RequestContext ctx;
    // Category "0" is the retail context, which refuses PreAuth and Adjust with 4021 in the credit
    // cases. PreAuth passes under Restaurant().
    ctx.merchantCategory = "0";
    return ctx;
}

RequestContext Restaurant() {
    RequestContext ctx;
    ctx.merchantCategory = "1";
    return ctx;
}

struct Case {
    const char* what;
    ItemMap items;
    std::int32_t code;  // 0: the request is read
    // Set to true to read the case under Restaurant() instead of Retail(); only the PreAuth cases
    // use it.
    bool restaurant = false;
};

void RunCases(const std::vector<Case>& cases, const BatchCounters* counters = nullptr) {
    for (const Case& c : cases) {
        // Each case gets a fresh context. counters stays null unless the caller passes some, and
        // IsBatchFull with nullptr never reports full.
        RequestContext ctx = c.restaurant ? Restaurant() : Retail();
        ctx.counters = counters;
        CRequest r = Parse(c.items, ctx);
        // A read request must carry a transaction code and leave returnCode at 1003. The actual
        // code is streamed so that a wrong rejection shows which rule fired.
        if (c.code == 0) {
            EXPECT_NE(r.tranCodeId, TranCodeId::None) << c.what << " code " << r.returnCode;
            EXPECT_EQ(r.returnCode, 1003) << c.what;
        } else {
            // A rejected request must report exactly the expected code and keep no tranCodeId, so
            // a half-parsed request cannot pass as read.
            EXPECT_EQ(r.returnCode, c.code) << c.what;
            EXPECT_EQ(r.tranCodeId, TranCodeId::None) << c.what;
        }
    }
}

TEST(RequestValidation, CommonChecksStopAtFirstFailure) {
    // Three wrong items and no TStream at all must give only 4019, so TStream is checked before
    // merchant, lane and TranCode.
    ItemMap allWrong = {{"MerchantID", ""}, {"LaneID", "a-b"}, {"TranCode", "Nope"}};
    // Each case breaks one rule of a good credit sale. The exception is "no merchant but bad
    // lane", whose 4018 puts MerchantID ahead of LaneID. LaneID accepts letters and digits and may
    // be empty, but a space gives 100257. OriginalAuthorized needs two decimals: "1.00" passes and
    // "1.0" fails. The encryption items are checked in the order format, block, key.
    RunCases({
        {"no TStream, everything else wrong", allWrong, 4019},
        {"unknown TStream", With(CreditSale(), "TStream", "Batch"), 100221},
        {"no merchant but bad lane", With(Without(CreditSale(), "MerchantID"), "LaneID", "a-b"), 4018},
        {"no ClientID", Without(CreditSale(), "ClientID"), 4201},
        {"LaneID with a space", With(CreditSale(), "LaneID", "12 34"), 100257},
        {"LaneID letters and digits", With(CreditSale(), "LaneID", "Lane07"), 0},
        {"empty LaneID", With(CreditSale(), "LaneID", ""), 0},
        {"no TranType", Without(CreditSale(), "TranType"), 100201},
        {"no InvoiceNo", Without(CreditSale(), "InvoiceNo"), 4022},
        {"no RefNo", Without(CreditSale(), "RefNo"), 4023},
        {"bad OriginalAuthorized", With(CreditSale(), "OriginalAuthorized", "1.0"), 100232},
        {"good OriginalAuthorized", With(CreditSale(), "OriginalAuthorized", "1.00"), 0},
        {"wrong EncryptedFormat", With(CreditSale(), "EncryptedFormat", "Other"), 100252},
        {"no EncryptedBlock", With(CreditSale(), "EncryptedFormat", "UniMagIIKlt"), 100254},
        {"no EncryptedKey",
         With(With(CreditSale(), "EncryptedFormat", "UniMagIIKlt"), "EncryptedBlock", "00112233"), 100255},
        {"unknown TranType", With(CreditSale(), "TranType", "Check"), 100201},
    });
}

TEST(RequestValidation, AdminChecks) {
    // ServerVersion passes with no TranType, while BatchClose fails without one or with TranType
    // Credit. A non-admin code such as Sale gets the same 100219.
    RunCases({
        {"BatchSummary", Admin("BatchSummary"), 0},
        {"no TranCode", Without(Admin("BatchClose"), "TranCode"), 100219},
        {"BatchClose without TranType", Without(Admin("BatchClose"), "TranType"), 100219},
        {"wrong TranType", With(Admin("BatchClose"), "TranType", "Credit"), 100219},
        {"ServerVersion without TranType", Without(Admin("ServerVersion"), "TranType"), 0},
        {"unknown admin code", Admin("Sale"), 100219},
    });

    // BatchClose is parsed as Exclusive in the batch card class and DeleteHolds is also Exclusive.
    // BatchSummary is Encrypted under the credit card class and keeps its name in tranCodeName.
    CRequest close = Parse(Admin("BatchClose"), Retail());
    EXPECT_EQ(close.tranCodeId, TranCodeId::BatchClose);
    EXPECT_EQ(close.kind, RequestKind::Exclusive);
    EXPECT_EQ(close.cardClass, kCardClassBatch);
    CRequest holds = Parse(Admin("DeleteHolds"), Retail());
    EXPECT_EQ(holds.kind, RequestKind::Exclusive);
    CRequest summary = Parse(Admin("BatchSummary"), Retail());
    EXPECT_EQ(summary.kind, RequestKind::Encrypted);
    EXPECT_EQ(summary.cardClass, kCardClassCredit);
    EXPECT_EQ(summary.tranCodeName, "BatchSummary");
}

// The cases also fix the order of checks. With AcctNo and Purchase both gone, PreAuth in retail
// still yields 4021, so the merchant-type rule runs before the card and amount rules. The brand
// check (4040) likewise comes before the check digit (4017).
TEST(RequestValidation, CreditChecksInOrder) {
    const ItemMap sale = CreditSale();
    // Dropping AcctNo and ExpDate and adding Track2 turns the keyed sale into a swiped one, for
    // which ExpDate is no longer required.
    const ItemMap swiped = With(Without(Without(sale, "AcctNo"), "ExpDate"), "Track2",
                                "4111111111111111=25121010000000000");
    // Track2 of 7 and of 38 characters fail with different codes. Purchase needs two decimals
    // ("10.0" gives 100211), and "0.00" fails as zero with 100208. Gratuity must be below 1000.00:
    // 999.99 passes and 1000.00 gives 4215. ZeroAuth needs no Purchase, and Balance only needs one
    // present ("x" passes). PreAuth takes its amount from Authorize, where missing or 0.00 gives
    // 100208, yet a badly formed Purchase still fails.
    RunCases({
        {"keyed sale", sale, 0},
        {"swiped sale", swiped, 0},
        {"no TranCode", Without(sale, "TranCode"), 100219},
        {"unknown TranCode", With(sale, "TranCode", "Refund"), 100219},
        {"PreAuth in retail before card data",
         Without(Without(With(sale, "TranCode", "PreAuth"), "AcctNo"), "Purchase"), 4021},
        {"Adjust in retail", With(sale, "TranCode", "Adjust"), 4021},
        {"Track2 of 38", With(swiped, "Track2", std::string(38, '4')), 100212},
        {"Track2 of 7", With(swiped, "Track2", "4111111"), 100204},
        {"no card at all", Without(sale, "AcctNo"), 100204},
        {"ExpDate of 3", With(sale, "ExpDate", "125"), 100205},
        {"no ExpDate", Without(sale, "ExpDate"), 100205},
        {"swiped needs no ExpDate", Without(swiped, "ExpDate"), 0},
        {"FSAPrescription", With(sale, "FSAPrescription", "1"), 100248},
        {"FSAVision", With(sale, "FSAVision", "1"), 100249},
        {"FSADental", With(sale, "FSADental", "1"), 100250},
        {"FSAClinical", With(sale, "FSAClinical", "1"), 100251},
        {"AcctNo of 7", With(sale, "AcctNo", "4111111"), 100204},
        {"no Purchase", Without(sale, "Purchase"), 100211},
        {"Purchase 10.0", With(sale, "Purchase", "10.0"), 100211},
        {"Purchase 0.00", With(sale, "Purchase", "0.00"), 100208},
        {"Gratuity 1", With(sale, "Gratuity", "1"), 100210},
        {"Gratuity 999.99", With(sale, "Gratuity", "999.99"), 0},
        {"Gratuity 1000.00", With(sale, "Gratuity", "1000.00"), 4215},
        {"ZeroAuth without Purchase", Without(With(sale, "TranCode", "ZeroAuth"), "Purchase"), 0},
        {"Balance with Purchase x", With(With(sale, "TranCode", "Balance"), "Purchase", "x"), 0},
        {"Balance without Purchase", Without(With(sale, "TranCode", "Balance"), "Purchase"), 100211},
        {"PreAuth without Authorize", With(sale, "TranCode", "PreAuth"), 100208, true},
        {"PreAuth Authorize 0.00", With(With(sale, "TranCode", "PreAuth"), "Authorize", "0.00"), 100208, true},
        {"PreAuth bad Purchase", With(With(With(sale, "TranCode", "PreAuth"), "Authorize", "5.00"), "Purchase", "5"),
         100211, true},
        {"PreAuth", With(With(sale, "TranCode", "PreAuth"), "Authorize", "25.00"), 0, true},
        {"brand OTHER", With(sale, "AcctNo", "1234567890123452"), 4040},
        {"check digit", With(sale, "AcctNo", "4111111111111112"), 4017},
        {"5500000000000004", With(sale, "AcctNo", "5500000000000004"), 0},
        {"5500000000000005 fails the check digit", With(sale, "AcctNo", "5500000000000005"), 4017},
        {"VoidSale without AuthCode", With(sale, "TranCode", "VoidSale"), 100206},
        {"VoidSale", With(With(sale, "TranCode", "VoidSale"), "AuthCode", "123456"), 0},
        {"ReverseFSASale without AuthCode", With(sale, "TranCode", "ReverseFSASale"), 100206},
    });
}

TEST(RequestValidation, ByRecordNoShortPath) {
    // A ByRecordNo void needs no card data, and even a two-digit AcctNo is ignored. Purchase,
    // Gratuity and a non-empty RecordNo are still checked.
    const ItemMap base = {{"TStream", "Transaction"}, {"MerchantID", "1"}, {"ClientID", "C1"},
                          {"TranType", "Credit"},     {"TranCode", "VoidSaleByRecordNo"},
                          {"InvoiceNo", "1"},         {"RefNo", "1"},
                          {"Purchase", "10.00"},      {"RecordNo", "00012"}};
    RunCases({
        {"no card data needed", base, 0},
        {"no Purchase", Without(base, "Purchase"), 100211},
        {"bad Gratuity", With(base, "Gratuity", "1.5"), 100210},
        {"Gratuity 1000.00", With(base, "Gratuity", "1000.00"), 4215},
        {"no RecordNo", Without(base, "RecordNo"), 100231},
        {"empty RecordNo", With(base, "RecordNo", ""), 100231},
        {"bad account is not looked at", With(base, "AcctNo", "12"), 0},
    });
    // Purchase 10.00 plus Gratuity 2.50 comes out as authorize "1250", the sum in cents. The card
    // type stays UNDETERMINED, and RecordNo is copied to recordNoIn with its leading zeros.
    CRequest r = Parse(With(base, "Gratuity", "2.50"), Retail());
    EXPECT_EQ(r.cardType, "UNDETERMINED");
    EXPECT_EQ(r.recordNoIn, "00012");
    EXPECT_EQ(r.authorize, "1250");
}

TEST(RequestValidation, DebitChecksInOrder) {
    const ItemMap d = DebitSale();
    // Return is refused for debit with 100219, and Track2 of 7 or 38 characters fails with 100212.
    // CashBack must have two decimals and stay below 1000.00, both rules failing with 100209. The
    // zero check looks at Purchase plus CashBack, so 0.00 with 20.00 cash back passes. A
    // 15-character PINBlock fails, and DervdKey passes at 16 characters but not at 15 or 21.
    RunCases({
        {"debit sale", d, 0},
        {"debit Return", With(d, "TranCode", "Return"), 100219},
        {"no Track2", Without(d, "Track2"), 100212},
        {"Track2 of 7", With(d, "Track2", "4111111"), 100212},
        {"Track2 of 38", With(d, "Track2", std::string(38, '4')), 100212},
        {"no Purchase", Without(d, "Purchase"), 100211},
        {"CashBack 1000.00", With(d, "CashBack", "1000.00"), 100209},
        {"CashBack 999.99", With(d, "CashBack", "999.99"), 0},
        {"CashBack 5", With(d, "CashBack", "5"), 100209},
        {"zero total", With(d, "Purchase", "0.00"), 100208},
        {"zero purchase with cash back", With(With(d, "Purchase", "0.00"), "CashBack", "20.00"), 0},
        {"PINBlock of 15", With(d, "PINBlock", std::string(15, 'A')), 100213},
        {"no PINBlock", Without(d, "PINBlock"), 100213},
        {"DervdKey of 15", With(d, "DervdKey", std::string(15, 'F')), 100214},
        {"DervdKey of 21", With(d, "DervdKey", std::string(21, 'F')), 100214},
        {"DervdKey of 16", With(d, "DervdKey", std::string(16, 'F')), 0},
    });
}

TEST(RequestValidation, BatchFullOnlyForOperationsThatAddRows) {
    BatchCounters counters;
    // At 974 open items a sale still passes. After one increment to 975, credit and debit sales
    // get 4050 while a VoidSale still passes.
    counters.SetOpenItems(974);
    RunCases({{"sale at 974", CreditSale(), 0}}, &counters);
    counters.IncrementOpenItems();
    RunCases(
        {
            {"sale at 975", CreditSale(), 4050},
            {"debit sale at 975", DebitSale(), 4050},
            {"VoidSale at 975", With(With(CreditSale(), "TranCode", "VoidSale"), "AuthCode", "123456"), 0},
            // Batch full comes last: an earlier failure is reported instead.
            {"check digit at 975", With(CreditSale(), "AcctNo", "4111111111111112"), 4017},
        },
        &counters);

    // PreAuth and ZeroAuth report full at 975, while PreAuthCapture and BatchClose do not. With no
    // counters the check never reports full.
    EXPECT_TRUE(IsBatchFull(TranCodeId::PreAuth, &counters));
    EXPECT_TRUE(IsBatchFull(TranCodeId::ZeroAuth, &counters));
    EXPECT_FALSE(IsBatchFull(TranCodeId::PreAuthCapture, &counters));
    EXPECT_FALSE(IsBatchFull(TranCodeId::BatchClose, &counters));
    EXPECT_FALSE(IsBatchFull(TranCodeId::Sale, nullptr));
}

// Luhn check: starting from the rightmost digit, every second digit is doubled. For
// 5500000000000004 the leftmost 5 is doubled to 10, which counts as 1+0; adding 5 and 4 gives 10,
// a multiple of ten, so it passes. Ending in 5 gives 11 instead and fails. "0" passes with a zero
// sum, while an empty string or one with a space fails.
TEST(RequestValidation, Luhn) {
    EXPECT_TRUE(LuhnValid("4111111111111111"));
    EXPECT_TRUE(LuhnValid("5500000000000004"));
    EXPECT_FALSE(LuhnValid("5500000000000005"));
    EXPECT_TRUE(LuhnValid("378282246310005"));
    EXPECT_TRUE(LuhnValid("0"));
    EXPECT_FALSE(LuhnValid("4111111111111112"));
    EXPECT_FALSE(LuhnValid(""));
    EXPECT_FALSE(LuhnValid("41111111 1111111"));
}

}  // namespace
}  // namespace vendrix
