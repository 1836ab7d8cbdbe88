// The dial backup link end to end: the real dispatcher, batch writer and batch close, the dial
// server on a network serial port to the simulator's modem, a real batch database and lanes.
#include <chrono>
#include <thread>

#include "E2eSite.h"

namespace vendrix::e2e {
namespace {

// Card-host messages the modem received, of one kind ("auth", "header", ...) and type.
std::vector<hostsim::RecordedRequest> ModemOfKind(const Site& site, const std::string& kind,
                                                  const std::string& type = {}) {
    std::vector<hostsim::RecordedRequest> modem;
    for (const auto& r : site.ModemRequests())
        if (r.request == "modem") modem.push_back(r);
    return OfKind(modem, kind, type);
}

int Dials(const Site& site) {
    int n = 0;
    for (const auto& r : site.ModemRequests()) n += r.request == "dial" ? 1 : 0;
    return n;
}

// The replies to a credit sale, a debit sale and a balance inquiry on a fresh site.
std::vector<Outcome> SellOn(Site& site) {
    Lane lane;
    EXPECT_TRUE(lane.Open(site.Port())) << lane.Error();
    return {lane.Send(CreditSale("12.34", "3001")), lane.Send(DebitSale("25.00", "5.00", "3002")),
            lane.Send(CreditRequest("Balance", "0.00", "3003"))};
}

std::string WithoutRefNo(std::string document) {
    const auto start = document.find("<RefNo>");
    const auto end = document.find("</RefNo>");
    if (start != std::string::npos && end != std::string::npos) document.erase(start, end - start);
    return document;
}

class DialTest : public E2eTest {};

TEST_F(DialTest, DialOnlyAnswersExactlyAsTheIpPath) {
    SiteOptions dial;
    dial.transport_method = 2;
    StartSite(dial);
    const std::vector<Outcome> over_dial = SellOn(site_);

    Site ip;
    ASSERT_TRUE(ip.Start(SiteOptions{}));
    const std::vector<Outcome> over_ip = SellOn(ip);
    ip.Shutdown();

    ASSERT_EQ(over_dial.size(), over_ip.size());
    for (std::size_t i = 0; i < over_dial.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(over_dial[i].ok) << over_dial[i].error;
        EXPECT_EQ(over_dial[i].fields.status, "Approved");
        // The debit trace number is drawn from the clock; everything else is the same.
        EXPECT_EQ(WithoutRefNo(over_dial[i].document), WithoutRefNo(over_ip[i].document));
    }
    EXPECT_EQ(over_dial[2].Element("Balance"), "0000000123.45");

    // Every message went over the modem, on one call; no Datawire traffic at all.
    EXPECT_EQ(ModemOfKind(site_, "auth").size(), 3u);
    EXPECT_EQ(Dials(site_), 1);
    EXPECT_TRUE(site_.HostRequests().empty());
    const auto rows = site_.Rows();
    ASSERT_EQ(rows.size(), 2u);  // the two sales; a balance leaves no row
    EXPECT_EQ(Money(rows[0], "PurchaseAmount"), "12.34");
}

TEST_F(DialTest, BatchCloseUploadsHeaderDetailsAndTrailerOverOneCall) {
    SiteOptions dial;
    dial.transport_method = 2;
    StartSite(dial);
    auto lane = OpenLane();
    for (const char* invoice : {"4001", "4002", "4003"})
        ASSERT_EQ(lane->Send(CreditSale("10.00", invoice)).fields.status, "Approved");
    ASSERT_EQ(Dials(site_), 1);

    const Outcome close = lane->Send(Admin("BatchClose"), "CLOSE");
    ASSERT_TRUE(close.ok) << close.error;
    EXPECT_EQ(close.fields.status, "Success");
    EXPECT_EQ(close.fields.text, "Batch Closed.");
    EXPECT_EQ(close.Element("BatchItemCount"), "3");
    EXPECT_EQ(close.Element("NetBatchTotal"), "30.00");

    // The header started a call of its own; details and trailer followed on it.
    EXPECT_EQ(Dials(site_), 2);
    std::vector<std::string> order;
    for (const auto& r : site_.ModemRequests()) {
        if (r.request == "dial") order.push_back("dial");
        if (r.request == "modem") order.push_back(hostsim::ParseHostMessage(r.payload).KindName());
    }
    const std::vector<std::string> expected = {"dial",   "auth",   "auth",   "auth",   "dial",
                                               "header", "detail", "detail", "trailer"};
    EXPECT_EQ(order, expected);
    const auto rows = site_.Rows();
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& row : rows) EXPECT_EQ(row.at("IsOpen"), "0");
}

TEST_F(DialTest, IpWithDialBackupFallsBackWhenEveryHostFails) {
    SiteOptions backup;
    backup.transport_method = 1;
    StartSite(backup);
    site_.StopCardHost();  // discovery has run; now every IP host refuses the connection
    auto lane = OpenLane();
    const Outcome sale = lane->Send(CreditSale("15.00", "6001"));
    ASSERT_TRUE(sale.ok) << sale.error;
    EXPECT_EQ(sale.fields.status, "Approved");
    EXPECT_EQ(ModemOfKind(site_, "auth").size(), 1u);
    EXPECT_TRUE(OfKind(site_.HostRequests(), "auth").empty());
    ASSERT_EQ(site_.Rows().size(), 1u);
}

TEST_F(DialTest, DebitSaleTimedOutAfterItWasSentIsReversedOverTheSameLink) {
    SiteOptions dial;
    dial.transport_method = 2;
    // The host takes the debit sale of 70.00 and never answers; its reversal is answered.
    dial.rules = {"request=modem kind=auth type=11 amount=7000 action=none"};
    dial.dial_timings.exchange_ms = 600;  // the 35 s answer deadline, shortened
    StartSite(dial);
    auto lane = OpenLane();
    const Outcome sale = lane->Send(DebitSale("70.00", "", "7001"));
    ASSERT_TRUE(sale.ok) << sale.error;
    EXPECT_EQ(sale.fields.return_code, "004003");
    EXPECT_EQ(sale.fields.text, "Timeout on  Response (Dial).");

    ASSERT_TRUE(WaitFor([&] { return ModemOfKind(site_, "auth", "71").size() == 1; }));
    EXPECT_TRUE(WaitFor([&] { return site_.LogCount("Completed Reversal (on Attempt# 1)") == 1; }));
    EXPECT_EQ(site_.LogCount("-- because HostTimeoutOnResponse"), 1);
    EXPECT_EQ(site_.LogCount("RESPONSE (reverse handler)from CARDNET (Dial) INTERFACE ->"
                             "[Timeout on  Response (Dial).]"),
              1);
    EXPECT_EQ(ModemOfKind(site_, "auth", "11").size(), 1u);  // never sent twice
    EXPECT_EQ(hostsim::ParseHostMessage(ModemOfKind(site_, "auth", "71")[0].payload).Amount(), 7000);
    EXPECT_TRUE(site_.Rows().empty());
}

}  // namespace
}  // namespace vendrix::e2e
