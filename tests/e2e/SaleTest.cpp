// Authorizations from lane to card host and back: the reply the lane reads, the message the host
// got and the row the batch keeps.
#include <chrono>
#include <future>
#include <optional>

#include "E2eSite.h"

namespace vendrix::e2e {
namespace {

// Amounts the host treats specially (field 3 in cents).
const std::vector<std::string> kHostRules = {
    "request=transaction kind=auth type=11 amount=2001 action=decline text=\"DECLINED CVV2\"",
    "request=transaction kind=auth type=11 amount=3000 action=partial value=1500",
};

class SaleTest : public E2eTest {
protected:
    void SetUp() override {
        SiteOptions options;
        options.rules = kHostRules;
        StartSite(options);
    }
};

TEST_F(SaleTest, ApprovedCreditSaleIsAnsweredAndRecorded) {
    auto lane = OpenLane();
    const Outcome sale = lane->Send(CreditSale("10.00", "1001"), "TRACE-1");
    ASSERT_TRUE(sale.ok) << sale.error;
    EXPECT_TRUE(sale.queued);
    EXPECT_TRUE(sale.encrypted);
    EXPECT_EQ(sale.fields.return_code, "000000");
    EXPECT_EQ(sale.fields.status, "Approved");
    EXPECT_EQ(sale.fields.origin, "Processor");
    EXPECT_EQ(sale.Element("UserTraceData"), "TRACE-1");
    EXPECT_EQ(sale.Element("MerchantID"), kSiteMerchant);
    EXPECT_EQ(sale.Element("TerminalID"), kSiteTerminal);
    EXPECT_EQ(sale.Element("AcctNo"), "XXXXXXXXXXXX1111");
    EXPECT_EQ(sale.Element("ExpDate"), "XXXX");
    EXPECT_EQ(sale.Element("CardType"), "VISA");
    EXPECT_EQ(sale.Element("TranCode"), "Sale");
    EXPECT_EQ(sale.Element("AuthCode"), "123456");
    EXPECT_EQ(sale.Element("CaptureStatus"), "Captured");
    EXPECT_EQ(sale.Element("InvoiceNo"), "1001");
    EXPECT_EQ(sale.Element("Purchase"), "10.00");
    EXPECT_EQ(sale.Element("Authorize"), "10.00");
    EXPECT_EQ(sale.Element("CashBack"), "<missing>");
    EXPECT_EQ(sale.Element("RecordNo"), "00001");

    const auto auths = OfKind(site_.HostRequests(), "auth", "11");
    ASSERT_EQ(auths.size(), 1u);
    const hostsim::HostMessage message = hostsim::ParseHostMessage(auths[0].payload);
    EXPECT_EQ(message.Amount(), 1000);
    EXPECT_EQ(message.fields.at(5), kVisa);

    const auto rows = site_.Rows();
    ASSERT_EQ(rows.size(), 1u);
    const Row& row = rows[0];
    EXPECT_EQ(row.at("Sequence"), "00001");
    EXPECT_EQ(row.at("Status"), "A");
    EXPECT_EQ(row.at("IsOpen"), "1");
    EXPECT_EQ(row.at("IsHeld"), "0");
    EXPECT_EQ(row.at("BatchNo"), "001");
    EXPECT_EQ(row.at("TranCode"), "Sale");
    EXPECT_EQ(row.at("Account"), "XXXXXXXXXXXX1111");
    EXPECT_EQ(row.at("Expiration"), "XXXX");
    EXPECT_EQ(Money(row, "PurchaseAmount"), "10.00");
    EXPECT_EQ(Money(row, "TranAmount"), "10.00");
    EXPECT_EQ(row.at("AuthCode"), "123456");
    EXPECT_EQ(row.at("CardType"), "VISA");
    EXPECT_EQ(row.at("AccountSource"), "K");
    EXPECT_NE(row.at("eAccount"), "<null>");
    EXPECT_EQ(row.at("eAccount").find(kVisa), std::string::npos);

    // The next approval takes the next record number.
    const Outcome second = lane->Send(CreditSale("2.50", "1002"));
    EXPECT_EQ(second.Element("RecordNo"), "00002");
    EXPECT_EQ(site_.LogCount("Approved Request -- Acct:XXX...1111 Amt:10.00"), 1);
}

TEST_F(SaleTest, DeclinePartialApprovalAndBalance) {
    auto lane = OpenLane();

    const Outcome decline = lane->Send(CreditSale("20.01", "2001"));
    ASSERT_TRUE(decline.ok) << decline.error;
    EXPECT_EQ(decline.fields.return_code, "000000");
    EXPECT_EQ(decline.fields.status, "Declined");
    EXPECT_EQ(decline.fields.text, "DECLINED CVV2");
    EXPECT_EQ(decline.Element("CaptureStatus"), "<missing>");
    EXPECT_EQ(decline.Element("RecordNo"), "<missing>");
    EXPECT_EQ(decline.Element("Purchase"), "20.01");

    const Outcome partial = lane->Send(With(CreditSale("30.00", "2002"), "PartialAuth", "Allow"));
    ASSERT_TRUE(partial.ok) << partial.error;
    EXPECT_EQ(partial.fields.status, "Approved");
    EXPECT_EQ(partial.Element("Authorize"), "15.00");
    EXPECT_EQ(partial.Element("RecordNo"), "00001");

    const Outcome balance = lane->Send(CreditRequest("Balance", "0.00", "2003"));
    ASSERT_TRUE(balance.ok) << balance.error;
    EXPECT_EQ(balance.fields.status, "Approved");
    // The balance keeps the host's twelve digits; its significant part is also the auth code.
    EXPECT_EQ(balance.Element("Balance"), "0000000123.45");
    EXPECT_EQ(balance.Element("AuthCode"), "012345");
    EXPECT_EQ(balance.Element("RecordNo"), "00000");
    EXPECT_EQ(OfKind(site_.HostRequests(), "auth", "51").size(), 1u);

    // Only the partial approval is kept, at the approved amount; decline and balance leave no row.
    const auto rows = site_.Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(Money(rows[0], "AuthAmount"), "15.00");
    EXPECT_EQ(Money(rows[0], "PurchaseAmount"), "15.00");
    EXPECT_EQ(Money(rows[0], "TranAmount"), "15.00");
}

TEST_F(SaleTest, DebitSaleWithCashBack) {
    auto lane = OpenLane();
    const Outcome sale = lane->Send(DebitSale("20.00", "5.00", "3001"));
    ASSERT_TRUE(sale.ok) << sale.error;
    EXPECT_EQ(sale.fields.status, "Approved");
    EXPECT_EQ(sale.Element("CardType"), "Debit");
    EXPECT_EQ(sale.Element("TranCode"), "Sale");
    EXPECT_EQ(sale.Element("AcctNo"), "XXXXXXXXXXXX5556");
    EXPECT_EQ(sale.Element("Purchase"), "20.00");
    EXPECT_EQ(sale.Element("CashBack"), "5.00");
    EXPECT_EQ(sale.Element("Authorize"), "25.00");
    EXPECT_EQ(sale.Element("Gratuity"), "<missing>");
    EXPECT_EQ(sale.Element("RecordNo"), "00000");  // debit rows take no sequence

    const auto auths = OfKind(site_.HostRequests(), "auth", "13");
    ASSERT_EQ(auths.size(), 1u);
    EXPECT_EQ(hostsim::ParseHostMessage(auths[0].payload).Amount(), 2500);

    const auto rows = site_.Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("CardType"), "Debit");
    EXPECT_EQ(Money(rows[0], "CashBackAmount"), "5.00");
    EXPECT_EQ(Money(rows[0], "PurchaseAmount"), "20.00");
    EXPECT_EQ(Money(rows[0], "TranAmount"), "25.00");
    EXPECT_EQ(rows[0].at("AccountSource"), "M");
}

}  // namespace
// A lane hears "Approved" only once the sale's row is committed, whichever thread commits it
// (the host worker that got the approval, or the batch writer's scan): while a test holds the
// batch writer's lease, the host's approval waits in the registry unrecorded and unanswered.
class CommitBeforeApprovalTest : public E2eTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CommitBeforeApprovalTest, ApprovalIsAnsweredOnlyAfterItsCommit) {
    SiteOptions options;
    // The host holds its answer a moment, so that the lease is taken after the lane's database
    // check and before the approval arrives.
    options.rules = {"request=transaction kind=auth type=11 amount=1000 action=approve delay=300"};
    options.workers_record_approvals = GetParam();
    StartSite(options);
    auto lane = OpenLane();
    const auto in_state = [this](RequestState state) {
        std::vector<RequestView> views;
        site_.Registry().Views(views, RequestRegistry::StateBit(state));
        return !views.empty();
    };

    std::future<Outcome> sale = std::async(std::launch::async, [&] { return lane->Send(CreditSale("10.00", "3001")); });
    ASSERT_TRUE(WaitFor([&] { return in_state(RequestState::SentIp); }));
    std::optional<DataWriter::Lease> held;
    held.emplace(site_.Writer());
    ASSERT_TRUE(WaitFor([&] { return in_state(RequestState::Approved); }));

    // Approved by the host, not committed: no reply, no row, no "Approved Request" line.
    EXPECT_EQ(sale.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_TRUE(in_state(RequestState::Approved));
    EXPECT_TRUE(site_.Rows().empty());
    EXPECT_EQ(site_.LogCount("Approved Request -- "), 0);

    held.reset();
    const Outcome outcome = sale.get();
    ASSERT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(outcome.fields.status, "Approved");
    ASSERT_EQ(site_.Rows().size(), 1u);
    EXPECT_EQ(site_.LogCount("Approved Request -- Acct:XXX...1111 Amt:10.00"), 1);
}

INSTANTIATE_TEST_SUITE_P(WhicheverThreadCommits, CommitBeforeApprovalTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& case_info) {
                             return case_info.param ? "HostWorkerCommits" : "WriterThreadCommits";
                         });

}  // namespace vendrix::e2e
