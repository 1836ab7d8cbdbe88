// The launcher-mode query socket over real Unix-domain sockets: message framing, one reply per
// request, clients that misbehave or vanish, the socket file's life and its access rules.
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>

#include "ListenerTestSupport.h"
#include "client/OperatorView.h"
#include "client/QueryCommands.h"
#include "client/QuerySocketServer.h"
#include "platform/FileDescriptor.h"
#include "support/ManualClock.h"

namespace vendrix {
namespace {

using test::TempDir;
using test::TestLog;
using test::WaitFor;

const std::string kPrefix = "COMMAND\x1E";

sockaddr_un AddressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

// What a killed server leaves: a bound socket file nobody listens on.
void LeaveDeadSocket(const std::string& path) {
    FileDescriptor dead(::socket(AF_UNIX, SOCK_SEQPACKET, 0));
    const sockaddr_un address = AddressOf(path);
    ASSERT_EQ(::bind(dead.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
}

// One management-application connection: whole messages in and out.
class QueryClient {
public:
    explicit QueryClient(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0)) {
        const sockaddr_un address = AddressOf(path);
        connected_ = ::connect(fd_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    bool Connected() const { return connected_; }
    // Sends `text` and its NUL as one message.
    bool Send(const std::string& text) const { return SendRaw(text + std::string(1, '\0')); }
    bool SendRaw(const std::string& bytes, bool wait = true) const {
        const int flags = MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT);
        return ::send(fd_.Get(), bytes.data(), bytes.size(), flags) == static_cast<ssize_t>(bytes.size());
    }
    // The next whole message, NUL included; "<closed>" at the end of the connection and
    // "<none>" when nothing came within `ms`.
    std::string Receive(int ms = 3000) const {
        pollfd p{fd_.Get(), POLLIN, 0};
        if (::poll(&p, 1, ms) != 1) return "<none>";
        char buffer[8192];
        const ssize_t n = ::recv(fd_.Get(), buffer, sizeof buffer, 0);
        if (n <= 0) return "<closed>";
        return std::string(buffer, static_cast<std::size_t>(n));
    }
    std::string Ask(const std::string& text) const { return Send(text) ? Receive() : "<send failed>"; }
    void Close() { fd_.Close(); }

private:
    FileDescriptor fd_;
    bool connected_ = false;
};

class ListView : public OperatorView {
public:
    std::string Caption() const override { return "  Vendrix 5.20 Shop  #Requests-> 2"; }
    std::vector<std::string> TrafficLines() const override { return lines; }
    std::vector<std::string> lines;
};

// A server in a private directory (0755: others may reach the socket file, not write the
// directory) answering the real command set; the request "HOLD" blocks the socket's thread
// until the test lets it go.
class QuerySocketServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::chmod(dir_.Path().c_str(), 0755);
        path_ = dir_.File(QuerySocketServer::InstanceName(1230));
        server_ = MakeServer();
    }

    std::unique_ptr<QuerySocketServer> MakeServer() {
        QuerySocketSetup setup;
        setup.path = path_;
        setup.log = &log_.Log();
        setup.clock = &clock_;
        setup.idle_check_ms = 5;
        setup.handler = [this](const std::string& request) {
            if (request == "HOLD") {
                std::unique_lock<std::mutex> lock(mutex_);
                holding_ = true;
                released_.wait(lock, [this] { return release_; });
                holding_ = false;
                return std::string("held");
            }
            return commands_.Answer(request);
        };
        return std::make_unique<QuerySocketServer>(setup);
    }

    bool Holding() {
        std::lock_guard<std::mutex> lock(mutex_);
        return holding_;
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        release_ = true;
        released_.notify_all();
    }

    static std::string Reply(const std::string& text) { return text + std::string(1, '\0'); }

    TempDir dir_;
    TestLog log_;
    test::ManualClock clock_;
    ListView view_;
    QueryCommands commands_{QueryCommandsSetup{&view_, "/data/CORVANE_LOGS", nullptr}};
    std::string path_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool holding_ = false;
    bool release_ = false;
    std::unique_ptr<QuerySocketServer> server_;
};

TEST_F(QuerySocketServerTest, AnswersEachRequestWithExactlyItsReply) {
    view_.lines = {"[12/01/26 09:00:02] Auth Response Received (IP) from FDMS.",
                   "[12/01/26 09:00:01] Sending Auth Request (IP) to FDMS.",
                   "[12/01/26 09:00:00] Sending Service Discovery Request to FDMS."};
    ASSERT_TRUE(server_->Start()) << server_->ErrorText();
    QueryClient client(path_);
    ASSERT_TRUE(client.Connected());
    struct Step {
        std::string request;
        std::string reply;
    };
    const Step steps[] = {
        {kPrefix + "APP NAME", "Vendrix 5.07 for Cardnet Voru"},
        {kPrefix + "app name", ""},
        {"APP NAME", ""},  // no prefix: empty reply, and the connection stays usable
        {kPrefix + "APP VIEW", view_.lines[0] + "\x1F" + view_.lines[1] + "\x1F" + view_.lines[2]},
        {kPrefix + "APP NAME", "Vendrix 5.07 for Cardnet Voru"},  // shorter reply right after a longer one
        {kPrefix + "APP CAPTION", "  Vendrix 5.20 Shop  #Requests-> 2"},
        {kPrefix + "APP LOG LOCATION", "/data/CORVANE_LOGS"},
    };
    for (const Step& step : steps) EXPECT_EQ(client.Ask(step.request), Reply(step.reply)) << step.request;

    // A request without its NUL ends at the end of the message; bytes after a NUL are not read.
    ASSERT_TRUE(client.SendRaw(kPrefix + "APP NAME"));
    EXPECT_EQ(client.Receive(), Reply("Vendrix 5.07 for Cardnet Voru"));
    ASSERT_TRUE(client.SendRaw(kPrefix + "APP NAME" + std::string(1, '\0') + "junk"));
    EXPECT_EQ(client.Receive(), Reply("Vendrix 5.07 for Cardnet Voru"));
    EXPECT_EQ(client.Receive(100), "<none>");  // one reply per request, nothing more
}

TEST_F(QuerySocketServerTest, LongViewIsCutToTheLastLineThatFits) {
    for (int i = 0; i < 25; ++i) view_.lines.push_back(std::string(199, static_cast<char>('a' + i)) + "!");
    ASSERT_TRUE(server_->Start()) << server_->ErrorText();
    QueryClient client(path_);
    // 20 lines of 200 and 19 separators make 4019; a 21st line would pass 4095.
    std::string expected;
    for (int i = 0; i < 20; ++i) expected += (i ? "\x1F" : "") + view_.lines[static_cast<std::size_t>(i)];
    EXPECT_EQ(client.Ask(kPrefix + "APP VIEW"), Reply(expected));
}

// One client vanishes while its request is being answered; the others stay connected and
// are answered, in order, and new clients are still taken.
TEST_F(QuerySocketServerTest, ClientGoneMidReplyDoesNotDisturbOthers) {
    ASSERT_TRUE(server_->Start()) << server_->ErrorText();
    QueryClient leaving(path_);
    QueryClient staying(path_);
    ASSERT_TRUE(leaving.Send("HOLD"));
    ASSERT_TRUE(WaitFor([&] { return Holding(); }));
    ASSERT_TRUE(staying.Send(kPrefix + "APP NAME"));
    leaving.Close();
    Release();
    EXPECT_EQ(staying.Receive(), Reply("Vendrix 5.07 for Cardnet Voru"));
    EXPECT_TRUE(WaitFor([&] { return server_->ClientCount() == 1; })) << server_->ClientCount();

    QueryClient late(path_);
    EXPECT_EQ(late.Ask(kPrefix + "APP LOG LOCATION"), Reply("/data/CORVANE_LOGS"));
    EXPECT_EQ(staying.Ask(kPrefix + "APP CAPTION"), Reply("  Vendrix 5.20 Shop  #Requests-> 2"));
}

// A request longer than the 4096-byte buffer ends that client; a client that never reads its
// replies holds no one up.
TEST_F(QuerySocketServerTest, MisbehavingClientsEndOnlyThemselves) {
    ASSERT_TRUE(server_->Start()) << server_->ErrorText();
    QueryClient flooding(path_);
    int sent = 0;
    while (sent < 5000 && flooding.SendRaw(kPrefix + "APP NAME", false)) ++sent;
    EXPECT_LT(sent, 5000);  // its queues filled up: the server stopped reading it
    QueryClient oversized(path_);
    QueryClient fine(path_);
    ASSERT_TRUE(oversized.Send(std::string(4096, 'x')));
    EXPECT_EQ(oversized.Receive(), "<closed>");
    EXPECT_EQ(fine.Ask(kPrefix + "APP NAME"), Reply("Vendrix 5.07 for Cardnet Voru"));
    // A request of exactly 4096 bytes with its NUL still fits.
    QueryClient full(path_);
    EXPECT_EQ(full.Ask(std::string(4095, 'y')), Reply(""));

    // Once the flooding client reads, every request it got in is answered, each on its own.
    int answered = 0;
    while (answered < sent && flooding.Receive() == Reply("Vendrix 5.07 for Cardnet Voru")) ++answered;
    EXPECT_EQ(answered, sent);
    EXPECT_EQ(flooding.Receive(100), "<none>");
}

// Four clients are served at once; a fifth is closed with nothing sent until one has gone.
TEST_F(QuerySocketServerTest, AtMostFourClientsAtOnce) {
    ASSERT_TRUE(server_->Start()) << server_->ErrorText();
    std::vector<std::unique_ptr<QueryClient>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<QueryClient>(path_));
        ASSERT_EQ(clients.back()->Ask(kPrefix + "APP NAME"), Reply("Vendrix 5.07 for Cardnet Voru")) << i;
    }
    QueryClient fifth(path_);
    EXPECT_TRUE(fifth.Connected());
    EXPECT_EQ(fifth.Receive(), "<closed>");
    EXPECT_TRUE(log_.Contains("Query socket: 4 clients already; a new one is closed.")) << log_.Text();

    clients.front()->Close();
    ASSERT_TRUE(WaitFor([&] { return server_->ClientCount() == 3; }));
    EXPECT_EQ(QueryClient(path_).Ask(kPrefix + "APP NAME"), Reply("Vendrix 5.07 for Cardnet Voru"));
    for (std::size_t i = 1; i < clients.size(); ++i)
        EXPECT_EQ(clients[i]->Ask(kPrefix + "APP NAME"), Reply("Vendrix 5.07 for Cardnet Voru")) << i;
}

// A client is closed, with nothing sent, once ten seconds pass without a request from it; each
// request starts its ten seconds again.
TEST_F(QuerySocketServerTest, IdleClientsAreClosed) {
    ASSERT_TRUE(server_->Start()) << server_->ErrorText();
    QueryClient asking(path_);
    QueryClient silent(path_);
    ASSERT_EQ(asking.Ask(kPrefix + "APP NAME"), Reply("Vendrix 5.07 for Cardnet Voru"));
    ASSERT_TRUE(WaitFor([&] { return server_->ClientCount() == 2; }));
    clock_.Advance(9000);
    ASSERT_EQ(asking.Ask(kPrefix + "APP NAME"), Reply("Vendrix 5.07 for Cardnet Voru"));
    clock_.Advance(1001);
    EXPECT_EQ(silent.Receive(), "<closed>");
    EXPECT_EQ(asking.Receive(50), "<none>");
    EXPECT_EQ(asking.Ask(kPrefix + "APP NAME"), Reply("Vendrix 5.07 for Cardnet Voru"));
    clock_.Advance(10001);
    EXPECT_EQ(asking.Receive(), "<closed>");
    EXPECT_TRUE(log_.Contains("Query socket: client closed after 10001 ms without a request."))
        << log_.Text();
}

TEST(QuerySocketPeer, SameUserRootOrAMemberOfTheSocketsGroupMayAsk) {
    constexpr uid_t kServer = 1000;
    constexpr gid_t kSocketGroup = 1000;
    const struct {
        const char* who;
        uid_t uid;
        std::vector<gid_t> groups;
        bool allowed;
    } cases[] = {
        {"the server's user", kServer, {2000}, true},
        {"root", 0, {0}, true},
        {"primary group is the socket's", 2001, {kSocketGroup}, true},
        {"a supplementary group is the socket's", 2001, {2001, 27, kSocketGroup}, true},
        {"another user, other groups", 2001, {2001, 27}, false},
        {"another user, no groups known", 2001, {}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QuerySocketServer::PeerAllowed(c.uid, c.groups, kServer, kSocketGroup), c.allowed) << c.who;
}

TEST_F(QuerySocketServerTest, SocketFileLifeAndLoggedCredentials) {
    ASSERT_TRUE(server_->Start()) << server_->ErrorText();
    struct stat st {};
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660u);

    QueryClient client(path_);
    ASSERT_EQ(client.Ask(kPrefix + "APP NAME"), Reply("Vendrix 5.07 for Cardnet Voru"));
    EXPECT_TRUE(log_.Contains("Query socket: client connected (pid " + std::to_string(::getpid()) + ", uid " +
                              std::to_string(::geteuid()) + ", gid " + std::to_string(::getegid()) + ")."))
        << log_.Text();

    // A second server on the same path leaves the live one alone.
    auto second = MakeServer();
    EXPECT_FALSE(second->Start());
    EXPECT_EQ(second->ErrorCode(), EADDRINUSE);
    EXPECT_EQ(client.Ask(kPrefix + "APP NAME"), Reply("Vendrix 5.07 for Cardnet Voru"));
    second.reset();
    EXPECT_TRUE(QueryClient(path_).Connected());

    // Stop ends the clients and removes the file; it can start again.
    server_->Stop();
    EXPECT_EQ(client.Receive(), "<closed>");
    EXPECT_NE(::lstat(path_.c_str(), &st), 0);
    server_->Stop();
    ASSERT_TRUE(server_->Start()) << server_->ErrorText();
    EXPECT_EQ(QueryClient(path_).Ask(kPrefix + "APP NAME"), Reply("Vendrix 5.07 for Cardnet Voru"));
}

TEST_F(QuerySocketServerTest, StaleSocketIsReplacedAndOtherFilesAreNot) {
    LeaveDeadSocket(path_);
    ASSERT_TRUE(server_->Start()) << server_->ErrorText();
    EXPECT_EQ(QueryClient(path_).Ask(kPrefix + "APP NAME"), Reply("Vendrix 5.07 for Cardnet Voru"));
    server_->Stop();

    std::ofstream(path_) << "someone's file";
    EXPECT_FALSE(server_->Start());
    EXPECT_EQ(server_->ErrorCode(), EEXIST);
    std::ifstream in(path_);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
              "someone's file");
}

TEST_F(QuerySocketServerTest, SweepRemovesOnlyDeadInstanceSockets) {
    ASSERT_TRUE(server_->Start()) << server_->ErrorText();
    const std::string dead = dir_.File(QuerySocketServer::InstanceName(4));
    const std::string kept_dead = dir_.File(QuerySocketServer::InstanceName(5));
    const std::string other_socket = dir_.File("some.socket");
    const std::string plain_file = dir_.File(QuerySocketServer::InstanceName(6));
    LeaveDeadSocket(dead);
    LeaveDeadSocket(kept_dead);
    LeaveDeadSocket(other_socket);
    std::ofstream(plain_file) << "x";

    EXPECT_EQ(QuerySocketServer::RemoveStaleSockets(dir_.Path(), kept_dead), std::vector<std::string>{dead});
    for (const std::string& path : {path_, kept_dead, other_socket, plain_file})
        EXPECT_TRUE(std::filesystem::exists(path)) << path;
    EXPECT_FALSE(std::filesystem::exists(dead));
    EXPECT_EQ(QueryClient(path_).Ask(kPrefix + "APP NAME"), Reply("Vendrix 5.07 for Cardnet Voru"));

    EXPECT_TRUE(QuerySocketServer::IsInstanceName("JCBA_CorvaneAppDirectory"));
    for (const char* name : {"_CorvaneAppDirectory", "JCBK_CorvaneAppDirectory", "jcba_CorvaneAppDirectory",
                             "JCBA_CorvaneAppDirectory.tmp", "JCBA"})
        EXPECT_FALSE(QuerySocketServer::IsInstanceName(name)) << name;
}

TEST_F(QuerySocketServerTest, RefusesUnsafeOrMissingDirectories) {
    ::chmod(dir_.Path().c_str(), 0777);
    EXPECT_FALSE(server_->Start());
    EXPECT_EQ(server_->ErrorCode(), EPERM);
    EXPECT_NE(server_->ErrorText().find("writable by everyone"), std::string::npos) << server_->ErrorText();
    struct stat st {};
    EXPECT_NE(::lstat(path_.c_str(), &st), 0);
    ::chmod(dir_.Path().c_str(), 0755);

    path_ = dir_.File("missing/" + QuerySocketServer::InstanceName(1230));
    auto missing = MakeServer();
    EXPECT_FALSE(missing->Start());
    EXPECT_EQ(missing->ErrorCode(), ENOENT);

    path_ = dir_.File(std::string(120, 'n'));
    auto long_path = MakeServer();
    EXPECT_FALSE(long_path->Start());
    EXPECT_EQ(long_path->ErrorCode(), ENAMETOOLONG);
}

// Connects as uid 65534 with the given group in a child process; the child's exit status is
// the errno of the connect (0: connected and answered).
int ConnectAsOtherUser(const std::string& path, gid_t gid) {
    const sockaddr_un address = AddressOf(path);
    const std::string request = kPrefix + "APP NAME" + std::string(1, '\0');
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(65534) != 0) ::_exit(100);
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(errno);
        char reply[64];
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0 ||
            ::recv(fd, reply, sizeof reply, 0) <= 0)
            ::_exit(101);  // connected, then closed without an answer
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(QuerySocketServerTest, FileModeLetsTheGroupInAndKeepsOthersOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    ASSERT_TRUE(server_->Start()) << server_->ErrorText();
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(ConnectAsOtherUser(path_, st.st_gid), 0);
    EXPECT_EQ(ConnectAsOtherUser(path_, 65534), EACCES);

    // A file opened to everyone still lets only the allowed users ask.
    ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
    EXPECT_EQ(ConnectAsOtherUser(path_, 65534), 101);
    EXPECT_EQ(ConnectAsOtherUser(path_, st.st_gid), 0);
    EXPECT_TRUE(log_.Contains("Query socket: client of uid 65534 refused")) << log_.Text();
}

}  // namespace
}  // namespace vendrix
