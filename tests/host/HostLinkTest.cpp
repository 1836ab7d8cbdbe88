/*
 * Drives HostLink against the fixture's Datawire simulators and dead loopback ports. It covers
 * failover around the host ring and the settlement session: the initiate header, session details
 * and trailer, then an empty terminate. It also covers how errors, retries and Connection: close
 * replies are handled, single transactions with and without retry, fixed hosts from
 * PlatformConfig, and service rediscovery. Each test checks the recorded requests, the
 * HostExchange result, the fixture's log text and, where relevant, the notices.
 */
#include <gtest/gtest.h>

#include "support/DatawireTestEnv.h"
#include "DatawireTestServer.h"
#include "config/PlatformConfig.h"
#include "host/ClientRefGenerator.h"

namespace vendrix::test {
namespace {

using HostLinkTest = DatawireTestEnv;

// Settlement payloads here are plain words, so the simulator answers them by request kind.
const std::vector<std::string> kSettleRules = {
    "request=initiate action=raw payload=\"HDR-OK\"",
    "request=session action=raw payload=\"DET-OK\"",
    "request=terminate action=dwstatus status=OtherError",
};

// The ring is live then dead, with dead made current. The connect fails on dead, then advances and
// wraps to the live first host. The first failure's error code 3006 stays in the result although
// the connection succeeds.
TEST_F(HostLinkTest, FailoverWrapsTheRingToTheFirstHost) {
    auto live = StartSim(10);
    const std::string dead = DeadHostText();
    hosts_.SetHosts(live->HostText(), dead, "", "");
    std::string current;
    hosts_.CurrentHost(current);
    hosts_.NextHost(current);  // the second host is in use
    ASSERT_EQ(current, dead);

    HostLink link = MakeLink();
    auto ch = link.NewChannel(dead);
    HostExchange ex;
    ASSERT_TRUE(link.ConnectWithFailover(*ch, ex));
    EXPECT_EQ(ch->HostName(), live->HostText());
    EXPECT_TRUE(ch->SessionOpen());
    EXPECT_EQ(ex.result.error_code, 3006);  // the first attempt's failure is recorded
    EXPECT_EQ(Count(LogText(), "FDMS/Datawire/Connect (Trying Next Host) ERROR-> ["), 1);
}

// The first call runs with no hosts at all and logs "No Host"; the second has a single dead host.
// The counts are over both calls: two next-host attempts and one final connect error.
TEST_F(HostLinkTest, FailoverGivesUpAfterTwoAttemptsOrWithoutHosts) {
    HostLink link = MakeLink();
    HostExchange ex;
    auto ch = link.NewChannel(DeadHostText());
    EXPECT_FALSE(link.ConnectWithFailover(*ch, ex));
    hosts_.SetHosts(DeadHostText(), "", "", "");
    EXPECT_FALSE(link.ConnectWithFailover(*ch, ex));
    const std::string log = LogText();
    EXPECT_EQ(Count(log, "FDMS/Datawire/Connect ERROR-> No (Discovered)Host To Use for Connection."), 1);
    EXPECT_EQ(Count(log, "FDMS/Datawire/Connect (Trying Next Host) ERROR-> ["), 2);
    EXPECT_EQ(Count(log, "FDMS/Datawire/Connect ERROR-> ["), 1);
}

// With an empty host list, StartSettle fails before the channel opens and leaves the result at its
// default value.
TEST_F(HostLinkTest, StartSettleWithoutHostsFailsWithoutConnecting) {
    HostLink link = MakeLink();
    auto ch = link.NewChannel();
    HostExchange ex;
    EXPECT_FALSE(link.StartSettle(ex, *ch, "HDR"));
    EXPECT_FALSE(ch->IsOpen());
    EXPECT_EQ(ex.result, HostResult{});
    EXPECT_EQ(Count(LogText(), "FDMS/Datawire/Connect ERROR-> No (Discovered)Host To Use for Connection."), 1);
}

// Header, two details and the trailer go out as four requests on one connection, followed by the
// terminate. Every request carries the exchange's client_ref, and every request after the initiate
// carries the session context the channel got from it.
TEST_F(HostLinkTest, SettlementSessionRunsHeaderDetailsTrailerAndTerminate) {
    auto sim = StartSim(10, kSettleRules);
    hosts_.SetHosts(sim->HostText(), "", "", "");
    HostLink link = MakeLink();
    auto ch = link.NewChannel();
    HostExchange ex;
    ex.client_ref = "0000042V000500";

    ASSERT_TRUE(link.StartSettle(ex, *ch, "HDR")) << ex.result.error_text;
    EXPECT_EQ(ex.result.response, "HDR-OK");
    ASSERT_TRUE(link.SendBatchDetail(ex, *ch, "DETAIL\x1C" "ONE"));
    EXPECT_EQ(ex.result.response, "DET-OK");
    ASSERT_TRUE(link.SendBatchDetail(ex, *ch, "DETAIL2"));
    ASSERT_TRUE(link.CompleteSettle(ex, *ch, "TRL"));
    EXPECT_EQ(ex.result.response, "DET-OK");
    // After success error_code is -1, and the terminate's OtherError replaces neither it nor the
    // trailer's response.
    EXPECT_EQ(ex.result.error_code, -1);  // the terminate's refusal does not show

    const auto reqs = sim->Requests();
    ASSERT_EQ(reqs.size(), 5u);
    const char* kinds[] = {"initiate", "session", "session", "session", "terminate"};
    for (std::size_t i = 0; i < reqs.size(); ++i) {
        EXPECT_EQ(reqs[i].request, kinds[i]) << i;
        EXPECT_EQ(reqs[i].client_ref, "0000042V000500") << i;
        if (i > 0) {
            EXPECT_EQ(reqs[i].session_context, ch->SessionContext()) << i;
        }
    }
    EXPECT_FALSE(ch->SessionContext().empty());
    EXPECT_EQ(reqs[1].payload, "DETAIL\x1C" "ONE");
    EXPECT_EQ(reqs[3].payload, "TRL");
    EXPECT_EQ(reqs[4].payload, "");
    EXPECT_EQ(sim->AcceptedConnections(), 1);

    std::vector<int> sent;
    for (const auto& n : notices_.Drain())
        if (n.kind == NoticeKind::Sending) sent.push_back(n.param);
    // Three Sending notices are expected, with parameters 1, 1 and 2, in that order.
    EXPECT_EQ(sent, (std::vector<int>{1, 1, 2}));

    const std::string log = LogText();
    EXPECT_EQ(Count(log, "START SETTLE (header) to FDMS -> [HDR]"), 1);
    EXPECT_EQ(Count(log, "FDMS RESPONSE (header) -> [HDR-OK]"), 1);
    // Detail payloads appear in the log only as {Truncated}.
    EXPECT_EQ(Count(log, "BATCH DETAIL to FDMS -> [{Truncated}]"), 2);
    EXPECT_EQ(Count(log, "DETAIL2"), 0);  // details are never logged
    EXPECT_EQ(Count(log, "FDMS RESPONSE (detail) -> [DET-OK]"), 2);
    EXPECT_EQ(Count(log, "COMPLETE SETTLE (trailer) to FDMS -> [TRL]"), 1);
    EXPECT_EQ(Count(log, "FDMS RESPONSE (trailer) -> [DET-OK]"), 1);
    EXPECT_EQ(Count(log, "Sending Empty Terminate Session (EndBatchSettle)(response not to be evaluated) to FDMS."), 1);
}

// After the header succeeds, the rules switch so that the detail gets return code 50012.
// SendBatchDetail then fails and sends an empty terminate with the same session context. The
// result keeps the detail's error, not the terminate's.
TEST_F(HostLinkTest, FailingDetailSendsEmptyTerminateAndKeepsTheDetailError) {
    auto sim = StartSim(10, kSettleRules);
    hosts_.SetHosts(sim->HostText(), "", "", "");
    HostLink link = MakeLink();
    auto ch = link.NewChannel();
    HostExchange ex;
    ex.client_ref = "0000043V000500";
    ASSERT_TRUE(link.StartSettle(ex, *ch, "HDR"));
    sim->SetRules(Rules({"request=session action=returncode code=50012",
                         "request=terminate action=dwstatus status=OtherError"}));
    EXPECT_FALSE(link.SendBatchDetail(ex, *ch, "BAD"));

    EXPECT_EQ(ex.result.error_code, 50012);
    EXPECT_EQ(ex.result.error_text, "DW:50012 Insane Packet (Datawire)");
    EXPECT_TRUE(ex.result.datawire_error);
    EXPECT_EQ(ex.result.response, "");
    const auto reqs = sim->Requests();
    ASSERT_EQ(reqs.size(), 3u);  // 50012 is not retried
    EXPECT_EQ(reqs[2].request, "terminate");
    EXPECT_EQ(reqs[2].session_context, reqs[1].session_context);
    EXPECT_EQ(reqs[2].payload, "");
    const std::string log = LogText();
    EXPECT_EQ(Count(log, "FDMS/Datawire/SendReceive ERROR (causing EmptyTerminateSession To Be Sent)-> "
                         "[DW:50012 Insane Packet (Datawire)]"),
              1);
    EXPECT_EQ(Count(log, "Sending Empty Terminate Session (SendBatchDetail)(response not to be evaluated) to FDMS."), 1);
}

// Return code 50200 is resent once, giving two detail requests, then the terminate. The host ring
// also advances to "backup", which is only a name and is never connected.
TEST_F(HostLinkTest, RetryableDetailErrorIsSentOnceMoreBeforeGivingUp) {
    auto sim = StartSim(10, kSettleRules);
    hosts_.SetHosts(sim->HostText(), "backup", "", "");
    HostLink link = MakeLink();
    auto ch = link.NewChannel();
    HostExchange ex;
    ASSERT_TRUE(link.StartSettle(ex, *ch, "HDR"));
    sim->SetRules(Rules({"request=session action=returncode code=50200"}));
    EXPECT_FALSE(link.SendBatchDetail(ex, *ch, "D"));
    EXPECT_EQ(ex.result.error_text, "DW:50200 Host is Busy (Datawire)");
    const auto reqs = sim->Requests();
    ASSERT_EQ(reqs.size(), 4u);  // header, detail twice, terminate
    EXPECT_EQ(reqs[3].request, "terminate");
    std::string current;
    hosts_.CurrentHost(current);
    EXPECT_EQ(current, "backup");  // later connections go to another host
}

// An HTTP 500 on the trailer is not a Datawire error: error_text ends in " HTTP:500" and the
// terminate is still sent.
TEST_F(HostLinkTest, FailingTrailerStillTerminatesAndKeepsItsError) {
    auto sim = StartSim(10, kSettleRules);
    hosts_.SetHosts(sim->HostText(), "", "", "");
    HostLink link = MakeLink();
    auto ch = link.NewChannel();
    HostExchange ex;
    ASSERT_TRUE(link.StartSettle(ex, *ch, "HDR"));
    sim->SetRules(Rules({"request=session action=http500"}));
    EXPECT_FALSE(link.CompleteSettle(ex, *ch, "TRL"));
    EXPECT_EQ(ex.result.response, "");
    EXPECT_FALSE(ex.result.datawire_error);
    const std::string suffix = " HTTP:500";
    ASSERT_GE(ex.result.error_text.size(), suffix.size());
    EXPECT_EQ(ex.result.error_text.substr(ex.result.error_text.size() - suffix.size()), suffix);
    EXPECT_EQ(sim->Requests().back().request, "terminate");
    EXPECT_EQ(Count(LogText(), "FDMS/Datawire/SendReceive ERROR-> ["), 1);
}

// close=1 on the initiate reply sets ConnectionClose. The next detail opens a second connection
// and sends the same session context, and the reconnect is logged once.
TEST_F(HostLinkTest, DetailAfterConnectionCloseReconnectsAndKeepsTheSessionContext) {
    auto sim = StartSim(10, {"request=initiate action=raw payload=\"HDR-OK\" close=1",
                             "request=session action=raw payload=\"DET-OK\""});
    hosts_.SetHosts(sim->HostText(), "", "", "");
    HostLink link = MakeLink();
    auto ch = link.NewChannel();
    HostExchange ex;
    ASSERT_TRUE(link.StartSettle(ex, *ch, "HDR"));
    EXPECT_TRUE(ch->ConnectionClose());
    const std::string context = ch->SessionContext();
    ASSERT_TRUE(link.SendBatchDetail(ex, *ch, "D1")) << ex.result.error_text;
    EXPECT_EQ(sim->AcceptedConnections(), 2);
    const auto reqs = sim->Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].session_context, context);
    EXPECT_EQ(Count(LogText(), "Disconnecting and Reconnecting to satisfy HTTP Keep-Alive"), 1);
}

// Three phases on one channel. A success disconnects afterwards. A Timeout status without retry
// sends one request and maps to 50011. With retry, two requests are sent (three since
// ClearRequests) and the channel ends closed.
TEST_F(HostLinkTest, SendTransactionRecordsTheAnswerOrTheFailureAndDisconnects) {
    auto sim = StartSim(10, {"request=transaction action=raw payload=\"APPROVED\""});
    HostLink link = MakeLink();
    auto ch = link.NewChannel(sim->HostText());
    HostExchange ex;
    ex.client_ref = "0000001V000500";
    ASSERT_TRUE(ch->Connect());
    ASSERT_TRUE(link.SendTransaction(*ch, ex, "SALE", true));
    EXPECT_EQ(ex.result.response, "APPROVED");
    EXPECT_FALSE(ch->IsOpen());

    sim->SetRules(Rules({"request=transaction action=dwstatus status=Timeout"}));
    sim->ClearRequests();
    ASSERT_TRUE(ch->Connect());
    EXPECT_FALSE(link.SendTransaction(*ch, ex, "SALE", false));  // no retry, as for a debit sale
    EXPECT_EQ(sim->Requests().size(), 1u);
    EXPECT_EQ(ex.result.response, "");
    EXPECT_EQ(ex.result.error_code, 50011);
    EXPECT_EQ(ex.result.error_text, "DW:50011 Response Timed Out (DataWire)");
    EXPECT_TRUE(ex.result.datawire_error);

    ASSERT_TRUE(ch->Connect());
    EXPECT_FALSE(link.SendTransaction(*ch, ex, "SALE", true));
    EXPECT_EQ(sim->Requests().size(), 3u);
    EXPECT_FALSE(ch->IsOpen());
}

// An empty config seeds nothing. Otherwise the hosts are taken in order, and a port suffix is kept
// verbatim.
TEST_F(HostLinkTest, FixedHostsComeFromThePlatformSettings) {
    HostLink link = MakeLink();
    PlatformConfig config;
    EXPECT_FALSE(link.SeedFixedHosts(config));
    config.fixed_host_1 = "dw1.example.net";
    config.fixed_host_2 = "dw2.example.net:8443";
    ASSERT_TRUE(link.SeedFixedHosts(config));
    EXPECT_EQ(hosts_.Hosts(), (std::vector<std::string>{"dw1.example.net", "dw2.example.net:8443"}));
}

// sd is a discovery simulator listing a's URL, so the first rediscovery sets the hosts to a. The
// second, against two dead URLs, fails and leaves that list in place.
TEST_F(HostLinkTest, RediscoveryLogsItsOutcome) {
    auto a = StartSim(10);
    auto sd = StartSim(10, {}, {a->Url()});
    SetParams({{kPrimaryUrl, sd->HostText()}});
    HostLink link = MakeLink();
    ClientRefGenerator refs;
    EXPECT_TRUE(link.Rediscover(refs));
    SetParams({{kPrimaryUrl, DeadHostText()}, {kSecondaryUrl, DeadHostText()}});
    EXPECT_FALSE(link.Rediscover(refs));
    EXPECT_EQ(hosts_.Hosts(), (std::vector<std::string>{a->HostText()}));
    const std::string log = LogText();
    EXPECT_EQ(Count(log, "SENDING (Service Discovery) to FDMS was Successful (discovered at LEAST one host)"), 1);
    EXPECT_EQ(Count(log, "SENDING (Service Discovery) to FDMS failed. "), 1);
}

}  // namespace
}  // namespace vendrix::test
