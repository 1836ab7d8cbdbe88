// The server binary in its data directory: process start, the single-instance guard, the
// interface start-up and shutdown sequences as they show in the log, and the control signals.
#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "support/AppTestSupport.h"
#include "config/ParameterStore.h"
#include "crypto/CryptoContext.h"
#include "crypto/Secrets.h"

namespace vendrix {
namespace {

using namespace apptest;

// kStopped closes the shutdown sequence in the log and kUp closes a successful interface start;
// tests compare where and how often they occur, so after a SIGHUP the first kStopped must come
// before the last kUp.
constexpr const char* kStopped = "Interfaces Stopped.";
constexpr const char* kUp = "Interfaces initialized successfully.";

// A data directory with secrets, a key container, vendrix.conf (own lock directory, free port)
// and optionally a parameter record. The secrets and key are made once for the whole suite:
// making a key pair takes longer than a test should.
class ServerProcessTest : public ::testing::Test {
protected:
    // Makes the secrets and key pair once, in a scratch directory shared by the suite; if
    // MakeSiteKeys fails, setup stops with its error text. Each test then copies these files
    // instead of making its own.
    static void SetUpTestSuite() {
        templ_ = new ScratchDir();
        std::string error;
        ASSERT_TRUE(MakeSiteKeys(templ_->Path(), error)) << error;
    }
    // Runs after the last test of the suite; templ_ goes back to null once its directory is
    // deleted.
    static void TearDownTestSuite() {
        delete templ_;
        templ_ = nullptr;
    }

    // Each test gets fresh copies of the suite's secrets and key with owner-only mode 0600,
    // because the server refuses a key file that group or others can read or write. Its own locks
    // directory and a port from FreePort keep the single-instance guard and the listener apart
    // from other runs. WriteConf("") writes no parameter record, which is the state
    // WithoutSavedParametersNothingStarts needs.
    void SetUp() override {
        for (const char* name : {"vendrix.secrets", "vendrix.key"}) {
            fs::copy_file(templ_->File(name), dir_.File(name));
            ::chmod(dir_.File(name).c_str(), 0600);
        }
        fs::create_directory(dir_.Path() / "locks");
        port_ = FreePort();
        WriteConf("");
    }

    // Rewrites the whole config each time: one fixed host, then the caller's extra lines. A test
    // that changes port_ must call it again afterwards, as
    // TakenPortLeavesTheWorkersUpWithoutListener does.
    void WriteConf(const std::string& extra) {
        WriteSiteConf(dir_, port_, "fixed_host_1 = 127.0.0.1:1\n" + extra);
    }

    // A record that differs from the defaults; parameter 10 "Y" takes the fixed hosts instead of a
    // service discovery, so the dispatcher starts without a host.
    void WriteParams(std::map<unsigned, std::string> values = {}) {
        // Values go on in three layers: the defaults, then the base set below, then the caller's
        // map. A caller can therefore replace one base value, e.g. {{kPartnerName, "Corner
        // Store"}} keeps the merchant and terminal ids and drops "Lane Shop".
        ParameterStore store = ParameterStore::Defaults();
        std::map<unsigned, std::string> all{{kMerchantId, "ABC123456789"}, {kTerminalId, "TERM01"},
                                            {kConnectOnStartup, "Y"}, {kPartnerName, "Lane Shop"}};
        for (auto& [k, v] : values) all[k] = v;
        // SetValue must accept every pair. Otherwise the test stops and reports the rejected key
        // and value.
        for (auto& [k, v] : all) ASSERT_TRUE(store.SetValue(k, v)) << k << "=" << v;
        WriteFile(dir_.File("vendrix.params"), store.Serialize() + "\n", 0600);
    }

    // Reads the log again on each call, so WaitForLog sees lines as the server writes them. The
    // count lets a test wait for a later occurrence of the same line, such as the second start
    // after a restart.
    std::string Log() const { return LogText(dir_.Path()); }
    bool WaitForLog(const std::string& text, int count = 1) const {
        return WaitUntil([&] { return CountOf(Log(), text) >= count; });
    }

    // SIGTERM ends the server with status 0 after the shutdown sequence.
    void StopWithSigterm(ServerProcess& server) {
        // Passes only if the exit status is 0 and the log holds both the stopped line and the
        // shutdown line; stderr is shown on failure.
        server.Signal(SIGTERM);
        EXPECT_EQ(server.Wait(), 0) << server.Err();
        const std::string log = Log();
        EXPECT_NE(log.find(kStopped), std::string::npos) << log;
        EXPECT_NE(log.find("Server Shutdown . . ."), std::string::npos);
    }

    static ScratchDir* templ_;
    ScratchDir dir_;
    int port_ = 0;
};

ScratchDir* ServerProcessTest::templ_ = nullptr;

// Without a parameter record the server logs its start-up line and then the "not set" notice, and
// starts no listener. It stays running and waits for parameters.
TEST_F(ServerProcessTest, WithoutSavedParametersNothingStarts) {
    ServerProcess server(dir_.Path(), {});
    ASSERT_TRUE(WaitForLog("Configuration not Set! - Use Setup | Merchant Parameters")) << Log() << server.Err();
    const std::string log = Log();
    EXPECT_NE(log.find("Server Startup Vendrix 5.20CT 5.20 ("), std::string::npos) << log;
    // The banner must come before the notice, and "Starting the Server" must never appear.
    EXPECT_LT(log.find("Server Startup"), log.find("Configuration not Set!"));
    EXPECT_EQ(log.find("Starting the Server"), std::string::npos);
    EXPECT_FALSE(CanConnect(port_));
    EXPECT_TRUE(server.Running());  // it waits for new parameters
    EXPECT_NE(server.Out().find("FDMS North (CardNet): Configuration not Set!"), std::string::npos) << server.Out();
    StopWithSigterm(server);
}

TEST_F(ServerProcessTest, UnreadableParameterFileIsReported) {
    // A directory at the record's path makes the record exist but fail to read as a file. The
    // server reports that with a message of its own.
    fs::create_directory(dir_.Path() / "vendrix.params");  // exists, but cannot be read as a file
    ServerProcess server(dir_.Path(), {});
    ASSERT_TRUE(WaitForLog("Problem reading Configuration File - Use Setup | Merchant Parameters")) << Log();
    EXPECT_FALSE(CanConnect(port_));
    StopWithSigterm(server);
}

TEST_F(ServerProcessTest, CriticalStopRecordKeepsTheInterfacesDown) {
    WriteParams();
    const std::string reason = "Blanket batch close failed\r\ndisk I/O error";
    // The critical-stop record is one length byte followed by the text. That byte holds
    // reason.size(), which is 42 here, so the reason must stay shorter than 256 characters. The
    // wait below expects the reason's "\r\n" to show in the log as "\n".
    WriteFile(dir_.File("CriticalInfo.Dat"), std::string(1, static_cast<char>(reason.size())) + reason);
    ServerProcess server(dir_.Path(), {});
    ASSERT_TRUE(WaitForLog("Blanket batch close failed\ndisk I/O error")) << Log();
    EXPECT_EQ(Log().find("Starting the Server"), std::string::npos);
    EXPECT_FALSE(CanConnect(port_));
    StopWithSigterm(server);
    // The server leaves the record in place when it stops.
    EXPECT_TRUE(fs::exists(dir_.File("CriticalInfo.Dat")));  // only an operator removes it
}

TEST_F(ServerProcessTest, TakenPortLeavesTheWorkersUpWithoutListener) {
    // PortHolder keeps the port bound, so the server's listener cannot take it. port_ changes
    // first and the config is rewritten after, so the server is given the taken port.
    PortHolder taken;
    port_ = taken.Port();
    WriteConf("");
    WriteParams();
    ServerProcess server(dir_.Path(), {});
    // The listener failure is logged with its return code. Neither kUp nor the listener's success
    // line may follow it.
    ASSERT_TRUE(WaitForLog("Failed to initialize TCP/IP Server interface return code: 3.")) << Log();
    const std::string log = Log();
    EXPECT_EQ(log.find(kUp), std::string::npos);
    EXPECT_EQ(log.find("TCP/IP Server initialized successfully."), std::string::npos);
    EXPECT_NE(server.Out().find("FDMS North (CardNet): Failed to start TCP/IP Server!"), std::string::npos);
    // The failure line goes to standard output and not to the log. The status line still shows the
    // server as offline.
    EXPECT_EQ(log.find("Failed to start TCP/IP Server!"), std::string::npos);  // shown, not logged
    EXPECT_NE(server.Out().find("Vendrix 5.20 Lane Shop OFFLINE       OFFLINE"), std::string::npos) << server.Out();
    StopWithSigterm(server);
}

TEST_F(ServerProcessTest, StartsServesStatusAndRestartsOnHangup) {
    WriteParams();
    ServerProcess server(dir_.Path(), {});
    ASSERT_TRUE(WaitForLog(kUp)) << Log() << server.Out();
    EXPECT_TRUE(CanConnect(port_));
    const std::string log = Log();
    // The listener's success line must come before kUp.
    EXPECT_LT(log.find("TCP/IP Server initialized successfully."), log.find(kUp));
    // The status line shows up some time after kUp, so it is polled for rather than checked once.
    EXPECT_TRUE(WaitUntil([&] { return server.Out().find("#Requests-> 0    #Sockets-> ") != std::string::npos; }))
        << server.Out();
    EXPECT_NE(server.Out().find("  Vendrix 5.20 Lane Shop  #Requests-> 0"), std::string::npos) << server.Out();
    EXPECT_NE(server.Out().find("Vendrix 5.20 Lane Shop OFFLINE       OFFLINE"), std::string::npos);

    // New parameters take effect on SIGHUP: the interfaces go down and come up again.
    WriteParams({{kPartnerName, "Corner Store"}});
    server.Signal(SIGHUP);
    ASSERT_TRUE(WaitForLog(kUp, 2)) << Log();
    const std::string after = Log();
    // find gives the first stop and rfind the second start. This checks the stop came before the
    // restart.
    EXPECT_LT(after.find(kStopped), after.rfind(kUp));
    // The parameter dump logged on the restart shows the new partner name.
    EXPECT_NE(after.find("PARTNER NAME.AN2.1.40.Corner Store"), std::string::npos);
    EXPECT_TRUE(CanConnect(port_));
    StopWithSigterm(server);
    // Once the server has stopped, nothing accepts connections on its port.
    EXPECT_FALSE(CanConnect(port_));
}

TEST_F(ServerProcessTest, ServiceStopsItsInterfacesWhenDiscoveryFails) {
    // Setting kConnectOnStartup to "N" makes the server use service discovery instead of the fixed
    // hosts. Both discovery URLs point at the same address as the fixed host.
    WriteParams({{kConnectOnStartup, "N"}, {kPrimaryUrl, "127.0.0.1:1"}, {kSecondaryUrl, "127.0.0.1:1"}});
    // "/started_as_service" is the service mode: it writes nothing to standard output, and it does
    // not wait at the retry prompt but stops the interfaces itself.
    ServerProcess server(dir_.Path(), {"/started_as_service"});
    ASSERT_TRUE(WaitForLog("   Retry?")) << Log();
    ASSERT_TRUE(WaitForLog(kStopped)) << Log();
    EXPECT_EQ(Log().find("Initializing Client TCP/IP"), std::string::npos);
    EXPECT_EQ(Log().find(kUp), std::string::npos);
    EXPECT_FALSE(CanConnect(port_));
    EXPECT_EQ(server.Out(), "");  // a service shows nothing
    StopWithSigterm(server);
}

TEST_F(ServerProcessTest, DialLinkStartsOnTheModemOrStopsTheStart) {
    // Nothing answers at the modem's network serial port.
    WriteConf("modem_device = rfc2217://127.0.0.1:1\n");
    // COM port 3 is the number the expected failure message names.
    WriteParams({{kTransportMethod, "1"}, {kModemComPort, "3"}});
    {
        // In normal mode, failing to open the modem port stops the start: the interfaces go down
        // and no listener stays up.
        ServerProcess server(dir_.Path(), {});
        ASSERT_TRUE(WaitForLog("Could not Open Com Port 3.")) << Log();
        ASSERT_TRUE(WaitForLog(kStopped)) << Log();
        EXPECT_FALSE(CanConnect(port_));
        StopWithSigterm(server);
    }
    {
        // In launcher mode the failure is only logged and the rest comes up; a sale that the
        // IP path cannot send fails at once instead of waiting for a dial link that is not there.
        ServerProcess launched(dir_.Path(), {"/id=Trevant"}, "2");
        ASSERT_TRUE(WaitForLog(kUp)) << Log();
        EXPECT_TRUE(CanConnect(port_));
        // VENDRIX_BIN names the directory of the helper binaries and falls back to "bin".
        const char* bin = std::getenv("VENDRIX_BIN");
        ServerProcess lane(dir_.Path(),
                           {"--secrets", dir_.File("vendrix.secrets"), "--port", std::to_string(port_), "--brief",
                            "--timeout", "60", "sale", "--merchant", "ABC123456789", "--track2",
                            "4000056655665556=29121011234567", "--amount", "1.00"},
                           "lane", std::string(bin ? bin : "bin") + "/vendrix-lane");
        // The lane has a timeout of 60, but it must end before Wait(5000) gives up. That is what
        // shows the sale failed at once and did not wait on a dial link.
        ASSERT_NE(lane.Wait(5000), ServerProcess::kRunning) << Log();
        // The lane output carries code 4003 together with the modem failure text.
        EXPECT_NE(lane.Out().find("4003"), std::string::npos) << lane.Out();
        EXPECT_NE(lane.Out().find("Could not Open Com Port 3."), std::string::npos) << lane.Out();
        StopWithSigterm(launched);
    }

    // The simulator's modem: dial only starts, without any service discovery.
    const int modem_port = FreePort();
    const char* dir = std::getenv("VENDRIX_BIN");
    ServerProcess modem(dir_.Path(), {"--modem", std::to_string(modem_port)}, "modem",
                        std::string(dir ? dir : "bin") + "/vendrix-hostsim");
    // The simulator prints "modem on" when it is ready, and only then is the config pointed at its
    // port.
    ASSERT_TRUE(WaitUntil([&] { return modem.Out().find("modem on") != std::string::npos; })) << modem.Err();
    WriteConf("modem_device = rfc2217://127.0.0.1:" + std::to_string(modem_port) + "\n");
    // Transport "2" with connect-on-startup "N" starts only the dial link, without service
    // discovery.
    WriteParams({{kTransportMethod, "2"}, {kConnectOnStartup, "N"}});
    ServerProcess server(dir_.Path(), {"/started_as_service"}, "3");
    // The log in dir_ already holds one kUp from the launcher run above, so a count of 2 waits for
    // this server's own start.
    ASSERT_TRUE(WaitForLog(kUp, 2)) << Log();
    EXPECT_TRUE(CanConnect(port_));
    StopWithSigterm(server);
    // The simulator must also exit with status 0 on SIGTERM.
    modem.Signal(SIGTERM);
    EXPECT_EQ(modem.Wait(), 0);
}

TEST_F(ServerProcessTest, AModemStreamingWithoutLineEndsCannotHoldTheShutdown) {
    const char* bin = std::getenv("VENDRIX_BIN");
    const std::string tools = bin ? bin : "bin";
    // After the init command the modem sends bytes without end and never a line end.
    const int modem_port = FreePort();
    // The rule makes the simulated modem answer the init command with an endless stream that has
    // no line end.
    ServerProcess modem(dir_.Path(), {"--modem", std::to_string(modem_port), "--rule", "request=init line=stream"},
                        "modem", tools + "/vendrix-hostsim");
    ASSERT_TRUE(WaitUntil([&] { return modem.Out().find("modem on") != std::string::npos; })) << modem.Err();
    WriteConf("modem_device = rfc2217://127.0.0.1:" + std::to_string(modem_port) + "\n");
    WriteParams({{kTransportMethod, "2"}, {kConnectOnStartup, "N"}});
    ServerProcess server(dir_.Path(), {"/started_as_service"});
    ASSERT_TRUE(WaitForLog(kUp)) << Log();

    ServerProcess lane(dir_.Path(),
                       {"--secrets", dir_.File("vendrix.secrets"), "--port", std::to_string(port_), "--brief",
                        "--timeout", "60", "sale", "--merchant", "ABC123456789", "--track2",
                        "4000056655665556=29121011234567", "--amount", "1.00"},
                       "lane", tools + "/vendrix-lane");
    // Enough for the sale to reach the dial link and the link to be reading the stream.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Wait(0) only polls. A lane still running shows the sale is held in the dial link.
    EXPECT_EQ(lane.Wait(0), ServerProcess::kRunning) << lane.Out();
    // Shutdown must finish within five seconds even while the link is reading the stream.
    const auto start = std::chrono::steady_clock::now();
    StopWithSigterm(server);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    modem.Signal(SIGTERM);
    EXPECT_EQ(modem.Wait(), 0);
}

TEST_F(ServerProcessTest, LauncherModeKeepsTheStatusFile) {
    // The status file lies in a subdirectory the test never creates, so the server must create the
    // directory itself.
    WriteConf("launcher_status_file = " + dir_.File("status/vendrix.status") + "\n");
    WriteParams();
    ServerProcess server(dir_.Path(), {"/started_as_service", "/id=Trevant"});
    ASSERT_TRUE(WaitForLog(kUp)) << Log();
    // The file may appear after kUp, so its existence is polled for.
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir_.File("status/vendrix.status")); }));
    const std::string status = ReadFile(dir_.File("status/vendrix.status"));
    // rfind(..., 0) == 0 is a prefix match; the date after "DateUpdated = " is not compared.
    EXPECT_EQ(status.rfind("OpenItemsInBatch = 0\nCurrentVendrix = vendrix_5.07.20-0001\nDateUpdated = ", 0), 0u)
        << status;
    struct stat st {};
    ASSERT_EQ(::stat(dir_.File("status/vendrix.status").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    StopWithSigterm(server);
}

// The "Max core file size" soft and hard limits of a running process, as /proc shows them.
std::string CoreLimits(pid_t pid) {
    // Reads /proc/<pid>/limits and finds the line that starts with the 18-character label. The
    // first two words after the label are the soft and hard values; the unit column is not read.
    // If no such line exists, the result is "?".
    std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/limits"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Max core file size", 0) != 0) continue;
        std::istringstream words(line.substr(18));
        std::string soft, hard;
        words >> soft >> hard;
        return soft + " " + hard;
    }
    return "?";
}

// The test raises its own core limit to unlimited first. That way a "0 0" in the child can only
// come from the server lowering it.
TEST_F(ServerProcessTest, CoreDumpsAreOffUnlessTheConfigurationAllowsThem) {
    WriteParams();
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &before), 0);
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &unlimited), 0);  // the server inherits it
    const struct {
        const char* conf;
        const char* limits;
    } cases[] = {
        {"", "0 0"},
        {"allow_core_dumps = yes\n", "unlimited unlimited"},
    };
    // Each case starts a server with its own config. Its limits are read only after kUp, so
    // start-up has finished changing them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conf);
        WriteConf(c.conf);
        ServerProcess server(dir_.Path(), {"/started_as_service"});
        ASSERT_TRUE(WaitForLog(kUp)) << Log() << server.Err();
        const std::string limits = CoreLimits(server.Pid());
        if (std::string(c.limits) == "0 0") {
            EXPECT_EQ(limits, "0 0");
        } else {
            // Allowed: the server leaves the hard limit alone (a sanitizer runtime may still
            // lower its own soft limit).
            EXPECT_EQ(limits.substr(limits.find(' ') + 1), "unlimited") << limits;
        }
        StopWithSigterm(server);
        fs::remove_all(dir_.Path() / "CORVANE_LOGS");
    }
    ::setrlimit(RLIMIT_CORE, &before);
}

// The "Max open files" soft and hard limits of a running process.
std::string OpenFileLimits(pid_t pid) {
    // The same lookup as CoreLimits, with the 14-character "Max open files" label.
    std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/limits"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Max open files", 0) != 0) continue;
        std::istringstream words(line.substr(14));
        std::string soft, hard;
        words >> soft >> hard;
        return soft + " " + hard;
    }
    return "?";
}

TEST_F(ServerProcessTest, OpenFileLimitIsRaisedToTheHardLimit) {
    WriteParams();
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    // A hard limit of 256 or less leaves no room to show a raise, so the test is skipped.
    if (before.rlim_max <= 256) GTEST_SKIP() << "hard limit " << before.rlim_max;
    const rlimit low{256, before.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);  // the server inherits it
    ServerProcess server(dir_.Path(), {"/started_as_service"});
    ::setrlimit(RLIMIT_NOFILE, &before);
    ASSERT_TRUE(WaitForLog(kUp)) << Log() << server.Err();
    const std::string hard = std::to_string(before.rlim_max);
    EXPECT_EQ(OpenFileLimits(server.Pid()), hard + " " + hard);
    StopWithSigterm(server);
}

TEST_F(ServerProcessTest, KeyFileOpenToGroupOrOthersStopsTheStart) {
    WriteParams();
    // Each mode adds one forbidden bit: group read, others read, group write. Each start must exit
    // with status 4 before any startup line reaches the log.
    for (const mode_t mode : {0640, 0604, 0620}) {
        SCOPED_TRACE(mode);
        ::chmod(dir_.File("vendrix.key").c_str(), mode);
        ServerProcess server(dir_.Path(), {"/started_as_service"});
        EXPECT_EQ(server.Wait(), 4);
        char text[8];
        // %04o prints the mode as four octal digits, so 0640 gives "0640" as in the server's
        // message.
        std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
        const std::string message = std::string("vendrix.key has mode ") + text +
                                    "; it must not be readable or writable by group or others (chmod 600 it)";
        EXPECT_NE(server.Err().find(message), std::string::npos) << server.Err();
        EXPECT_EQ(Log().find("Server Startup"), std::string::npos);
    }
}

// The version line needs nothing of the data directory and starts nothing, even beside a
// running server.
TEST_F(ServerProcessTest, VersionIsOneLineAndStartsNothing) {
    WriteParams();
    ServerProcess server(dir_.Path(), {"/started_as_service"});
    ASSERT_TRUE(WaitForLog(kUp)) << Log();
    ServerProcess version(dir_.Path(), {"--version"}, "version");
    EXPECT_EQ(version.Wait(), 0) << version.Err();
    EXPECT_EQ(version.Out(), "vendrix 5.07.20-0001\n");
    EXPECT_EQ(version.Err(), "");
    EXPECT_EQ(CountOf(Log(), "Server Startup"), 1);
    StopWithSigterm(server);
}

TEST_F(ServerProcessTest, MissingSecretsRefuseTheStart) {
    fs::remove(dir_.File("vendrix.secrets"));
    ServerProcess server(dir_.Path(), {"/started_as_service"});
    // Missing secrets give exit status 3. The file is named in both stderr and the log, and the
    // start-up banner is never written.
    EXPECT_EQ(server.Wait(), 3);
    EXPECT_NE(server.Err().find("vendrix.secrets"), std::string::npos) << server.Err();
    EXPECT_NE(Log().find("vendrix.secrets"), std::string::npos);
    EXPECT_EQ(Log().find("Server Startup"), std::string::npos);
}

// Only one server per machine (here: per lock directory), whatever the mix of modes.
TEST_F(ServerProcessTest, SecondInstanceIsRefused) {
    struct Case {
        bool first_service;
        bool second_service;
        std::string refusal;  // what the second one shows; a service says it for the journal
    };
    // These are the texts a second instance started outside service mode writes to stderr. The
    // longer one is used when the running instance is a service.
    const std::string shorter = "Only one instance of KLT Cardnet TCPIP may be run at a time!\n";
    const std::string longer =
        "Only one instance of KLT Cardnet TCPIP may be run at a time! The other instance is running as a Service.\n";
    // A second instance in service mode writes one line naming the lock directory; the "<3>"
    // prefix is the journal's error priority.
    const Case cases[] = {
        {false, false, shorter},
        {true, false, longer},
        {true, true, "<3>vendrix: another vendrix server runs (instance lock in " + dir_.File("locks") + ")\n"},
        {false, true, "<3>vendrix: another vendrix server runs (instance lock in " + dir_.File("locks") + ")\n"},
    };
    WriteParams();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first_service) + "/" + std::to_string(c.second_service));
        std::vector<std::string> first_args;
        if (c.first_service) first_args.push_back("/started_as_service");
        ServerProcess first(dir_.Path(), first_args);
        // The first instance must finish starting, and so hold the lock, before the second is
        // launched.
        ASSERT_TRUE(WaitForLog(kUp, 1)) << Log();
        std::vector<std::string> second_args;
        if (c.second_service) second_args.push_back("/started_as_service");
        ServerProcess second(dir_.Path(), second_args, "2");
        // The refused instance exits with status 6 and writes nothing to standard output.
        EXPECT_EQ(second.Wait(), 6);
        EXPECT_EQ(second.Err(), c.refusal);
        EXPECT_EQ(second.Out(), "");
        // The first instance must stop, with status 0, before the next case starts another.
        first.Signal(SIGTERM);
        EXPECT_EQ(first.Wait(), 0);
        fs::remove_all(dir_.Path() / "CORVANE_LOGS");
    }
}

}  // namespace
}  // namespace vendrix
