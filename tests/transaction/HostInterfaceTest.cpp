// The dispatcher end to end: requests entered in the registry, sent by worker threads to the
// card-host simulator over TLS (or handed to a stand-in for the dial link), answers read back.
#include "HostInterfaceTestEnv.h"
#include "transaction/HostRequestBuilder.h"

namespace vendrix::test {
namespace {

using HostInterfaceTest = DispatcherEnv;

// Finds each occurrence of start, cuts the text from there to the next CRLF or to the end, and is
// true if any such line ends with end; for example, a line that begins with the SENDING prefix and
// ends with for lane1 matches.
bool HasLine(const std::string& log, const std::string& start, const std::string& end) {
    for (std::size_t p = log.find(start); p != std::string::npos; p = log.find(start, p + 1)) {
        const std::size_t eol = log.find("\r\n", p);
        const std::string line = log.substr(p, eol == std::string::npos ? std::string::npos : eol - p);
        if (line.size() >= end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0) return true;
    }
    return false;
}

// Counts notices of one kind whose param matches; the IP tests look for param 0 and the dial tests
// for param 20.
int CountNotices(const std::vector<Notice>& notices, NoticeKind kind, int param) {
    int n = 0;
    for (const Notice& x : notices)
        if (x.kind == kind && x.param == param) ++n;
    return n;
}

TEST(HostTicketListTest, TicketsWrapAndStopAtShutdown) {
    // Starting one below kMaxTicket, Take gives 999999 and then wraps to 1; starting at kMaxTicket
    // it begins at 1. Release lowers Count, but the next Take still moves on to 2.
    Event shutdown;
    HostTicketList tickets(shutdown, HostTicketList::kMaxTicket - 1);
    EXPECT_EQ(tickets.Take(), 999999);
    EXPECT_EQ(tickets.Take(), 1);
    EXPECT_EQ(tickets.Count(), 2);
    tickets.Release(1);
    EXPECT_EQ(tickets.Count(), 1);
    EXPECT_EQ(tickets.Take(), 2);

    HostTicketList around(shutdown, HostTicketList::kMaxTicket);
    EXPECT_EQ(around.Take(), 1);
    EXPECT_EQ(around.Take(), 2);

    shutdown.Set();
    // After shutdown Take returns 0 instead of a ticket.
    EXPECT_EQ(tickets.Take(), 0);
    tickets.Clear();
    EXPECT_EQ(tickets.Count(), 0);
}

TEST(HostWorkerTest, OnlyDatawireErrorsThatLeaveTheOutcomeOpenCallForAReversal) {
    const struct {
        bool datawire;
        std::int32_t code;
        bool reverse;
    } cases[] = {
        {true, 8, true},      {true, 50008, true},  {true, 50011, true},  {true, 203, true},
        {true, 50206, true},  {true, 50013, false}, {true, 50207, false}, {true, 50048, false},
        {false, 50011, false}, {false, 8, false},
    };
    // With the flag false no code asks for a reversal; with it true, 8, 50008, 50011, 203 and
    // 50206 do, and 50013, 50207 and 50048 do not.
    for (const auto& c : cases) {
        EXPECT_EQ(HostWorker::IsUncertainDatawireError(c.datawire, c.code), c.reverse)
            << c.code << " datawire=" << c.datawire;
    }
}

TEST_F(HostInterfaceTest, SalesReachTheHostAndComeBackApprovedOrDeclined) {
    // The simulator declines amount 1313 with DO NOT HONOR; the 1000 sale is approved.
    auto sim = StartSim(10, {"amount=1313 action=decline text=\"DO NOT HONOR\""});
    platform_.fixed_host_1 = sim->HostText();
    SetParams({{kPrimaryUrl, sim->HostText()}});
    shutdown_.Set();  // left over from an earlier stop: Start clears it
    HostInterface& dispatcher = StartDispatcher();
    EXPECT_FALSE(shutdown_.IsSet());

    const std::int32_t good = Submit(CreditSale("lane1", "1000"));
    const std::int32_t bad = Submit(CreditSale("lane2", "1313"));
    ASSERT_TRUE(WaitForState(good, {RequestState::Approved}));
    ASSERT_TRUE(WaitForState(bad, {RequestState::Declined}));

    const CRequest approved = Entry(good);
    EXPECT_TRUE(approved.approved);
    EXPECT_EQ(approved.hostAuthCode, "123456");
    // The host message (card data) stays with the worker that sent it.
    EXPECT_TRUE(approved.hostRequest.empty());
    // The first open record number, formatted as five digits.
    EXPECT_EQ(approved.recordNo, "00001");
    const CRequest declined = Entry(bad);
    EXPECT_FALSE(declined.approved);
    EXPECT_EQ(declined.responseText, "DO NOT HONOR");
    // Both sales reached the simulator as type 11 messages, and neither was reversed.
    EXPECT_EQ(Messages(*sim, "11").size(), 2u);
    EXPECT_TRUE(recording_.Added().empty());

    // The first worker start also brings a rediscovery.
    ASSERT_TRUE(WaitUntil([&] { return LogText().find("SENDING (Service Discovery) to FDMS was Successful") !=
                                       std::string::npos; }));
    EXPECT_GE(dispatcher.WorkerCounter(), 2);
    dispatcher.Stop();

    const std::string log = LogText();
    EXPECT_EQ(Count(log, "Connected to [" + sim->HostText() + "]."), 2);
    EXPECT_TRUE(HasLine(log, "SENDING to FDMS -> [{Truncated}]", "for lane1"));
    // (The log's frame filter may cut an approval whose date field starts with "1" short.)
    EXPECT_NE(log.find("RESPONSE from FDMS ->[1" + kFs + "AP123456"), std::string::npos);
    EXPECT_TRUE(HasLine(log, "RESPONSE from FDMS ->[0" + kFs + "DO NOT HONOR]", "for lane2"));
    EXPECT_EQ(Count(log, "SENDING (Service Discovery) to FDMS "), 2);
    // Neither the card number nor the host message reaches the log.
    EXPECT_EQ(log.find("4111111111111111"), std::string::npos);
    EXPECT_EQ(log.find("E.445566778899"), std::string::npos);

    const std::vector<Notice> notices = notices_.Drain();
    // Each sale gives one Sending and one Received notice with param 0.
    EXPECT_EQ(CountNotices(notices, NoticeKind::Sending, 0), 2);
    EXPECT_EQ(CountNotices(notices, NoticeKind::Received, 0), 2);
}

TEST_F(HostInterfaceTest, TransportFailuresEndInHostFailedWithTheirLogLine) {
    auto sim = StartSim(10, {"action=http500"});
    // Both URLs refuse connections, so the discovery after the first start fails and the host list
    // stays as each case sets it.
    SetParams({{kPrimaryUrl, RefusingHost()}, {kSecondaryUrl, RefusingHost()}});
    StartDispatcher();

    const struct {
        const char* label;
        std::vector<std::string> hosts;
        std::string line;
        bool has_text;
    } cases[] = {
        // No host at all: the lane still hears why.
        {"nohost", {}, "FDMS/Datawire/Connect ERROR-> No (Discovered)Host To Use for Connection.", true},
        {"refused", {RefusingHost()}, "FDMS/Datawire/Connect ERROR-> [", true},
        {"http500", {sim->HostText()}, "RESPONSE from DATAWIRE ->[", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // An empty first host leaves no host at all; each case then checks the state, the error
        // text and the log line for its failure.
        hosts_.SetHosts(c.hosts.empty() ? "" : c.hosts[0], "", "", "");
        const std::int32_t id = Submit(CreditSale(c.label));
        ASSERT_TRUE(WaitForState(id, {RequestState::HostFailed}));
        const CRequest r = Entry(id);
        EXPECT_EQ(!r.errorText.empty(), c.has_text) << r.errorText;
        const std::string log = LogText();
        EXPECT_NE(log.find(c.line), std::string::npos);
        // An HTTP 500 is logged under a different response prefix from the connect failures; each
        // line carries the entry's errorText.
        const std::string response = std::string(c.label) == "http500" ? "RESPONSE from DATAWIRE ->["
                                                                        : "RESPONSE from CARDNET INTERFACE ->[";
        EXPECT_TRUE(HasLine(log, response + r.errorText + "]", std::string("for ") + c.label));
        // The rediscovery after the first start fails and must leave the list alone.
        WaitUntil([&] { return LogText().find("to FDMS failed. ") != std::string::npos; });
    }
    EXPECT_TRUE(recording_.Added().empty());  // credit sales are never reversed
}

TEST_F(HostInterfaceTest, DebitSaleWithDatawireTimeoutIsReversedInsteadOfResent) {
    // The simulator answers type 11 with a Timeout status, which the worker reports as transport
    // status 50011.
    auto sim = StartSim(10, {"type=11 action=dwstatus status=Timeout"});
    platform_.fixed_host_1 = sim->HostText();
    SetParams({{kPrimaryUrl, sim->HostText()}});
    UseReverseWorker();
    StartDispatcher();

    const std::int32_t id = Submit(DebitSale("lane7"));
    ASSERT_TRUE(WaitForState(id, {RequestState::HostFailed}));
    const CRequest failed = Entry(id);
    EXPECT_EQ(failed.transportStatus, 50011);
    // Waits for one reversal (type 71) and for the registry to hold a single entry.
    ASSERT_TRUE(WaitUntil([&] { return Messages(*sim, "71").size() == 1 && registry_.Count() == 1; }));

    EXPECT_EQ(Messages(*sim, "11").size(), 1u);  // the sale went out once
    const hostsim::HostMessage reversal = Messages(*sim, "71").front();
    ASSERT_EQ(failed.refNoOut.size(), 6u);
    EXPECT_EQ(reversal.fields.at(38), failed.refNoOut);  // the reversal names the sale's trace number
    // Field 3 carries 2500, the amount shown in the log lines below.
    EXPECT_EQ(reversal.fields.at(3), "2500");

    const std::string log = LogText();
    // The log shows the account cut to its first four digits, and the full number never appears.
    EXPECT_EQ(Count(log, "Adding Reversal (Attempt# 1) for this Transaction Acct:6011... PurchAmt:2500 -- because "
                         "of specific error from datawire."),
              1);
    EXPECT_EQ(Count(log, "Completed Reversal (on Attempt# 1) for this Transaction Acct:6011... PurchAmt:2500 "), 1);
    EXPECT_EQ(log.find("6011000990139424"), std::string::npos);
}

TEST_F(HostInterfaceTest, AbortCancelsOnlyThatLanesQueuedRequests) {
    SetParams({{kTransportMethod, "2"}});  // nothing leaves the machine
    CRequest running = CreditSale("lane1");
    // Already with the host: the abort must leave it alone.
    running.state = RequestState::SentIp;
    const std::int32_t running_id = Submit(running);
    const std::int32_t queued = Submit(CreditSale("lane1"));
    const std::int32_t other_lane = Submit(CreditSale("lane2"));
    CRequest void_sale = CreditSale("lane1");
    void_sale.tranCodeId = TranCodeId::VoidSale;
    const std::int32_t void_id = Submit(void_sale);
    CRequest abort;
    abort.kind = RequestKind::Abort;
    abort.state = RequestState::Queued;
    abort.clientLabel = "lane1";
    // The abort is queued last, behind lane1's entries.
    const std::int32_t abort_id = Submit(abort);

    StartDispatcher();
    ASSERT_TRUE(WaitForState(abort_id, {RequestState::Answered}));
    // lane2 moves on to the dial queue, while lane1's queued sale and its void are cancelled.
    ASSERT_TRUE(WaitForState(other_lane, {RequestState::WaitingDial}));
    EXPECT_EQ(StateOf(queued), RequestState::Cancelled);
    EXPECT_EQ(StateOf(void_id), RequestState::Cancelled);
    EXPECT_EQ(StateOf(running_id), RequestState::SentIp);

    // An answered abort still waiting for removal does not cancel what the lane sends next.
    const std::int32_t later = Submit(CreditSale("lane1"));
    ASSERT_TRUE(WaitForState(later, {RequestState::WaitingDial}));
}

TEST_F(HostInterfaceTest, ExclusiveRequestIsHandedOverOnlyAfterEarlierRequestsLeft) {
    SetParams({{kTransportMethod, "2"}});
    const std::int32_t first = Submit(CreditSale("lane1"));
    const std::int32_t second = Submit(CreditSale("lane2"));
    CRequest close;
    close.kind = RequestKind::Exclusive;
    close.state = RequestState::Queued;
    close.tranCodeId = TranCodeId::BatchClose;
    close.cardClass = kCardClassBatch;
    close.clientLabel = "lane3";
    // AddExclusive returns 0 here and fills in close.requestId; while it is pending, Add turns new
    // work away with kRefused.
    ASSERT_EQ(registry_.AddExclusive(close), 0);
    CRequest refused = CreditSale("lane4");
    EXPECT_EQ(registry_.Add(refused), RequestRegistry::kRefused);

    HostInterface& dispatcher = StartDispatcher();
    ASSERT_TRUE(WaitForState(first, {RequestState::WaitingDial}));
    ASSERT_TRUE(WaitForState(second, {RequestState::WaitingDial}));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // a few scans
    // Two earlier entries are still in WaitingDial, so the batch close stays Queued.
    EXPECT_EQ(StateOf(close.requestId), RequestState::Queued);

    registry_.Remove(first);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // One earlier entry left is still enough to hold it back.
    EXPECT_EQ(StateOf(close.requestId), RequestState::Queued);

    registry_.Remove(second);
    ASSERT_TRUE(WaitForState(close.requestId, {RequestState::BatchOperation}));
    // The hand-over time is recorded, and no server close was asked for.
    EXPECT_NE(dispatcher.LastBatchHandOver(), 0u);
    EXPECT_EQ(close_calls_.load(), 0);
}

TEST_F(HostInterfaceTest, ABadExclusiveListShutsTheServerDownOnce) {
    SetParams({{kTransportMethod, "2"}});
    // A failed batch close waiting for its session to remove it is not a bad list.
    CRequest rejected;
    rejected.kind = RequestKind::ExclusiveRejected;
    rejected.state = RequestState::Answered;
    rejected.tranCodeId = TranCodeId::BatchClose;
    ASSERT_EQ(registry_.AddExclusive(rejected), 0);
    StartDispatcher();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(close_calls_.load(), 0);

    registry_.RemoveExclusive(rejected.requestId);
    // A credit sale in the exclusive list is a bad item: the server close is called once, however
    // many scans follow.
    CRequest stray = CreditSale("lane1");
    stray.state = RequestState::Answered;
    ASSERT_EQ(registry_.AddExclusive(stray), 0);
    ASSERT_TRUE(WaitUntil([&] { return close_calls_.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(close_calls_.load(), 1);
    // The bad-item text is logged once as well.
    EXPECT_EQ(Count(LogText(), HostInterface::kBadListItemText), 1);
}

// The dial link's answers as the stand-in gives them, by client label.
void AnswerByLabel(CRequest& r, int attempt, BatchCounters& counters) {
    // Labels beginning with approve are approved; retry fails with NO CARRIER on its first attempt
    // and is approved on the second; any other label times out.
    const bool approve = r.clientLabel.rfind("approve", 0) == 0 || (r.clientLabel == "retry" && attempt > 1);
    if (approve) {
        r.hostResponse = "1" + kFs + "AP654321" + kFs + "0424" + kFs + "Y";
        // The approval is interpreted here, as the dial server does before handing a request back,
        // so the request carries the auth code and the approval flag.
        ResponseInterpreter(counters).Interpret(r, std::chrono::system_clock::now());
        r.state = RequestState::DialResponse;
    } else if (r.clientLabel == "retry") {
        r.errorText = "NO CARRIER";
        r.state = RequestState::DialFailed;
    } else {
        r.errorText = "Timeout on  Response (Dial).";
        r.state = RequestState::DialTimeout;
    }
}

TEST_F(HostInterfaceTest, DialOnlyRequestsGoThroughTheDialLink) {
    SetParams({{kTransportMethod, "2"}});
    // DialStandIn serves the registry's dial entries and answers each one through AnswerByLabel.
    DialStandIn dial(registry_, [this](CRequest& r, int attempt) { AnswerByLabel(r, attempt, counters_); });
    StartDispatcher();

    const std::int32_t approve = Submit(CreditSale("approve"));
    const std::int32_t credit_timeout = Submit(CreditSale("credit-timeout"));
    const std::int32_t debit_timeout = Submit(DebitSale("debit-timeout"));
    ASSERT_TRUE(WaitForState(approve, {RequestState::Approved}));
    ASSERT_TRUE(WaitForState(credit_timeout, {RequestState::HostFailed}));
    ASSERT_TRUE(WaitForState(debit_timeout, {RequestState::HostFailed}));

    EXPECT_EQ(Entry(approve).hostAuthCode, "654321");
    EXPECT_EQ(Entry(credit_timeout).errorText, "Timeout on  Response (Dial).");
    // Dial only: no request is retried, and each one reached the link with its host message and
    // retryAllowed 0.
    for (std::int32_t id : {approve, credit_timeout, debit_timeout}) EXPECT_EQ(dial.Attempts(id), 1);
    for (const CRequest& seen : dial.Seen()) {
        EXPECT_FALSE(seen.hostRequest.empty());
        EXPECT_EQ(seen.retryAllowed, 0);
    }

    const auto reversals = recording_.Added();
    ASSERT_EQ(reversals.size(), 1u);  // only the debit sale
    EXPECT_EQ(reversals[0].first.clientLabel, "debit-timeout");
    EXPECT_EQ(reversals[0].second, "HostTimeoutOnResponse");
    const std::string log = LogText();
    // The reverse handler logs the dial response text for that lane.
    EXPECT_TRUE(HasLine(log, "RESPONSE (reverse handler)from CARDNET (Dial) INTERFACE ->[Timeout on  Response (Dial).]",
                        "for debit-timeout"));
    EXPECT_EQ(Count(log, "ServiceDiscovery"), 0);  // dial only: no discovery at all

    const std::vector<Notice> notices = notices_.Drain();
    // Param 20 on the notices of all three requests.
    EXPECT_EQ(CountNotices(notices, NoticeKind::Sending, 20), 3);
    EXPECT_EQ(CountNotices(notices, NoticeKind::Received, 20), 3);
}

TEST_F(HostInterfaceTest, OpenDialLineGetsOneRetryButNotForASaleBeingReversed) {
    SetParams({{kTransportMethod, "1"}, {kPrimaryUrl, RefusingHost()}, {kSecondaryUrl, RefusingHost()}});
    line_connected_.Set();  // a call is up: the dial link is used first
    DialStandIn dial(registry_, [this](CRequest& r, int attempt) { AnswerByLabel(r, attempt, counters_); });
    StartDispatcher();

    const std::int32_t retry = Submit(CreditSale("retry"));
    const std::int32_t debit = Submit(DebitSale("debit-timeout"));
    ASSERT_TRUE(WaitForState(retry, {RequestState::Approved}));
    ASSERT_TRUE(WaitForState(debit, {RequestState::HostFailed}));
    // The open-line retry: the credit sale gets a second attempt, while the debit sale being
    // reversed does not.
    EXPECT_EQ(dial.Attempts(retry), 2);
    EXPECT_EQ(dial.Attempts(debit), 1);

    std::vector<CRequest> retries;
    for (const CRequest& seen : dial.Seen())
        if (seen.requestId == retry) retries.push_back(seen);
    ASSERT_EQ(retries.size(), 2u);
    // The first attempt may be retried and the second may not, and the retry sends the same host
    // message.
    EXPECT_EQ(retries[0].retryAllowed, 1);
    EXPECT_EQ(retries[1].retryAllowed, 0);
    EXPECT_TRUE(retries[1].errorText.empty());  // the first failure's results were cleared
    EXPECT_EQ(retries[1].hostRequest, retries[0].hostRequest);
    // Only the debit sale is reversed.
    ASSERT_EQ(recording_.Added().size(), 1u);
}

TEST_F(HostInterfaceTest, DialRequestsNeverOutwaitTheDialLink) {
    SetParams({{kTransportMethod, "2"}});
    // A link that did not start: every request fails at once with its start text.
    dial_serving_ = [](std::string& why) {
        why = "Could not Open Com Port 3.";
        return false;
    };
    StartDispatcher();
    const auto start = std::chrono::steady_clock::now();
    const std::int32_t credit = Submit(CreditSale("credit"));
    const std::int32_t debit = Submit(DebitSale("debit"));
    ASSERT_TRUE(WaitForState(credit, {RequestState::HostFailed}));
    ASSERT_TRUE(WaitForState(debit, {RequestState::HostFailed}));
    // Requests fail within two seconds instead of waiting for a dial answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(Entry(debit).errorText, "Could not Open Com Port 3.");
    EXPECT_TRUE(recording_.Added().empty());  // nothing went out
    dispatcher_->Stop();

    // A link that serves but never answers: the request is taken back at the deadline, and a
    // debit sale, which may have gone out, is reversed.
    dial_serving_ = nullptr;
    // With no answer within dial_answer_ms_, the dispatcher takes the request back as a response
    // time-out.
    dial_answer_ms_ = 200;
    StartDispatcher();
    const std::int32_t silent_credit = Submit(CreditSale("silent-credit"));
    const std::int32_t silent_debit = Submit(DebitSale("silent-debit"));
    ASSERT_TRUE(WaitForState(silent_credit, {RequestState::HostFailed}));
    ASSERT_TRUE(WaitForState(silent_debit, {RequestState::HostFailed}));
    EXPECT_EQ(Entry(silent_debit).errorText, "Timeout on  Response (Dial).");
    const auto reversals = recording_.Added();
    ASSERT_EQ(reversals.size(), 1u);
    EXPECT_EQ(reversals[0].first.clientLabel, "silent-debit");
    EXPECT_EQ(reversals[0].second, "HostTimeoutOnResponse");
}

TEST_F(HostInterfaceTest, IpConnectFailureFallsBackToDialWhenConfigured) {
    SetParams({{kTransportMethod, "1"}, {kPrimaryUrl, RefusingHost()}, {kSecondaryUrl, RefusingHost()}});
    // The only IP host refuses, so with transport method 1 the request falls back to the dial
    // link.
    hosts_.SetHosts(RefusingHost(), "", "", "");
    DialStandIn dial(registry_, [this](CRequest& r, int attempt) { AnswerByLabel(r, attempt, counters_); });
    StartDispatcher();
    const std::int32_t id = Submit(CreditSale("approve-after-ip"));
    ASSERT_TRUE(WaitForState(id, {RequestState::Approved}));
    // One dial attempt with retryAllowed 0, and no interface response line logged for the failed
    // IP try.
    EXPECT_EQ(dial.Attempts(id), 1);
    EXPECT_EQ(dial.Seen().front().retryAllowed, 0);
    EXPECT_EQ(Count(LogText(), "RESPONSE from CARDNET INTERFACE"), 0);
}

TEST_F(HostInterfaceTest, StartRunsDiscoveryUnlessTheHostsAreFixedOrDialOnly) {
    auto sim = StartSim(10);
    {
        // With a primary URL given, starting fills the host list with that one host.
        SetParams({{kConnectOnStartup, "N"}, {kPrimaryUrl, sim->HostText()}});
        HostInterface& dispatcher = StartDispatcher();
        EXPECT_TRUE(dispatcher.Running());
        EXPECT_EQ(hosts_.Hosts(), std::vector<std::string>{sim->HostText()});
        dispatcher.Stop();
    }
    {
        hosts_.SetHosts("", "", "", "");
        const std::string second = RefusingHost();
        // Both URLs refuse: Start fails with a text naming the second attempt and leaves the host
        // list empty.
        SetParams({{kConnectOnStartup, "N"}, {kPrimaryUrl, RefusingHost()}, {kSecondaryUrl, second}});
        HostInterface dispatcher(Context());
        EXPECT_FALSE(dispatcher.Start());
        EXPECT_EQ(dispatcher.LastErrorText().rfind("2nd Attempt (" + second + "): ", 0), 0u)
            << dispatcher.LastErrorText();
        EXPECT_FALSE(dispatcher.Running());
        EXPECT_TRUE(hosts_.Hosts().empty());
    }
    {
        // Dial only: Start succeeds without looking for hosts.
        SetParams({{kTransportMethod, "2"}});
        HostInterface dispatcher(Context());
        EXPECT_TRUE(dispatcher.Start());
        dispatcher.Stop();
        EXPECT_TRUE(hosts_.Hosts().empty());
    }
}

TEST_F(HostInterfaceTest, StopEndsAnExchangeWithASilentHostAndRefusesNewWork) {
    auto sim = StartSim(10, {"action=none"});
    platform_.fixed_host_1 = sim->HostText();
    // The protocol's full wait: only the shutdown event can end it in time.
    link_->SetChannelSetup([](DatawireChannel& channel) { channel.SetResponseTimeout(35000); });
    HostInterface& dispatcher = StartDispatcher();
    const std::int32_t id = Submit(CreditSale("lane1"));
    // Waits until the sale has reached the simulator, which then never answers.
    ASSERT_TRUE(WaitUntil([&] { return !Messages(*sim, "11").empty(); }));

    dispatcher.Stop();
    EXPECT_TRUE(shutdown_.IsSet());
    // Stop must end the 35-second wait: the sale ends HostFailed, and no ticket is handed out
    // afterwards.
    EXPECT_EQ(StateOf(id), RequestState::HostFailed);
    EXPECT_EQ(dispatcher.Tickets().Take(), 0);
    EXPECT_FALSE(dispatcher.Running());
}

TEST_F(HostInterfaceTest, AnApprovalWhoseLaneGaveUpIsReversedAtOnce) {
    auto sim = StartSim(10, {"amount=1313 action=decline text=\"DO NOT HONOR\""});
    hosts_.SetHosts(sim->HostText(), "", "", "");
    const struct {
        const char* name;
        CRequest sale;
        bool withdrawn;  // else removed outright
        bool reversed;
    } cases[] = {
        {"credit sale withdrawn while at the host", CreditSale("lane1"), true, true},
        {"debit sale removed while at the host", DebitSale("lane2"), false, true},
        {"decline withdrawn while at the host", CreditSale("lane3", "1313"), true, false},
    };
    // The worker runs on this thread against the claimed copy, so the test can give the entry up
    // between claim and run.
    DispatcherContext context = Context();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int32_t id = Submit(c.sale);
        CRequest claimed;
        ASSERT_TRUE(registry_.ClaimForHost(id, 0, claimed));
        BuildHostRequest(claimed, params_.Snapshot());
        // The lane's session gives the entry up while the worker has the sale.
        ASSERT_TRUE(c.withdrawn ? registry_.Withdraw(id) : registry_.Remove(id));
        const std::size_t before = recording_.Added().size();
        HostWorker worker(context);
        worker.Run(claimed);
        // StateOf gives None afterwards in every case.
        EXPECT_EQ(StateOf(id), RequestState::None);
        const auto added = recording_.Added();
        // An approval that no lane waits for is reversed at once with reason kNotRecorded; a
        // decline is not reversed.
        ASSERT_EQ(added.size() - before, c.reversed ? 1u : 0u);
        if (!c.reversed) continue;
        const CRequest& original = added.back().first;
        EXPECT_EQ(added.back().second, reversal_reason::kNotRecorded);
        EXPECT_EQ(original.tranCodeId, c.sale.tranCodeId);
        EXPECT_EQ(original.hostAuthCode, "123456");
        // A credit reversal names the original by the host's answer.
        if (c.sale.tranCodeId == TranCodeId::Sale) {
            EXPECT_EQ(original.requestAuthCode, "123456");
        }
    }
    // All three sales reached the host.
    EXPECT_EQ(Messages(*sim, "11").size(), 3u);
}

}  // namespace
}  // namespace vendrix::test
