// Batch totals and settlement end to end: the lane's totals, the upload the host receives
// (header, details two records at a time, trailer) and the closed batch in the database.
#include "E2eSite.h"

namespace vendrix::e2e {
namespace {

// SetUp starts the site and opens a single lane, so each test sends on lane_ without setup of its
// own.
class BatchCloseTest : public E2eTest {
protected:
    void SetUp() override {
        StartSite();
        lane_ = OpenLane();
    }

    // Sales of 10.00 and 20.00, a return of 4.00 and a voided sale of 5.00.
    void FillBatch() {
        // These send four sales and returns and one void. The table ends with four rows, because
        // the 5.00 sale's row is the one the void marks V.
        ASSERT_EQ(lane_->Send(CreditSale("10.00", "101")).fields.status, "Approved");
        ASSERT_EQ(lane_->Send(CreditSale("20.00", "102")).fields.status, "Approved");
        ASSERT_EQ(lane_->Send(CreditRequest("Return", "4.00", "103")).fields.status, "Approved");
        ASSERT_EQ(lane_->Send(CreditSale("5.00", "104")).fields.status, "Approved");
        // The void carries an AuthCode. The row it marks stays in the table but is left out of the
        // item count and totals.
        ASSERT_EQ(lane_->Send(With(CreditRequest("VoidSale", "5.00", "105"), "AuthCode", "123456")).fields.status,
                  "Approved");
    }

    std::unique_ptr<Lane> lane_;
};

TEST_F(BatchCloseTest, SummaryCountsOpenRowsButNotVoids) {
    FillBatch();
    // The second argument comes back as UserTraceData, which ties the reply to this request.
    const Outcome summary = lane_->Send(Admin("BatchSummary"), "SUM");
    ASSERT_TRUE(summary.ok) << summary.error;
    EXPECT_FALSE(summary.queued);  // answered by the session itself
    EXPECT_EQ(summary.fields.origin, "Server");
    EXPECT_EQ(summary.fields.status, "Success");
    EXPECT_EQ(summary.Element("UserTraceData"), "SUM");
    EXPECT_EQ(summary.Element("BatchNo"), "001");
    // Counts 3 of the 4 rows because the void is left out; 10.00 + 20.00 - 4.00 gives the 26.00
    // net.
    EXPECT_EQ(summary.Element("BatchItemCount"), "3");
    EXPECT_EQ(summary.Element("NetBatchTotal"), "26.00");
}

TEST_F(BatchCloseTest, CloseUploadsThreeRowsAndClosesTheBatch) {
    FillBatch();
    // Drops the auth traffic from FillBatch, so only the settlement messages are left to inspect.
    site_.ClearHostRequests();
    const Outcome close = lane_->Send(Admin("BatchClose"), "CLOSE");
    ASSERT_TRUE(close.ok) << close.error;
    EXPECT_TRUE(close.queued);
    EXPECT_EQ(close.fields.origin, "Processor");
    EXPECT_EQ(close.fields.status, "Success");
    EXPECT_EQ(close.fields.text, "Batch Closed.");
    EXPECT_EQ(close.Element("BatchNo"), "001");
    EXPECT_EQ(close.Element("BatchItemCount"), "3");
    EXPECT_EQ(close.Element("NetBatchTotal"), "26.00");
    EXPECT_EQ(close.Element("ControlNo"), "OK0000001");

    // The upload: header, a detail with records 1 and 2, one with record 3, the trailer.
    const auto requests = site_.HostRequests();
    const auto headers = OfKind(requests, "header");
    const auto details = OfKind(requests, "detail");
    const auto trailers = OfKind(requests, "trailer");
    ASSERT_EQ(headers.size(), 1u);
    // Three records at two per detail message give two details: records 1 and 2 in the first,
    // record 3 in the second.
    ASSERT_EQ(details.size(), 2u);
    ASSERT_EQ(trailers.size(), 1u);
    // 0x1C, the ASCII file separator, divides the header's fields after the merchant and terminal
    // ids.
    EXPECT_EQ(headers[0].payload, std::string("E.") + kSiteMerchant + kSiteTerminal + "\x1C@@@@\x1C" "98");
    const hostsim::HostMessage first = hostsim::ParseHostMessage(details[0].payload);
    const hostsim::HostMessage second = hostsim::ParseHostMessage(details[1].payload);
    ASSERT_EQ(first.records.size(), 2u);
    ASSERT_EQ(second.records.size(), 1u);
    // Field 23 numbers the records 1 to 3 in upload order, across both detail messages.
    EXPECT_EQ(first.records[0].fields.at(23), "1");
    EXPECT_EQ(first.records[1].fields.at(23), "2");
    EXPECT_EQ(second.records[0].fields.at(23), "3");
    // Field 3 is the amount in cents with no point: 10.00 is 1000, and the 4.00 return is an
    // unsigned 400. Its record code 16 is the same prefix a return's SettleData carries.
    EXPECT_EQ(first.records[0].fields.at(3), "1000");
    EXPECT_EQ(first.records[1].fields.at(3), "2000");
    EXPECT_EQ(second.records[0].fields.at(3), "400");
    EXPECT_EQ(second.records[0].code, "16");
    const hostsim::HostMessage trailer = hostsim::ParseHostMessage(trailers[0].payload);
    // Count 3 padded to three digits; the net 26.00 is written as 2600 cents padded to eight
    // digits.
    EXPECT_EQ(trailer.trailer_count, "003");
    EXPECT_EQ(trailer.trailer_amount, "00002600");

    // Every row closed; the void keeps "V"; stored card data reduced to its last four.
    const auto rows = site_.Rows();
    ASSERT_EQ(rows.size(), 4u);
    // The loop covers all four rows, the voided one included.
    for (const Row& row : rows) {
        EXPECT_EQ(row.at("IsOpen"), "0");
        EXPECT_EQ(row.at("FreeText"), "Record Closed");
        EXPECT_EQ(row.at("eExpiration"), "XXXX");
        const std::string& account = row.at("eAccount");
        ASSERT_GT(account.size(), 4u);
        // The first character that is not X sits exactly four from the end, so only the last four
        // characters of the account remain.
        EXPECT_EQ(account.find_first_not_of('X'), account.size() - 4) << account;
        EXPECT_NE(row.at("PostDate"), "<null>");
    }
    EXPECT_EQ(rows[0].at("Status"), "X");
    EXPECT_EQ(rows[1].at("Status"), "X");
    EXPECT_EQ(rows[2].at("Status"), "X");
    EXPECT_EQ(rows[3].at("Status"), "V");

    // The next batch: number 2, empty, and its first sale is record 1 again.
    EXPECT_EQ(site_.Writer().BatchNumber(), 2);
    const Outcome summary = lane_->Send(Admin("BatchSummary"));
    EXPECT_EQ(summary.Element("BatchNo"), "002");
    EXPECT_EQ(summary.Element("BatchItemCount"), "0");
    EXPECT_EQ(summary.Element("NetBatchTotal"), "0.00");
    const Outcome next = lane_->Send(CreditSale("7.00", "201"));
    EXPECT_EQ(next.Element("RecordNo"), "00001");
    EXPECT_EQ(site_.Rows().back().at("BatchNo"), "002");
}

TEST_F(BatchCloseTest, RefusedTrailerLeavesTheBatchOpen) {
    FillBatch();
    // The simulated host refuses only the trailer, after the header and details have already gone
    // through.
    site_.SetRules({"kind=trailer action=settle_refuse text=\"BATCH OUT OF BALANCE\""});
    const Outcome close = lane_->Send(Admin("BatchClose"));
    ASSERT_TRUE(close.ok) << close.error;
    // The return code stays 000000 while the status is Error, and the host's refusal text is
    // passed through unchanged.
    EXPECT_EQ(close.fields.return_code, "000000");
    EXPECT_EQ(close.fields.status, "Error");
    EXPECT_EQ(close.fields.text, "BATCH OUT OF BALANCE");
    EXPECT_EQ(OfKind(site_.HostRequests(), "trailer").size(), 1u);

    const auto rows = site_.Rows();
    ASSERT_EQ(rows.size(), 4u);
    // A refused trailer leaves every row open and the batch number at 1, so the same batch can be
    // closed again later.
    for (const Row& row : rows) EXPECT_EQ(row.at("IsOpen"), "1");
    EXPECT_EQ(site_.Writer().BatchNumber(), 1);
    const Outcome summary = lane_->Send(Admin("BatchSummary"));
    EXPECT_EQ(summary.Element("BatchItemCount"), "3");
    EXPECT_EQ(summary.Element("BatchNo"), "001");
}

}  // namespace
}  // namespace vendrix::e2e
