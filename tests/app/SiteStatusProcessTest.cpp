// What `vendrix status` and the metrics file say about a real server after a scripted run
// against the card-host simulator: two sales recorded, a debit sale whose answer the host
// dropped (its reversal dropped too, so it waits for its next try), a batch close; checked
// against the simulator's record. Before the start and after the stop it says "not running".
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "config/ParameterStore.h"
#include "support/AppTestSupport.h"

namespace vendrix {
namespace {

using namespace apptest;

constexpr const char* kMerchant = "SANDBOX00001";
// The account part of this track is checked to appear in none of the status, metrics or state
// files.
constexpr const char* kTrack = "4000056655665556=29121011234567";

// The tools are found in VENDRIX_BIN, or in "bin" relative to the working directory.
std::string Tool(const std::string& name) {
    const char* dir = std::getenv("VENDRIX_BIN");
    return std::string(dir ? dir : "bin") + "/" + name;
}

class SiteStatusProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(MakeSiteKeys(dir_.Path(), error)) << error;
        fs::create_directories(dir_.Path() / "elsewhere");
        ServerProcess make_ca(dir_.Path(), {"--make-test-ca", dir_.File("ca")}, "make-ca",
                              Tool("vendrix-hostsim"));
        ASSERT_EQ(make_ca.Wait(10000), 0) << make_ca.Err();
        host_port_ = FreePort();
        port_ = FreePort();
        const std::string host_at = "127.0.0.1:" + std::to_string(host_port_);
        WriteSiteConf(
            dir_, port_,
            "ca_file = " + dir_.File("ca/ca.pem") + "\nmetrics_file = " + dir_.File("vendrix.prom") + "\n");
        ParameterStore store = ParameterStore::Defaults();
        const std::map<unsigned, std::string> values{
            {kMerchantId, kMerchant}, {kTerminalId, "LANE01"},  {kDatawireId, "SANDBOXDID01"},
            {kPrimaryUrl, host_at},   {kSecondaryUrl, host_at}, {kVerifySslCertificate, "Y"}};
        for (const auto& [k, v] : values) ASSERT_TRUE(store.SetValue(k, v)) << k << "=" << v;
        WriteFile(dir_.File("vendrix.params"), store.Serialize() + "\n", 0600);
    }

    std::unique_ptr<ServerProcess> Run(const std::vector<std::string>& args, const std::string& tag,
                                       const std::string& tool) {
        return std::make_unique<ServerProcess>(dir_.Path(), args, tag, Tool(tool));
    }

    // A lane sending one request of the given words (after the merchant).
    std::unique_ptr<ServerProcess> Lane(const std::vector<std::string>& words, const std::string& tag) {
        // The first word is the command and goes before --merchant. The rest follow it, so
        // {"sale", "--acct", "4111111111111111"} becomes "... sale --merchant SANDBOX00001 --acct
        // 4111111111111111".
        std::vector<std::string> args{"--secrets",  dir_.File("vendrix.secrets"),
                                      "--port",     std::to_string(port_),
                                      "--brief",    "--timeout",
                                      "60",         words.front(),
                                      "--merchant", kMerchant};
        args.insert(args.end(), words.begin() + 1, words.end());
        return Run(args, tag, "vendrix-lane");
    }

    // `vendrix status -C <data directory> --json`, run from another directory: its exit status
    // and its output.
    std::pair<int, std::string> Status(const std::string& tag) {
        ServerProcess status(dir_.Path() / "elsewhere", {"status", "-C", dir_.Path().string(), "--json"},
                             tag);
        const int code = status.Wait(10000);
        return {code, status.Out()};
    }

    // Waits until the status JSON holds every one of `parts`; the last output.
    std::pair<int, std::string> StatusShowing(const std::vector<std::string>& parts) {
        // Status is polled for up to 20 s, with the tag alternating between status0 and status1.
        // The last output is returned even on timeout, so the checks that follow print it.
        std::pair<int, std::string> last;
        int n = 0;
        WaitUntil(
            [&] {
                last = Status("status" + std::to_string(n++ % 2));
                for (const auto& p : parts)
                    if (last.second.find(p) == std::string::npos) return false;
                return true;
            },
            20000);
        return last;
    }

    std::string Metrics() const { return ReadFile(dir_.File("vendrix.prom")); }
    std::string Log() const { return LogText(dir_.Path()); }

    ScratchDir dir_;
    int host_port_ = 0;
    int port_ = 0;
};

TEST_F(SiteStatusProcessTest, StatusAndMetricsAgreeWithTheBatchAndTheHost) {
    // Before the server starts, status exits with 2 and says "not running".
    auto before = Status("before");
    EXPECT_EQ(before.first, 2) << before.second;
    EXPECT_NE(before.second.find("not running"), std::string::npos) << before.second;

    // The amount=3400 rule matches the 34.00 debit sale below, so the simulator drops that answer.
    // Every request exchanged is kept in host.txt.
    auto host = Run({"--port", std::to_string(host_port_), "--cert", dir_.File("ca/server.pem"), "--key",
                     dir_.File("ca/server.key"), "--record", dir_.File("host.txt"), "--rule",
                     "type=11 amount=3400 action=drop", "--rule", "type=71 action=drop"},
                    "host", "vendrix-hostsim");
    ASSERT_TRUE(WaitUntil([&] { return host->Out().find("listening on") != std::string::npos; }, 10000));
    auto server = Run({"/started_as_service"}, "server", "vendrix");
    // Exactly one start-up line is expected.
    ASSERT_TRUE(WaitUntil([&] { return CountOf(Log(), "Interfaces initialized successfully.") == 1; }))
        << Log();

    // Two approved sales of 10.00 and 20.00 make the open batch 2 items worth 30.00.
    for (const char* amount : {"10.00", "20.00"}) {
        auto sale = Lane({"sale", "--acct", "4111111111111111", "--exp", "1229", "--amount", amount}, amount);
        ASSERT_EQ(sale->Wait(20000), 0) << sale->Out() << sale->Err();
    }
    auto lost = Lane({"debit-sale", "--track2", kTrack, "--amount", "34.00", "--pin-block",
                      "1A2B3C4D5E6F7089", "--dervd-key", "FFFF9876543210E00001"},
                     "debit");
    // The debit lane only has to end; its output carries 4003.
    ASSERT_NE(lost->Wait(20000), ServerProcess::kRunning);
    EXPECT_NE(lost->Out().find("4003"), std::string::npos) << lost->Out();

    // Up, with a reversal the host holds unanswered: a warning.
    auto open = StatusShowing({"\"batch_items\":2", "\"reversals_waiting\":1"});
    // An exit status of 1 goes with the reversal still waiting.
    EXPECT_EQ(open.first, 1) << open.second;
    EXPECT_NE(open.second.find("\"state\":\"up\""), std::string::npos) << open.second;
    EXPECT_NE(open.second.find("\"mode\":\"service\""), std::string::npos) << open.second;
    EXPECT_NE(open.second.find("\"listening\":true"), std::string::npos) << open.second;
    EXPECT_NE(open.second.find("\"batch\":1,"), std::string::npos) << open.second;
    EXPECT_NE(open.second.find("\"batch_total\":\"30.00\""), std::string::npos) << open.second;
    EXPECT_NE(open.second.find("\"last_close\":null"), std::string::npos) << open.second;
    EXPECT_NE(open.second.find("\"name\":\"127.0.0.1:" + std::to_string(host_port_) + "\""),
              std::string::npos)
        << open.second;

    auto close = Lane({"batch-close"}, "close");
    ASSERT_EQ(close->Wait(60000), 0) << close->Out() << close->Err();
    ASSERT_NE(close->Out().find("Batch Closed."), std::string::npos) << close->Out();
    const std::string record = ReadFile(dir_.File("host.txt"));
    // The host's trailer holds the two sales, 002 items and 00003000, which is 30.00 in cents; the
    // dropped debit sale is not in it.
    EXPECT_EQ(CountOf(record, "kind=trailer count=002 amount=00003000"), 1) << record;

    // After the close the open batch is number 2, and last_close reports batch 1 as closed. The
    // reversal is still waiting, so the status is still 1.
    auto closed = StatusShowing({"\"batch\":2,", "\"last_close\":{"});
    EXPECT_EQ(closed.first, 1) << closed.second;
    EXPECT_NE(closed.second.find("\"batch_items\":0"), std::string::npos) << closed.second;
    EXPECT_NE(closed.second.find("\"batch\":1,\"result\":\"closed\"}"), std::string::npos) << closed.second;
    EXPECT_NE(closed.second.find("\"reversals_waiting\":1"), std::string::npos) << closed.second;

    // The metrics file is rewritten on its own schedule, so the test waits for it to show the
    // emptied batch.
    ASSERT_TRUE(WaitUntil([&] {
        return Metrics().find("vendrix_open_batch_items 0\n") != std::string::npos;
    })) << Metrics();
    const std::string metrics = Metrics();
    // The dropped debit sale is counted under operation "sale" with outcome host_failed.
    for (const char* line : {"vendrix_operations_total{operation=\"sale\",outcome=\"approved\"} 2\n",
                             "vendrix_operations_total{operation=\"sale\",outcome=\"host_failed\"} 1\n",
                             "vendrix_reversals_waiting 1\n", "vendrix_reversals_completed_total 0\n",
                             "vendrix_open_batch_total 0.00\n", "vendrix_critical_stop 0\n", "vendrix_up 1\n",
                             "vendrix_host_exchange_seconds_bucket{le=\"+Inf\"} "}) {
        EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
    }
    // Neither file holds card data.
    for (const std::string& text : {metrics, closed.second, ReadFile(dir_.File("locks/vendrix.state"))}) {
        EXPECT_EQ(text.find("4111111111111111"), std::string::npos);
        EXPECT_EQ(text.find("4000056655665556"), std::string::npos);
    }

    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(15000), 0) << server->Err();
    // Once the server has stopped, status again exits with 2 and "not running".
    auto after = Status("after");
    EXPECT_EQ(after.first, 2) << after.second;
    EXPECT_NE(after.second.find("not running"), std::string::npos) << after.second;
}

}  // namespace
}  // namespace vendrix
