// The lane against a server side built on the product's key container, over loopback: login with
// either key and a password, a request arriving as the exact item list, encrypted replies opened,
// refusals, the command as a whole, and load mode.
#include <gtest/gtest.h>

#include <sstream>

#include "FakeLaneServer.h"
#include "tools/lane/LaneClient.h"
#include "tools/lane/LaneCommand.h"
#include "tools/lane/LaneLoad.h"

namespace vendrix::lane {
namespace {

using test::FakeLaneServer;

class LaneSessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { context_ = new test::StartedContext(); }
    static void TearDownTestSuite() {
        delete context_;
        context_ = nullptr;
    }
    static CryptoContext& Server() { return context_->Get(); }

    LaneLogin Login(bool alternate, const std::string& password = "") {
        const auto secrets = vendrix::test::TestSecrets();
        LaneLogin login;
        login.alternate_key = alternate;
        login.pass_phrase = alternate ? secrets.passphrase_c : secrets.passphrase_a;
        login.password = password;
        return login;
    }

    // A secrets file in the lane's format (the server's keys the lane ignores are present too).
    std::string SecretsFile() {
        const auto s = vendrix::test::TestSecrets();
        const std::string path = context_->Dir().File("lane.secrets");
        vendrix::test::WriteFile(path, "# lane\npassphrase_a = " + s.passphrase_a + "\npassphrase_c = " +
                                           s.passphrase_c + "\nbdk = " + s.bdk_hex + "\n");
        return path;
    }

    LaneCrypto crypto_;
    static test::StartedContext* context_;
};

test::StartedContext* LaneSessionTest::context_ = nullptr;

const std::vector<Item> kSale = {{"TStream", "Transaction"}, {"TranType", "Credit"}, {"TranCode", "Sale"},
                                 {"MerchantID", "1"},         {"ClientID", "lane"},  {"InvoiceNo", "1"},
                                 {"RefNo", "1"},              {"AcctNo", "4111111111111111"},
                                 {"ExpDate", "1225"},         {"Purchase", "10.00"}};

TEST_F(LaneSessionTest, LoginWithEitherKeyThenARequestEndToEnd) {
    struct Case {
        bool alternate;
        std::string password;
        SessionAlgorithm algorithm;
    };
    for (const Case& c : {Case{false, "", SessionAlgorithm::Rc4}, Case{true, "pw-1234", SessionAlgorithm::TripleDes}}) {
        SCOPED_TRACE(c.alternate ? "key C" : "key A");
        FakeLaneServer server(Server(), {c.password, false, "Approved"});
        LaneClient client(crypto_);
        client.SetAlgorithm(c.algorithm);
        ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), 2000)) << client.Error();
        ASSERT_TRUE(client.Login(Login(c.alternate, c.password))) << client.Error();
        ASSERT_EQ(server.LoginMessages().size(), 1u);
        const std::string login = server.LoginMessages()[0];
        EXPECT_EQ(login.substr(0, 2), c.alternate ? "\x1CM" : "\x1C\x1E");
        EXPECT_EQ(login.substr(login.size() - c.password.size() - 1), "\x12" + c.password);

        LaneRequest request;
        request.items = kSale;
        request.trace = "T1";
        std::vector<LaneReply> replies;
        ASSERT_TRUE(client.Exchange(request, replies)) << client.Error();
        ASSERT_EQ(server.Requests().size(), 1u);
        EXPECT_EQ(server.Requests()[0],
                  "TStream=Transaction\x1CTranType=Credit\x1CTranCode=Sale\x1CMerchantID=1\x1C"
                  "ClientID=lane\x1CInvoiceNo=1\x1CRefNo=1\x1C"
                  "AcctNo=4111111111111111\x1C"
                  "ExpDate=1225\x1CPurchase=10.00");
        ASSERT_EQ(replies.size(), 2u);
        EXPECT_FALSE(replies[0].encrypted);
        EXPECT_FALSE(replies[0].final);
        EXPECT_EQ(replies[0].fields.text, "Queued:045:000");
        EXPECT_TRUE(replies[1].encrypted);
        EXPECT_TRUE(replies[1].final);
        EXPECT_EQ(replies[1].fields.status, "Approved");
        EXPECT_NE(replies[1].document.find("<UserTraceData>T1</UserTraceData>"), std::string::npos);
        EXPECT_NE(replies[1].document.find("<AcctNo>XXXXXXXXXXXX1111</AcctNo>"), std::string::npos);

        // A second request over the same login gets its own key and is opened as well.
        replies.clear();
        ASSERT_TRUE(client.Exchange(request, replies)) << client.Error();
        ASSERT_EQ(replies.size(), 2u);
        EXPECT_EQ(replies[1].fields.status, "Approved");
        client.Close();
    }
}

TEST_F(LaneSessionTest, RefusedLoginsAndAServerWithoutTheKey) {
    {
        FakeLaneServer server(Server(), {"pw-1234", false, "Approved"});
        LaneClient client(crypto_);
        ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), 2000));
        EXPECT_FALSE(client.Login(Login(false, "pw-9999")));
        EXPECT_EQ(client.LoginReply().return_code, "002009");
        EXPECT_NE(client.Error().find("Password Failed!(Client/Server)"), std::string::npos);
        EXPECT_EQ(client.Error().find("pw-"), std::string::npos);
    }
    {
        // Logging in with pass phrase C but without the selector: the server checks with key A.
        FakeLaneServer server(Server(), {"", false, "Approved"});
        LaneClient client(crypto_);
        ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), 2000));
        LaneLogin login = Login(true);
        login.alternate_key = false;
        EXPECT_FALSE(client.Login(login));
        EXPECT_EQ(client.LoginReply().return_code, "002010");
    }
    {
        // A server that cannot answer the lane's challenge gets no request at all.
        FakeLaneServer server(Server(), {"", true, "Approved"});
        LaneClient client(crypto_);
        ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), 2000));
        EXPECT_FALSE(client.Login(Login(false)));
        EXPECT_NE(client.Error().find("does not hold the same login key"), std::string::npos);
        LaneRequest request;
        request.items = kSale;
        std::vector<LaneReply> replies;
        EXPECT_FALSE(client.Exchange(request, replies));
        EXPECT_TRUE(server.Requests().empty());
    }
}

TEST_F(LaneSessionTest, AbortAfterQueuedSendsAKindAMessage) {
    FakeLaneServer server(Server(), {"", false, "Declined"});
    LaneClient client(crypto_);
    ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), 2000));
    ASSERT_TRUE(client.Login(Login(false)));
    LaneRequest request;
    request.items = kSale;
    request.abort_after_queued = true;
    std::vector<LaneReply> replies;
    ASSERT_TRUE(client.Exchange(request, replies)) << client.Error();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1].fields.status, "Declined");
    LaneRequest abort;
    abort.abort = true;
    ASSERT_TRUE(client.Exchange(abort, replies));
    EXPECT_EQ(replies.size(), 2u);  // an abort has no reply of its own
    client.Close();
    for (int i = 0; i < 200 && server.Aborts() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(server.Aborts(), 2);
}

TEST_F(LaneSessionTest, CommandPrintsEveryReplyAndStopsOnBadUse) {
    FakeLaneServer server(Server(), {"", false, "Approved"});
    const std::string port = std::to_string(server.Port());
    std::ostringstream out;
    std::ostringstream err;
    const int rc = RunLaneCommand({"--port", port, "--secrets", SecretsFile(), "--alternate-key", "--repeat", "2",
                                   "sale", "--merchant", "M1", "--track2", "4111111111111111=2512101", "--amount",
                                   "5.00", "--", "send", "TStream=Admin", "TranCode=ServerVersion"},
                                  out, err);
    EXPECT_EQ(rc, kExitOk) << err.str();
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[3], "TStream=Admin\x1CTranCode=ServerVersion");
    // Automatic invoice numbers differ between the repeats.
    EXPECT_NE(requests[0], requests[2]);
    EXPECT_NE(requests[0].find("Track2=4111111111111111=2512101"), std::string::npos);
    const std::string printed = out.str();
    std::size_t documents = 0;
    for (std::size_t at = printed.find("<RStream>"); at != std::string::npos; at = printed.find("<RStream>", at + 1)) {
        ++documents;
    }
    EXPECT_EQ(documents, 8u);  // each request: Queued and final
    EXPECT_EQ(err.str(), "");

    std::ostringstream out2;
    std::ostringstream err2;
    EXPECT_EQ(RunLaneCommand({"--port", port, "--secrets", SecretsFile(), "--brief", "batch-summary", "--merchant",
                              "M1"},
                             out2, err2),
              kExitOk);
    EXPECT_EQ(out2.str(), "000000 Success Queued:045:000\n000000 Approved\n");

    // A script adds its requests after those of the command line.
    const std::string script = context_->Dir().File("requests.txt");
    vendrix::test::WriteFile(script, "# end of day\n\nbatch-close --merchant M1 --memo \"end of day\"\n");
    std::ostringstream out4;
    EXPECT_EQ(RunLaneCommand({"--port", port, "--secrets", SecretsFile(), "--brief", "--script", script,
                              "server-version", "--merchant", "M1"},
                             out4, err2),
              kExitOk);
    ASSERT_EQ(server.Requests().size(), 7u);
    EXPECT_NE(server.Requests()[5].find("TranCode=ServerVersion"), std::string::npos);
    EXPECT_NE(server.Requests()[6].find("TranCode=BatchClose\x1C" "MerchantID=M1\x1C" "ClientID=vendrix-lane\x1C"
                                        "Memo=end of day"),
              std::string::npos);

    // The server gone: a one-line reason and status 2.
    std::ostringstream err3;
    EXPECT_EQ(RunLaneCommand({"--port", "1", "--secrets", SecretsFile(), "batch-summary", "--merchant", "M1"}, out2,
                             err3),
              kExitFailed);
    EXPECT_NE(err3.str().find("cannot connect"), std::string::npos);
}

TEST_F(LaneSessionTest, ErrorRepliesAndSilentServers) {
    {
        FakeLaneServer server(Server(), {"", false, "Error"});
        std::ostringstream out;
        std::ostringstream err;
        EXPECT_EQ(RunLaneCommand({"--port", std::to_string(server.Port()), "--secrets", SecretsFile(), "--brief",
                                  "delete-holds", "--merchant", "M1"},
                                 out, err),
                  kExitErrorReply);
        EXPECT_EQ(out.str(), "000000 Success Queued:045:000\n000000 Error\n");
    }
    // A server that accepts the connection but never greets: the lane gives up after its time-out.
    ListeningSocket silent;
    ASSERT_EQ(silent.Listen(0, 4), ListeningSocket::Status::Ok);
    LaneClient client(crypto_);
    client.SetReplyTimeout(100);
    ASSERT_TRUE(client.Connect("127.0.0.1", static_cast<std::uint16_t>(silent.BoundPort()), 2000));
    EXPECT_FALSE(client.Login(Login(false)));
    EXPECT_NE(client.Error().find("no answer from the server"), std::string::npos) << client.Error();
}

TEST_F(LaneSessionTest, LoadModeCountsEveryLanesReplies) {
    FakeLaneServer server(Server(), {"", false, "Approved"});
    LoadOptions options;
    options.port = server.Port();
    options.login = Login(false);
    options.lanes = 3;
    options.count = 4;
    std::string error;
    ASSERT_TRUE(LaneRequestForm::Parse({"sale", "--merchant", "M1", "--acct", "4111111111111111", "--exp", "1225",
                                        "--amount", "1.00"},
                                       options.request, error))
        << error;
    const LoadSummary s = RunLoad(crypto_, options);
    EXPECT_EQ(s.approved, 12);
    EXPECT_EQ(s.declined + s.errors + s.lanes_failed, 0);
    EXPECT_EQ(server.LoginsAccepted(), 3);
    EXPECT_EQ(server.Requests().size(), 12u);
    EXPECT_GT(s.p99_ms, 0);
    EXPECT_LE(s.p50_ms, s.p99_ms);
    const std::string line = SummaryLine(s);
    EXPECT_EQ(line.rfind("LOAD lanes=3 count=4 sales=12 approved=12 declined=0 errors=0 seconds=", 0), 0u) << line;

    // A lane that cannot log in counts all of its sales as errors.
    options.login.pass_phrase = "not the pass phrase";
    options.lanes = 1;
    const LoadSummary refused = RunLoad(crypto_, options);
    EXPECT_EQ(refused.lanes_failed, 1);
    EXPECT_EQ(refused.errors, 4);
    EXPECT_NE(refused.first_error.find("002010"), std::string::npos);
}

TEST(LanePercentileTest, NearestRank) {
    EXPECT_EQ(Percentile({}, 0.5), 0);
    EXPECT_EQ(Percentile({5, 1, 3, 2, 4}, 0.5), 3);
    std::vector<double> hundred;
    for (int i = 100; i >= 1; --i) hundred.push_back(i);
    EXPECT_EQ(Percentile(hundred, 0.99), 99);
    EXPECT_EQ(Percentile(hundred, 0.50), 50);
    EXPECT_EQ(Percentile({7}, 0.99), 7);
}

}  // namespace
}  // namespace vendrix::lane
