// `vendrix query` against the real server in launcher mode, and its choice of socket: the query
// socket's life in the server process, every command's reply as a script sees it, and the
// traffic of a sale through the card-host simulator.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <regex>

#include "support/AppTestSupport.h"
#include "client/QuerySocketServer.h"
#include "config/ParameterStore.h"
#include "crypto/CryptoContext.h"
#include "crypto/Secrets.h"
#include "log/ServerLog.h"
#include "platform/FileDescriptor.h"

namespace vendrix {
namespace {

using namespace apptest;

// The server logs this line once its interfaces are up; the tests wait for it, or count it across
// restarts in the same log.
constexpr const char* kUp = "Interfaces initialized successfully.";

// Helper programs come from the directory named by VENDRIX_BIN, or from a relative "bin" when it
// is unset.
std::string Tool(const std::string& name) {
    const char* dir = std::getenv("VENDRIX_BIN");
    return std::string(dir ? dir : "bin") + "/" + name;
}

struct QueryRun {
    int status = -1;
    std::string out;
    std::string err;
};

// `vendrix query ARGS` run in `dir`.
QueryRun Query(const fs::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), "query");
    ServerProcess run(dir, args, "-query");
    QueryRun result;
    result.status = run.Wait(15000);
    result.out = run.Out();
    result.err = run.Err();
    return result;
}

class QueryCommandTest : public ::testing::Test {
protected:
    // Site keys are made once for the suite in a template directory; each test copies them in
    // SetUp rather than making its own.
    static void SetUpTestSuite() {
        templ_ = new ScratchDir();
        std::string error;
        ASSERT_TRUE(MakeSiteKeys(templ_->Path(), error)) << error;
    }
    static void TearDownTestSuite() {
        delete templ_;
        templ_ = nullptr;
    }

    void SetUp() override {
        // The copies are set to mode 0600 as soon as they are made.
        for (const char* name : {"vendrix.secrets", "vendrix.key"}) {
            fs::copy_file(templ_->File(name), dir_.File(name));
            ::chmod(dir_.File(name).c_str(), 0600);
        }
        // The query sockets go in run, since WriteConf points pipe_dir there; its mode 0750 keeps
        // it from being writable by everyone.
        fs::create_directory(dir_.Path() / "locks");
        fs::create_directory(dir_.Path() / "run");
        ::chmod(dir_.File("run").c_str(), 0750);
        port_ = FreePort();
    }

    void WriteConf(const std::string& extra) {
        // Each site config names run as pipe_dir, with the test's own extra lines after it.
        WriteSiteConf(dir_, port_, "pipe_dir = " + dir_.File("run") + "\n" + extra);
    }
    void WriteParams(const std::map<unsigned, std::string>& values) {
        // WriteParams starts from the default record, requires every value to be accepted, and
        // writes the result with a trailing newline at mode 0600.
        ParameterStore store = ParameterStore::Defaults();
        for (auto& [k, v] : values) ASSERT_TRUE(store.SetValue(k, v)) << k << "=" << v;
        WriteFile(dir_.File("vendrix.params"), store.Serialize() + "\n", 0600);
    }
    std::string Log() const { return LogText(dir_.Path()); }
    bool WaitForLog(const std::string& text) const {
        return WaitUntil([&] { return Log().find(text) != std::string::npos; });
    }
    std::string SocketOf(const ServerProcess& server) const {
        // A server's socket is named after its pid, so the path follows from the process alone.
        return dir_.File("run/" + QuerySocketServer::InstanceName(server.Pid()));
    }

    static ScratchDir* templ_;
    ScratchDir dir_;
    int port_ = 0;
};

ScratchDir* QueryCommandTest::templ_ = nullptr;

TEST_F(QueryCommandTest, LauncherServerAnswersEveryCommand) {
    WriteConf("fixed_host_1 = 127.0.0.1:1\n");
    WriteParams({{kMerchantId, "ABC123456789"},
                 {kTerminalId, "TERM01"},
                 {kConnectOnStartup, "Y"},
                 {kPartnerName, "Lane Shop"}});
    {
        // Without launcher mode there is no query socket.
        ServerProcess plain(dir_.Path(), {"/started_as_service"}, "-plain");
        // This start with /started_as_service comes up fully but makes no socket.
        ASSERT_TRUE(WaitForLog(kUp)) << Log();
        EXPECT_FALSE(fs::exists(SocketOf(plain)));
        plain.Signal(SIGTERM);
        ASSERT_EQ(plain.Wait(), 0);
    }

    // A socket left by a killed server is swept away at start.
    const std::string stale = dir_.File("run/" + QuerySocketServer::InstanceName(13));
    {
        FileDescriptor dead(::socket(AF_UNIX, SOCK_SEQPACKET, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path is copied without its terminating NUL; address was zeroed, so the bytes after
        // the path are NUL as long as the path is shorter than sun_path.
        std::memcpy(address.sun_path, stale.data(), stale.size());
        ASSERT_EQ(::bind(dead.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    // Started without /started_as_service, this server opens the query socket.
    ServerProcess server(dir_.Path(), {"/id=Trevant"});
    // The count is 2 because the plain run logged its own line into the same log first.
    ASSERT_TRUE(WaitUntil([&] { return CountOf(Log(), kUp) == 2; })) << Log();
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_NE(Log().find("Query socket: removed the stale socket " + stale), std::string::npos);
    const std::string socket = SocketOf(server);
    struct stat st {};
    ASSERT_EQ(::lstat(socket.c_str(), &st), 0) << Log();
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660u);

    const std::string pid = std::to_string(server.Pid());
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    // Command names are matched case-sensitively: "app name" gets an empty reply and status 1.
    const Case cases[] = {
        {{"APP NAME"}, 0, "Vendrix 5.07 for Cardnet Voru\n", ""},
        {{"--pid", pid, "APP LOG LOCATION"}, 0, fs::canonical(dir_.Path()).string() + "/CORVANE_LOGS\n", ""},
        {{"app name"}, 1, "", "vendrix query: empty reply: the server knows no command \"app name\"\n"},
    };
    for (const Case& c : cases) {
        const QueryRun run = Query(dir_.Path(), c.args);
        EXPECT_EQ(run.status, c.status) << c.args.back() << run.err;
        EXPECT_EQ(run.out, c.out) << c.args.back();
        EXPECT_EQ(run.err, c.err) << c.args.back();
    }
    // The settings form: a fresh uncompressed BMP in the documents directory, mode 0640.
    const QueryRun form = Query(dir_.Path(), {"--socket", socket, "APP SETTINGS FORM"});
    ASSERT_EQ(form.status, 0) << form.err;
    // The reply is the picture's path with a trailing newline, which is dropped here.
    const std::string picture = form.out.substr(0, form.out.size() - 1);
    EXPECT_EQ(fs::path(picture).parent_path(), fs::canonical(dir_.Path()) / "documents");
    // The file name is a version 4 UUID (the third group starts with 4) with a .tmp extension.
    EXPECT_TRUE(std::regex_match(fs::path(picture).filename().string(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}\\.tmp")))
        << picture;
    struct stat picture_st {};
    ASSERT_EQ(::stat(picture.c_str(), &picture_st), 0) << picture;
    EXPECT_EQ(picture_st.st_mode & 07777, 0640u);
    const std::string bmp = ReadFile(picture);
    // A BMP starts with a 14-byte file header and a 40-byte info header; the file size is at
    // offset 2 and the compression at offset 30.
    ASSERT_GT(bmp.size(), 54u);
    EXPECT_EQ(bmp.substr(0, 2), "BM");
    std::uint32_t file_size = 0, compression = 0;
    std::memcpy(&file_size, bmp.data() + 2, 4);
    std::memcpy(&compression, bmp.data() + 30, 4);
    EXPECT_EQ(file_size, bmp.size());
    EXPECT_EQ(compression, 0u);  // BI_RGB: uncompressed

    // The caption is the status line the console shows, once the status refresh has run.
    QueryRun caption;
    // The caption is polled until the status refresh has run; rfind(prefix, 0) == 0 tests that the
    // reply starts with prefix.
    EXPECT_TRUE(WaitUntil([&] {
        caption = Query(dir_.Path(), {"APP CAPTION"});
        return caption.out.rfind("  Vendrix 5.20 Lane Shop  #Requests-> 0    #Sockets-> 0     ", 0) == 0;
    })) << caption.out
        << caption.err;
    EXPECT_NE(Log().find("Query socket: client connected (pid "), std::string::npos);

    server.Signal(SIGTERM);
    ASSERT_EQ(server.Wait(), 0) << server.Err();
    // A SIGTERM stop removes the server's socket.
    EXPECT_FALSE(fs::exists(socket));
}

TEST_F(QueryCommandTest, UnsafeSocketDirectoryIsLoggedAndTheServerComesUp) {
    WriteConf("fixed_host_1 = 127.0.0.1:1\n");
    ::chmod(dir_.File("run").c_str(), 0777);
    WriteParams({{kMerchantId, "ABC123456789"}, {kTerminalId, "TERM01"}, {kConnectOnStartup, "Y"}});
    ServerProcess server(dir_.Path(), {"/started_as_service", "/id=Trevant"});
    ASSERT_TRUE(WaitForLog(kUp)) << Log();
    const std::string log = Log();
    EXPECT_NE(log.find("writable by everyone"), std::string::npos) << log;
    // The socket failure is logged before the up line, so the server still finishes starting.
    EXPECT_LT(log.find("Failed to initialize Pipe Server. Interface return code: 1."), log.find(kUp)) << log;
    EXPECT_FALSE(fs::exists(SocketOf(server)));
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0);
}

// A socket of this process's own, answering as the server does.
std::unique_ptr<QuerySocketServer> FakeServer(const std::string& path, const std::string& name, ServerLog& log) {
    QuerySocketSetup setup;
    setup.path = path;
    setup.log = &log;
    setup.handler = [name](const std::string&) { return name; };
    auto server = std::make_unique<QuerySocketServer>(setup);
    return server->Start() ? std::move(server) : nullptr;
}

TEST_F(QueryCommandTest, FindsTheOnlyLiveSocketOrSaysWhy) {
    WriteConf("");
    const std::string run = dir_.File("run");
    struct BadUse {
        std::vector<std::string> args;
        std::string err;
    };
    // Each misuse of the arguments exits with status 2 and names its reason.
    const BadUse bad[] = {
        {{}, "no COMMAND"},
        {{"--pid"}, "--pid needs a value"},
        {{"--pid", "12x", "APP NAME"}, "--pid needs a process id"},
        {{"--pid", "1", "--socket", "/x", "APP NAME"}, "--pid and --socket exclude each other"},
        {{"APP NAME", "APP VIEW"}, "one COMMAND only"},
    };
    for (const BadUse& b : bad) {
        const QueryRun r = Query(dir_.Path(), b.args);
        EXPECT_EQ(r.status, 2) << b.err;
        EXPECT_NE(r.err.find(b.err), std::string::npos) << r.err;
    }

    // With no socket in run, the query fails with status 1.
    QueryRun r = Query(dir_.Path(), {"APP NAME"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vendrix query: no server answers on a query socket in " + run +
                         " (is one running in launcher mode?)\n");

    {
        // A dead server's socket file does not count.
        FileDescriptor dead(::socket(AF_UNIX, SOCK_SEQPACKET, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The socket file of pid 13 has no listener and must not count as a server.
        const std::string stale = run + "/" + QuerySocketServer::InstanceName(13);
        std::memcpy(address.sun_path, stale.data(), stale.size());
        ASSERT_EQ(::bind(dead.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    ServerLog log(dir_.File("fake-logs"));
    // Two live sockets, for pids 11 and 12, make the choice ambiguous.
    auto first = FakeServer(run + "/" + QuerySocketServer::InstanceName(11), "first", log);
    auto second = FakeServer(run + "/" + QuerySocketServer::InstanceName(12), "second", log);
    ASSERT_TRUE(first && second);
    r = Query(dir_.Path(), {"APP NAME"});
    EXPECT_EQ(r.status, 1);
    // The refusal lists both live sockets and leaves out the dead one of pid 13.
    EXPECT_NE(r.err.find("several servers answer in " + run + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("AA_CorvaneAppDirectory"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("BA_CorvaneAppDirectory"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("choose one with --pid or --socket"), std::string::npos) << r.err;

    // --pid 12 picks the socket named InstanceName(12), the one answering "second".
    EXPECT_EQ(Query(dir_.Path(), {"--pid", "12", "APP NAME"}).out, "second\n");
    // With first destroyed, only second answers, so a query without --pid or --socket picks it.
    first.reset();
    r = Query(dir_.Path(), {"APP NAME"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "second\n");
}

// A sale through the card-host simulator shows in APP VIEW, one line per traffic line, newest
// first, each with its time stamp.
TEST_F(QueryCommandTest, ViewShowsTheSandboxTraffic) {
    ServerProcess make_ca(dir_.Path(), {"--make-test-ca", dir_.File("ca")}, "make-ca",
                          Tool("vendrix-hostsim"));
    ASSERT_EQ(make_ca.Wait(10000), 0) << make_ca.Err();
    // With --port 0 the simulator takes whatever port it is given and prints it; the port is read
    // from its "listening on ... port N" line.
    ServerProcess host(
        dir_.Path(),
        {"--port", "0", "--cert", dir_.File("ca/server.pem"), "--key", dir_.File("ca/server.key")}, "hostsim",
        Tool("vendrix-hostsim"));
    std::smatch m;
    const std::regex listening("listening on .* port ([0-9]+)");
    std::string host_out;
    ASSERT_TRUE(WaitUntil(
        [&] {
            host_out = host.Out();
            return std::regex_search(host_out, m, listening);
        },
        10000))
        << host_out << host.Err();
    const std::string host_at = "127.0.0.1:" + m[1].str();

    // The server checks the simulator's certificate against this CA, since certificate checking is
    // set to Y below.
    WriteConf("ca_file = " + dir_.File("ca/ca.pem") + "\n");
    WriteParams({{kMerchantId, "SANDBOX00001"},
                 {kTerminalId, "LANE01"},
                 {kDatawireId, "SANDBOXDID01"},
                 {kPrimaryUrl, host_at},
                 {kSecondaryUrl, host_at},
                 {kVerifySslCertificate, "Y"}});
    ServerProcess server(dir_.Path(), {"/started_as_service", "/id=Trevant"});
    ASSERT_TRUE(WaitUntil([&] { return Log().find(kUp) != std::string::npos; }, 10000)) << Log();

    ServerProcess lane(dir_.Path(),
                       {"--secrets", dir_.File("vendrix.secrets"), "--port", std::to_string(port_), "--brief",
                        "--lanes", "1", "--count", "1", "sale", "--merchant", "SANDBOX00001", "--acct",
                        "4111111111111111", "--exp", "1230", "--amount", "1.00"},
                       "lane", Tool("vendrix-lane"));
    ASSERT_EQ(lane.Wait(15000), 0) << lane.Out() << lane.Err();

    QueryRun view;
    // APP VIEW is polled until the sale's auth response has reached the traffic list.
    ASSERT_TRUE(WaitUntil([&] {
        view = Query(dir_.Path(), {"APP VIEW"});
        return view.out.rfind("Auth Response Received (IP) from FDMS.\n") != std::string::npos;
    })) << view.out
        << view.err;
    std::vector<std::string> lines;
    std::istringstream in(view.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Every line must carry a stamp; the text after the stamp is kept for the order checks.
    const std::regex stamped("\\[[0-9]{2}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\] (.*)");
    std::vector<std::string> texts;
    for (const std::string& line : lines) {
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(line, parts, stamped)) << line;
        texts.push_back(parts[1]);
    }
    // at gives a text's index in the list, or texts.size() when the text is missing.
    const auto at = [&](const std::string& text) {
        return std::find(texts.begin(), texts.end(), text) - texts.begin();
    };
    const auto count = static_cast<long>(texts.size());
    // Newest first: the response is at 0 and its request at 1, while the earlier service discovery
    // line is present and further down.
    EXPECT_EQ(at("Auth Response Received (IP) from FDMS."), 0) << view.out;
    EXPECT_EQ(at("Sending Auth Request (IP) to FDMS."), 1) << view.out;
    EXPECT_LT(at("Sending Service Discovery Request to FDMS."), count) << view.out;
    EXPECT_GT(at("Sending Service Discovery Request to FDMS."), 1) << view.out;

    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0);
}

}  // namespace
}  // namespace vendrix
