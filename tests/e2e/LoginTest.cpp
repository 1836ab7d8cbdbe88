// Lane logins against the whole site: the outcomes a lane can meet and the connection limit.
#include <dirent.h>
#include <sys/resource.h>

#include <vector>

#include "E2eSite.h"
#include "platform/ControlChars.h"
#include "platform/Socket.h"
#include "tools/lane/LaneProtocol.h"

namespace vendrix::e2e {
namespace {

using LoginTest = E2eTest;

TEST_F(LoginTest, OutcomesByPasswordAndPassPhrase) {
    StartSite();
    struct Case {
        const char* name;
        bool use_password;
        std::string password;   // what the lane sends
        std::string phrase;     // empty: the right pass phrase A
        const char* code;
    };
    const Case cases[] = {
        {"no password in use", false, "", "", "002000"},
        {"right password", true, "Pw-12345", "", "002000"},
        {"wrong password", true, "Pw-99999", "", "002009"},
        {"no password sent", true, "", "", "002009"},
        {"wrong pass phrase", false, "", "not the shared phrase", "002010"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        site_.SetParameter(kUsePassword, c.use_password ? "Y" : "N");
        site_.SetParameter(kPassword, "Pw-12345");
        Lane lane;
        const bool ok = lane.Open(site_.Port(), c.password, c.phrase);
        EXPECT_EQ(ok, std::string(c.code) == "002000") << lane.Error();
        EXPECT_EQ(lane.LoginReply().return_code, c.code);
    }
    // The session logs each answer just after sending it.
    EXPECT_TRUE(WaitFor([&] {
        return site_.LogCount("Password Failed!(Client/Server) -- Disconnecting.") == 2 &&
               site_.LogCount("Password Failed!(Challenge/Response) -- Disconnecting.") == 1;
    }));
}

// A lane that proves the key but sends no challenge of its own is an old client.
TEST_F(LoginTest, LoginWithoutClientChallengeIsTurnedAway) {
    StartSite();
    Socket socket = Socket::ConnectTcp4("127.0.0.1", static_cast<std::uint16_t>(site_.Port()), 2000);
    ASSERT_TRUE(socket.Valid());
    auto read_frame = [&socket](std::string& buffer) {
        for (int i = 0; i < 200; ++i) {
            const std::size_t etx = buffer.find(ctl::ETX);
            if (etx != std::string::npos) {
                std::string frame = buffer.substr(0, etx + 1);
                buffer.erase(0, etx + 1);
                return frame;
            }
            if (socket.WaitReadable(50) != 1) continue;
            char chunk[4096];
            const ssize_t n = socket.Recv(chunk, sizeof chunk);
            if (n <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        return std::string();
    };
    std::string buffer;
    const std::string greeting_frame = read_frame(buffer);
    const std::size_t stx = greeting_frame.find(ctl::STX);
    ASSERT_NE(stx, std::string::npos);
    lane::Greeting greeting;
    std::string error;
    ASSERT_TRUE(lane::LaneProtocol::ParseGreeting(greeting_frame.substr(stx + 1), greeting, error)) << error;

    std::string key, answer;
    ASSERT_TRUE(SharedLaneCrypto().LoginKey(SiteSecrets().passphrase_a, key));
    ASSERT_TRUE(SharedLaneCrypto().Rc4(key, greeting.challenge, answer));
    std::string login = "OLD";
    login += ctl::FS;
    login += ctl::RS;
    login += lane::LaneProtocol::HexEncode(answer);
    login += ctl::US;
    login += ctl::ETX;
    ASSERT_EQ(socket.Send(login.data(), login.size()), static_cast<ssize_t>(login.size()));

    const std::string reply = read_frame(buffer);
    const lane::ReplyFields fields = lane::LaneProtocol::ParseReply(reply);
    EXPECT_EQ(fields.return_code, "002020");
    EXPECT_EQ(fields.text, "Requires VUZUvuduzO Upgrade to 3.xx or Above. - Failed! -- Disconnecting.");
}

TEST_F(LoginTest, CriticalStopRefusesAGoodLogin) {
    StartSite();
    site_.Critical().Request("batch close could not mark the rows");
    Lane lane;
    EXPECT_FALSE(lane.Open(site_.Port()));
    EXPECT_EQ(lane.LoginReply().return_code, "002022");
    EXPECT_EQ(lane.LoginReply().text, "Critical Stop Condition Detected -- Failed.");
}

TEST_F(LoginTest, LimitOfOneRefusesTheSecondLane) {
    SiteOptions options;
    options.connection_limit = 1;
    StartSite(options);
    Lane first;
    ASSERT_TRUE(first.Open(site_.Port())) << first.Error();
    Lane second;
    EXPECT_FALSE(second.Open(site_.Port()));
    EXPECT_EQ(second.LoginReply().return_code, "002006");
    EXPECT_EQ(second.LoginReply().text, "REFUSED - Max Connections (Failed)");

    // The first lane is still served.
    const Outcome sale = first.Send(CreditSale("1.00", "7001"));
    EXPECT_EQ(sale.fields.status, "Approved") << sale.error << sale.document;
}

// Entries of a /proc/self directory: the process's threads or its open descriptors.
int ProcEntries(const char* dir) {
    DIR* d = ::opendir(dir);
    if (d == nullptr) return -1;
    int n = 0;
    while (const dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

// A flood of connections that never log in, ten times the limit: the listener keeps its threads
// and descriptors bounded, a lane logged in before the flood still gets a sale through whose
// answer is lost and has it reversed, and the flood is let go.
TEST_F(LoginTest, IdleConnectionFloodLeavesRoomForSaleAndReversal) {
    constexpr int kLimit = 200;
    constexpr int kFlood = 2000;
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    // Both ends of every connection live in this process.
    if (files.rlim_max < 3 * kFlood) GTEST_SKIP() << "open-file hard limit " << files.rlim_max;
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);

    SiteOptions options;
    options.connection_limit = kLimit;
    options.rules = {"request=transaction kind=auth type=11 amount=7600 action=drop"};
    StartSite(options);
    auto lane = OpenLane();
    const int threads_before = ProcEntries("/proc/self/task");
    const int files_before = ProcEntries("/proc/self/fd");

    std::vector<Socket> flood;
    flood.reserve(kFlood);
    for (int i = 0; i < kFlood; ++i) {
        flood.push_back(Socket::ConnectTcp4("127.0.0.1", static_cast<std::uint16_t>(site_.Port()), 5000));
        ASSERT_TRUE(flood.back().Valid()) << "connection " << i;
    }
    auto all_accepted = [&] { return site_.LogCount("WSServer::AcceptConnections Has Set") == 1 + kFlood; };
    ASSERT_TRUE(WaitFor(all_accepted, 30000));
    // The sessions within the limit wait for their login; the rest are refused without a thread
    // or a descriptor each.
    const int bound = kLimit + WSServer::kRefusalThreads;
    EXPECT_LE(ProcEntries("/proc/self/task") - threads_before, bound);
    // A session holds its socket and its wake-up event.
    EXPECT_LE(ProcEntries("/proc/self/fd") - files_before - kFlood, 2 * bound);

    const Outcome sale = lane->Send(DebitSale("76.00", "", "7600"));
    ASSERT_TRUE(sale.ok) << sale.error;
    EXPECT_NE(sale.fields.status, "Approved");
    ASSERT_TRUE(WaitFor([&] { return site_.LogCount("Completed Reversal") == 1; }, 15000)) << site_.LogText();
    EXPECT_EQ(OfKind(site_.HostRequests(), "auth", "71").size(), 1u);

    // Sessions that never sent a login end at the login deadline; only the lane stays.
    EXPECT_TRUE(WaitFor([&] { return site_.Server().SessionCount() == 1; }, 15000));
    // A few to spare for the host link's own connections.
    EXPECT_TRUE(WaitFor([&] { return ProcEntries("/proc/self/fd") - files_before - kFlood <= 8; }, 5000));
    const Outcome after = lane->Send(CreditSale("1.00", "7602"));
    EXPECT_EQ(after.fields.status, "Approved") << after.error << after.document;
}

}  // namespace
}  // namespace vendrix::e2e
