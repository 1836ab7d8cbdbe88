// Operations the batch store carries out itself: returns and voice authorizations without the
// host, a pre-authorization captured by its record number, and deleting held rows.
#include "E2eSite.h"

namespace vendrix::e2e {
namespace {

using BatchOperationsTest = E2eTest;

// Return and VoiceAuth are approved with no auth request to the host, which the empty auth list
// below confirms.
TEST_F(BatchOperationsTest, ReturnAndVoiceAuthAreApprovedWithoutTheHost) {
    StartSite();
    auto lane = OpenLane();
    const Outcome refund = lane->Send(CreditRequest("Return", "10.00", "8001"));
    ASSERT_TRUE(refund.ok) << refund.error;
    EXPECT_EQ(refund.fields.status, "Approved");
    EXPECT_EQ(refund.Element("TranCode"), "Return");
    EXPECT_EQ(refund.Element("CaptureStatus"), "Captured");
    EXPECT_EQ(refund.Element("RecordNo"), "00001");

    const Outcome voice = lane->Send(With(CreditRequest("VoiceAuth", "12.34", "8002"), "AuthCode", "654321"));
    ASSERT_TRUE(voice.ok) << voice.error;
    EXPECT_EQ(voice.fields.status, "Approved");
    EXPECT_EQ(voice.Element("AuthCode"), "654321");
    EXPECT_EQ(voice.Element("RecordNo"), "00002");

    EXPECT_TRUE(OfKind(site_.HostRequests(), "auth").empty());
    const auto rows = site_.Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("TranCode"), "Return");
    // A return is stored with negative amounts, so a 10.00 request becomes -10.00 in both columns
    // and nets off in batch totals.
    EXPECT_EQ(Money(rows[0], "PurchaseAmount"), "-10.00");
    EXPECT_EQ(Money(rows[0], "TranAmount"), "-10.00");
    // SettleData begins with a two-character record code: 16 for the return, 21 for the voice
    // authorization.
    EXPECT_EQ(rows[0].at("SettleData").substr(0, 2), "16");
    EXPECT_EQ(rows[1].at("TranCode"), "VoiceAuth");
    EXPECT_EQ(rows[1].at("AuthCode"), "654321");
    EXPECT_EQ(rows[1].at("SettleData").substr(0, 2), "21");
}

TEST_F(BatchOperationsTest, PreAuthCapturedByRecordNumberThenHoldsDeleted) {
    SiteOptions options;
    options.merchant_category = "1";  // pre-authorizations are for restaurants
    StartSite(options);
    auto lane = OpenLane();

    const Outcome hold = lane->Send(With(CreditRequest("PreAuth", "25.00", "9001"), "Authorize", "25.00"));
    ASSERT_TRUE(hold.ok) << hold.error;
    EXPECT_EQ(hold.fields.status, "Approved");
    EXPECT_EQ(hold.Element("CaptureStatus"), "<missing>");
    // A held pre-authorization gets a record number from 10001 upward. Captured rows take numbers
    // from 00001.
    EXPECT_EQ(hold.Element("RecordNo"), "10001");
    auto rows = site_.Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("IsHeld"), "1");
    EXPECT_EQ(rows[0].at("Sequence"), "10001");

    const Outcome capture =
        lane->Send(With(ByRecordNo("PreAuthCaptureByRecordNo", "10001", "25.00", "9002"), "Gratuity", "5.00"));
    ASSERT_TRUE(capture.ok) << capture.error;
    EXPECT_EQ(capture.fields.status, "Approved");
    EXPECT_EQ(capture.Element("TranCode"), "PreAuthCaptureByRecordNo");
    EXPECT_EQ(capture.Element("AuthCode"), "123456");
    // Capture reuses the same row rather than adding one. It renumbers it from 10001 to 00001,
    // clears IsHeld and sets TranCode to PreAuthCapture; TranAmount is 25.00 + 5.00 = 30.00.
    EXPECT_EQ(capture.Element("RecordNo"), "00001");
    rows = site_.Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("IsHeld"), "0");
    EXPECT_EQ(rows[0].at("Sequence"), "00001");
    EXPECT_EQ(rows[0].at("TranCode"), "PreAuthCapture");
    EXPECT_EQ(Money(rows[0], "PurchaseAmount"), "25.00");
    EXPECT_EQ(Money(rows[0], "GratuityAmount"), "5.00");
    EXPECT_EQ(Money(rows[0], "TranAmount"), "30.00");
    // The one auth request is the first PreAuth; the capture added none.
    EXPECT_EQ(OfKind(site_.HostRequests(), "auth").size(), 1u);  // the capture is local

    // A second hold, then Delete Holds: only the held row goes.
    const Outcome second = lane->Send(With(CreditRequest("PreAuth", "8.00", "9003"), "Authorize", "8.00"));
    EXPECT_EQ(second.Element("RecordNo"), "10002");
    // Only the row with IsHeld = 1 changes. The captured row stays A and open, while the second
    // hold becomes D, closed and unheld, with eAccount overwritten starting "CLEARED...".
    const Outcome deleted = lane->Send(Admin("DeleteHolds"));
    ASSERT_TRUE(deleted.ok) << deleted.error;
    EXPECT_TRUE(deleted.queued);
    EXPECT_EQ(deleted.fields.status, "Success");
    EXPECT_EQ(deleted.fields.text, "Holds Deleted.");
    rows = site_.Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("Status"), "A");
    EXPECT_EQ(rows[0].at("IsOpen"), "1");
    EXPECT_EQ(rows[1].at("Status"), "D");
    EXPECT_EQ(rows[1].at("IsOpen"), "0");
    EXPECT_EQ(rows[1].at("IsHeld"), "0");
    EXPECT_EQ(rows[1].at("eAccount").rfind("CLEARED...", 0), 0u);
    EXPECT_EQ(rows[1].at("eExpiration"), "XXXX");

    const Outcome none = lane->Send(Admin("DeleteHolds"));
    // With no held rows left, a second DeleteHolds returns 004016 with this text instead of
    // succeeding.
    EXPECT_EQ(none.fields.return_code, "004016");
    EXPECT_EQ(none.fields.text, "NO records found!");
}

}  // namespace
}  // namespace vendrix::e2e
