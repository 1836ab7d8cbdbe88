// The order of work in the registry: an abort cancels only its own lane's queued requests, and a
// batch close waits for every earlier request while refusing new ones. The dispatcher starts
// only once the requests are queued, so what it finds on its first round is known.
#include <thread>
#include <vector>

#include "E2eSite.h"

namespace vendrix::e2e {
namespace {

// Fixture whose site starts without its dispatcher, so each test queues requests, checks the
// registry, then calls site_.StartDispatcher() itself; the send threads are joined only after that
// call.
class QueueTest : public E2eTest {
protected:
    void SetUp() override {
        SiteOptions options;
        options.start_dispatcher = false;
        StartSite(options);
    }

    // Registry entries that match `pick`.
    int Entries(const std::function<bool(const CRequest&)>& pick) {
        std::vector<CRequest> all;
        site_.Registry().Snapshot(all);
        int n = 0;
        for (const CRequest& r : all) n += pick(r) ? 1 : 0;
        return n;
    }
    int QueuedSales() {
        // Only sales still in Queued state count, so the abort and batch close entries never
        // match.
        return Entries([](const CRequest& r) {
            return r.state == RequestState::Queued && r.tranCodeId == TranCodeId::Sale;
        });
    }
};

TEST_F(QueueTest, AbortCancelsOnlyItsOwnLanesQueuedRequests) {
    auto aborting = OpenLane();
    auto other = OpenLane();
    Outcome cancelled, served;
    std::thread first([&] { cancelled = aborting->Send(CreditSale("11.00", "1101"), "MINE", true); });
    // Waiting here puts the aborting lane's sale ahead of the other lane's in the registry before
    // the second thread sends.
    ASSERT_TRUE(WaitFor([&] { return QueuedSales() == 1; }));
    std::thread second([&] { served = other->Send(CreditSale("12.00", "1201"), "OTHER"); });
    // The dispatcher is held back until both sales and the abort are queued, so its first round
    // finds all three together.
    const bool queued = WaitFor([&] {
        return QueuedSales() == 2 && Entries([](const CRequest& r) { return r.kind == RequestKind::Abort; }) == 1;
    });
    EXPECT_TRUE(queued);
    EXPECT_TRUE(site_.StartDispatcher());
    first.join();
    second.join();

    EXPECT_EQ(cancelled.fields.return_code, "001010");
    EXPECT_EQ(cancelled.fields.text, "User Abort.");
    EXPECT_EQ(cancelled.Element("UserTraceData"), "MINE");
    EXPECT_EQ(served.fields.status, "Approved") << served.error;
    EXPECT_EQ(served.Element("UserTraceData"), "OTHER");

    // Only the other lane's sale reached the host: 1200 cents is its 12.00.
    const auto auths = OfKind(site_.HostRequests(), "auth");
    ASSERT_EQ(auths.size(), 1u);
    EXPECT_EQ(hostsim::ParseHostMessage(auths[0].payload).Amount(), 1200);
    const auto rows = site_.Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(Money(rows[0], "PurchaseAmount"), "12.00");
    EXPECT_TRUE(WaitFor([&] { return site_.Registry().Count() == 0; }));
}

TEST_F(QueueTest, BatchCloseWaitsForEarlierRequestsAndRefusesLaterOnes) {
    auto selling = OpenLane();
    auto closing = OpenLane();
    auto late = OpenLane();
    Outcome sale, close;
    std::thread first([&] { sale = selling->Send(CreditSale("13.00", "1301")); });
    // The sale is queued before the close is sent, so the close has an earlier request to wait
    // for.
    ASSERT_TRUE(WaitFor([&] { return QueuedSales() == 1; }));
    std::thread second([&] { close = closing->Send(Admin("BatchClose")); });
    // Once the registry is exclusive the late sale is sent, and it must be refused rather than
    // queued behind the close.
    ASSERT_TRUE(WaitFor([&] { return site_.Registry().IsExclusive(); }));

    const Outcome refused = late->Send(CreditSale("14.00", "1401"));
    EXPECT_TRUE(refused.queued);
    EXPECT_EQ(refused.fields.return_code, "004015");
    EXPECT_EQ(refused.fields.text, "Batch Settlement in Progress.");

    EXPECT_TRUE(site_.StartDispatcher());
    first.join();
    second.join();
    EXPECT_EQ(sale.fields.status, "Approved") << sale.error;
    EXPECT_EQ(close.fields.status, "Success") << close.error << close.document;
    EXPECT_EQ(close.fields.text, "Batch Closed.");
    // The batch holds only the 13.00 sale; the refused 14.00 sale never joins it.
    EXPECT_EQ(close.Element("BatchItemCount"), "1");
    EXPECT_EQ(close.Element("NetBatchTotal"), "13.00");

    // The sale reached the host before the settlement began.
    const auto requests = site_.HostRequests();
    std::vector<std::string> kinds;
    for (const auto& r : requests) {
        // Records without a payload are skipped, so only parsed host messages are compared in
        // order.
        if (!r.payload.empty()) kinds.push_back(hostsim::ParseHostMessage(r.payload).KindName());
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"auth", "header", "detail", "trailer"}));
}

}  // namespace
}  // namespace vendrix::e2e
