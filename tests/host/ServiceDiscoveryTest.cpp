/*
 * Checks that HostLink::ServiceDiscovery asks a discovery host for a list of URLs, pings at most
 * the first four with the exchange's client reference, and on success replaces the shared host
 * list with the answering hosts, fastest first. Each test uses the DatawireTestEnv fixture to
 * start loopback simulators, whose first StartSim argument is the time they report to a ping. The
 * tests point the primary and secondary URL parameters at those simulators or at refusing hosts,
 * then read hosts_, each simulator's recorded requests, notices_ and the log. The failure cases
 * check the error text, codes 3006 and 50040 and the datawire_error flag, and confirm that the
 * previous host list is kept.
 */
#include <gtest/gtest.h>

#include "support/DatawireTestEnv.h"
#include "DatawireTestServer.h"

namespace vendrix::test {
namespace {

using ServiceDiscoveryTest = DatawireTestEnv;

TEST_F(ServiceDiscoveryTest, OrdersAnsweringHostsFastestFirstAndTiesInPingOrder) {
    auto a = StartSim(30);
    auto c = StartSim(10);
    auto d = StartSim(30);
    const std::string dead = DeadHostText();
    // The discovery answer lists four URLs in this order: a, a refusing host, c, d. The refused
    // one is pinged, fails and is left out, so three hosts remain.
    auto sd = StartSim(10, {}, {a->Url(), "https://" + dead + "/sd", c->Url(), d->Url()});
    // The secondary points at a dead host, but it is never tried because the primary answers.
    SetParams({{kPrimaryUrl, sd->HostText()}, {kSecondaryUrl, DeadHostText()}});
    // Successful discovery must replace this preset list entirely.
    hosts_.SetHosts("old1", "old2", "", "");

    HostLink link = MakeLink();
    HostExchange ex;
    ex.client_ref = "0123456V000500";
    ASSERT_TRUE(link.ServiceDiscovery(ex)) << ex.result.error_text;
    // c at 10 ms comes first. a and d tie at 30 ms and keep their order in the discovery answer,
    // so a comes before d.
    EXPECT_EQ(hosts_.Hosts(), (std::vector<std::string>{c->HostText(), a->HostText(), d->HostText()}));

    ASSERT_EQ(sd->Requests().size(), 1u);
    EXPECT_EQ(sd->Requests()[0].request, "discovery");
    // One ClientRef for the whole run, carried by every ping.
    for (auto* s : {a.get(), c.get(), d.get()}) {
        const auto reqs = s->Requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].request, "ping");
        EXPECT_EQ(reqs[0].client_ref, "0123456V000500");
    }
    // Exactly two operator notices are expected, one before the request and one after the answer.
    const auto notices = notices_.Drain();
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].text, "Sending Service Discovery Request to FDMS.");
    EXPECT_EQ(notices[1].text, "Service Discovery Response Received from FDMS.(Pinging Servers will commence.)");
    // The single refused ping writes exactly one PingServer error line.
    EXPECT_EQ(Count(LogText(), "[PingServer] FDMS/Datawire/Connect ERROR-> ["), 1);
}

TEST_F(ServiceDiscoveryTest, OnlyTheFirstFourDiscoveredHostsArePinged) {
    std::vector<std::unique_ptr<hostsim::HostSimServer>> sims;
    std::vector<std::string> urls;
    // The answer lists hosts reporting 50, 40, 30, 20 and 10 ms, in that order.
    for (int ms : {50, 40, 30, 20, 10}) {
        sims.push_back(StartSim(ms));
        urls.push_back(sims.back()->Url());
    }
    auto sd = StartSim(10, {}, urls);
    SetParams({{kPrimaryUrl, sd->HostText()}});
    HostLink link = MakeLink();
    HostExchange ex;
    ASSERT_TRUE(link.ServiceDiscovery(ex));
    // Only the first four URLs are pinged. Sorted fastest first, they give sims[3] (20), sims[2]
    // (30), sims[1] (40) and sims[0] (50).
    EXPECT_EQ(hosts_.Hosts(), (std::vector<std::string>{sims[3]->HostText(), sims[2]->HostText(),
                                                        sims[1]->HostText(), sims[0]->HostText()}));
    // The 10 ms host is the fastest but is fifth in the answer, so the cut is made by position
    // before any speed is known.
    EXPECT_TRUE(sims[4]->Requests().empty());
}

TEST_F(ServiceDiscoveryTest, BothDiscoveryHostsRefusingLeavesTheListAndExplainsBoth) {
    const std::string first = DeadHostText();
    const std::string second = DeadHostText();
    SetParams({{kPrimaryUrl, first}, {kSecondaryUrl, second}});
    // The four-slot list has two empty slots, and Hosts() later returns only the two names.
    hosts_.SetHosts("keep1", "keep2", "", "");

    // What a plain connect to each says, to compose the expected text.
    auto probe = MakeChannel(first);
    ASSERT_FALSE(probe->Connect());
    const std::string first_error = probe->LastErrorText();
    probe->SetHostName(second);
    ASSERT_FALSE(probe->Connect());
    const std::string second_error = probe->LastErrorText();

    HostLink link = MakeLink();
    HostExchange ex;
    EXPECT_FALSE(link.ServiceDiscovery(ex));
    // The newest attempt is listed first, and each attempt is followed by CRLF.
    EXPECT_EQ(ex.result.error_text, "2nd Attempt (" + second + "): " + second_error + "\r\n" + "1st Attempt (" +
                                        first + "): " + first_error + "\r\n");
    // 3006 is the code a refused connect records, and it is not flagged as a Datawire error.
    EXPECT_EQ(ex.result.error_code, 3006);
    EXPECT_FALSE(ex.result.datawire_error);
    EXPECT_EQ(hosts_.Hosts(), (std::vector<std::string>{"keep1", "keep2"}));
    const std::string log = LogText();
    EXPECT_EQ(Count(log, "[ServiceDiscovery] FDMS/Datawire/Connect (Trying Next Host) ERROR-> [1st Attempt ("), 1);
    EXPECT_EQ(Count(log, "[ServiceDiscovery] FDMS/Datawire/Connect ERROR-> [2nd Attempt ("), 1);
}

TEST_F(ServiceDiscoveryTest, SecondDiscoveryHostIsUsedWhenTheFirstRefuses) {
    auto a = StartSim(5);
    auto sd = StartSim(10, {}, {a->Url()});
    // The primary refuses, so the secondary answers the discovery request.
    SetParams({{kPrimaryUrl, DeadHostText()}, {kSecondaryUrl, sd->HostText()}});
    HostLink link = MakeLink();
    HostExchange ex;
    ASSERT_TRUE(link.ServiceDiscovery(ex));
    EXPECT_EQ(hosts_.Hosts(), (std::vector<std::string>{a->HostText()}));
}

TEST_F(ServiceDiscoveryTest, NoAnsweringHostOrABadAnswerKeepsThePreviousList) {
    auto silent = StartSim(0);  // TransactionTimeMs 0 is no answer
    // One listed host never answers and the other refuses, so no host is left to store.
    auto sd = StartSim(10, {}, {silent->Url(), "https://" + DeadHostText() + "/sd"});
    SetParams({{kPrimaryUrl, sd->HostText()}});
    hosts_.SetHosts("keep", "", "", "");
    HostLink link = MakeLink();
    HostExchange ex;
    EXPECT_FALSE(link.ServiceDiscovery(ex));
    EXPECT_EQ(hosts_.Hosts(), (std::vector<std::string>{"keep"}));

    // The same link is reused. The discovery host now answers with a Datawire status in place of a
    // list.
    sd->SetRules(Rules({"request=discovery action=dwstatus status=UnknownServiceID"}));
    HostExchange ex2;
    EXPECT_FALSE(link.ServiceDiscovery(ex2));
    // The status becomes code 50040 with a DW-prefixed text, flagged as a Datawire error.
    EXPECT_EQ(ex2.result.error_code, 50040);
    EXPECT_EQ(ex2.result.error_text, "DW:50040 The Host Service is not in service (Datawire)");
    EXPECT_TRUE(ex2.result.datawire_error);
    EXPECT_EQ(hosts_.Hosts(), (std::vector<std::string>{"keep"}));
}

TEST_F(ServiceDiscoveryTest, PingScoreAddsTheReportedTime) {
    auto a = StartSim(42);
    HostLink link = MakeLink();
    HostExchange ex;
    EXPECT_EQ(link.PingHost(ex, a->HostText()), 42);  // the frozen tick adds nothing
    // A successful ping leaves error_code at -1.
    EXPECT_EQ(ex.result.error_code, -1);
    // A refused ping scores -1 and records the connect code 3006.
    EXPECT_EQ(link.PingHost(ex, DeadHostText()), -1);
    EXPECT_EQ(ex.result.error_code, 3006);
    EXPECT_FALSE(ex.result.datawire_error);
}

}  // namespace
}  // namespace vendrix::test
