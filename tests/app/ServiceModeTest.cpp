// The server as a system service: what it tells the service manager over its notification
// socket (a datagram socket of the test stands in for the manager's), how it retries a start-up
// that may pass, and how it ends, with which status and which line, when a person must act.
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <set>
#include <memory>

#include <gtest/gtest.h>

#include "app/InstanceGuard.h"
#include "config/ParameterStore.h"
#include "support/AppTestSupport.h"

namespace vendrix {
namespace {

using namespace apptest;

constexpr const char* kUp = "Interfaces initialized successfully.";

std::string Tool(const std::string& name) {
    const char* dir = std::getenv("VENDRIX_BIN");
    return std::string(dir ? dir : "bin") + "/" + name;
}

// The service manager's end of the notification socket. While it exists, servers started by the
// test find it in NOTIFY_SOCKET.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    }
    ~NotifySocket() {
        ::unsetenv("NOTIFY_SOCKET");
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    bool Bound() const { return bound_; }

    // Reads messages until one contains `what` (true) or `ms` pass; every message read is kept.
    bool WaitFor(const std::string& what, int ms = 15000) {
        return WaitUntil([&] {
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n <= 0) break;
                messages_.emplace_back(buffer, static_cast<std::size_t>(n));
            }
            for (const std::string& m : messages_) {
                if (m.find(what) != std::string::npos) return true;
            }
            return false;
        }, ms);
    }
    std::string All() const {
        std::string all;
        for (const std::string& m : messages_) all += "[" + m + "]\n";
        return all;
    }

private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
    std::vector<std::string> messages_;
};

// The lines of `text` that begin with `prefix`.
int LinesStartingWith(const std::string& text, const std::string& prefix) {
    int n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0) ++n;
    }
    return n;
}

// A data directory whose merchant parameters send the service discovery to a port where the
// card host simulator can be started later.
class ServiceModeTest : public ::testing::Test {
public:  // the cases of a table arrange the directory through the fixture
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
        for (const char* name : {"vendrix.secrets", "vendrix.key"}) {
            fs::copy_file(templ_->File(name), dir_.File(name));
            ::chmod(dir_.File(name).c_str(), 0600);
        }
        port_ = FreePort();
        host_port_ = FreePort();
        WriteSiteConf(dir_, port_, "fixed_host_1 = 127.0.0.1:1\n");
    }

    // Parameter 10 "Y": the fixed hosts, no discovery, so the dispatcher starts without a host.
    void WriteParams(std::map<unsigned, std::string> values = {}) {
        ParameterStore store = ParameterStore::Defaults();
        std::map<unsigned, std::string> all{{kMerchantId, "ABC123456789"}, {kTerminalId, "TERM01"},
                                            {kConnectOnStartup, "Y"}};
        for (auto& [k, v] : values) all[k] = v;
        for (auto& [k, v] : all) ASSERT_TRUE(store.SetValue(k, v)) << k << "=" << v;
        WriteFile(dir_.File("vendrix.params"), store.Serialize() + "\n", 0600);
    }

    std::string Log() const { return LogText(dir_.Path()); }

    static ScratchDir* templ_;
    ScratchDir dir_;
    int port_ = 0;
    int host_port_ = 0;
};

ScratchDir* ServiceModeTest::templ_ = nullptr;

TEST_F(ServiceModeTest, ReadyOnlyOnceLanesCanConnectAndStoppingAtTheEnd) {
    WriteParams();
    NotifySocket manager(dir_.File("notify"));
    ASSERT_TRUE(manager.Bound());
    ::setenv("WATCHDOG_USEC", "400000", 1);  // a watchdog of 0.4 s
    ServerProcess server(dir_.Path(), {"/started_as_service"});
    ::unsetenv("WATCHDOG_USEC");
    ASSERT_TRUE(manager.WaitFor("READY=1")) << manager.All() << server.Err();
    EXPECT_TRUE(CanConnect(port_));  // the listener was up before the manager heard of it
    EXPECT_TRUE(WaitUntil([&] { return Log().find(kUp) != std::string::npos; })) << Log();
    EXPECT_TRUE(manager.WaitFor("STATUS=serving 0 lanes, batch 001 open: 0 items")) << manager.All();
    // The control loop keeps pinging while it is idle.
    EXPECT_TRUE(WaitUntil([&] {
        manager.WaitFor("", 0);
        return CountOf(manager.All(), "[WATCHDOG=1]") >= 10;
    }, 3000)) << manager.All();
    EXPECT_NE(server.Err().find("<5>vendrix: interfaces up; lanes connect on port " + std::to_string(port_)),
              std::string::npos)
        << server.Err();

    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0) << server.Err();
    EXPECT_TRUE(manager.WaitFor("STOPPING=1", 1000)) << manager.All();
}

// The host is away when the service starts: it says so, tries again after its pause, and becomes
// ready once the host is there, without anybody signalling it.
TEST_F(ServiceModeTest, StartWithTheHostAwayRetriesUntilItAppears) {
    ServerProcess make_ca(dir_.Path(), {"--make-test-ca", dir_.File("ca")}, "make-ca", Tool("vendrix-hostsim"));
    ASSERT_EQ(make_ca.Wait(10000), 0) << make_ca.Err();
    WriteSiteConf(dir_, port_, "ca_file = " + dir_.File("ca/ca.pem") + "\nstart_retry_seconds = 1\n");
    const std::string host_at = "127.0.0.1:" + std::to_string(host_port_);
    WriteParams({{kConnectOnStartup, "N"},
                 {kDatawireId, "SANDBOXDID01"},
                 {kPrimaryUrl, host_at},
                 {kSecondaryUrl, host_at},
                 {kVerifySslCertificate, "Y"}});

    NotifySocket manager(dir_.File("notify"));
    ServerProcess server(dir_.Path(), {"/started_as_service"});
    ASSERT_TRUE(manager.WaitFor("STATUS=host unreachable: ")) << manager.All() << server.Err();
    EXPECT_TRUE(manager.WaitFor("; retrying in 2 s")) << manager.All();  // the pause doubles
    EXPECT_TRUE(manager.WaitFor("EXTEND_TIMEOUT_USEC=")) << manager.All();
    EXPECT_FALSE(manager.WaitFor("READY=1", 0));
    EXPECT_FALSE(CanConnect(port_));
    EXPECT_TRUE(server.Running());
    EXPECT_NE(server.Err().find("<4>vendrix: start-up failed: host unreachable: "), std::string::npos) << server.Err();
    EXPECT_TRUE(WaitUntil([&] { return Log().find("Interface start-up failed: host unreachable: ") != std::string::npos; }));

    ServerProcess host(dir_.Path(),
                       {"--port", std::to_string(host_port_), "--cert", dir_.File("ca/server.pem"), "--key",
                        dir_.File("ca/server.key")},
                       "host", Tool("vendrix-hostsim"));
    ASSERT_TRUE(WaitUntil([&] { return host.Out().find("listening on") != std::string::npos; })) << host.Err();
    ASSERT_TRUE(manager.WaitFor("READY=1", 30000)) << manager.All() << server.Err();
    EXPECT_TRUE(CanConnect(port_));
    EXPECT_TRUE(WaitUntil([&] { return Log().find(kUp) != std::string::npos; })) << Log();

    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0) << server.Err();
    host.Signal(SIGTERM);
    host.Wait();
}

// The lane port is taken when the service starts: it tries again until the port is free.
TEST_F(ServiceModeTest, TakenLanePortIsRetriedUntilItIsFree) {
    auto taken = std::make_unique<PortHolder>();
    port_ = taken->Port();
    WriteSiteConf(dir_, port_, "fixed_host_1 = 127.0.0.1:1\nstart_retry_seconds = 1\n");
    WriteParams();
    NotifySocket manager(dir_.File("notify"));
    ServerProcess server(dir_.Path(), {"/started_as_service"});
    ASSERT_TRUE(manager.WaitFor("STATUS=lane port " + std::to_string(port_) + " cannot be opened (code 3); retrying in 1 s"))
        << manager.All() << server.Err();
    EXPECT_FALSE(manager.WaitFor("READY=1", 0));
    taken.reset();
    ASSERT_TRUE(manager.WaitFor("READY=1")) << manager.All() << server.Err();
    EXPECT_TRUE(CanConnect(port_));
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0) << server.Err();
}

// Each fault a restart cannot mend ends the service with its own status and one error line on
// standard error (the journal) that names what to mend.
TEST_F(ServiceModeTest, MisconfigurationEndsWithItsStatusAndOneErrorLine) {
    struct Case {
        const char* name;
        std::function<void(ServiceModeTest&)> arrange;
        int status;
        const char* says;
        std::vector<std::string> args = {"/started_as_service"};
    };
    const Case cases[] = {
        {"unknown argument", [](ServiceModeTest& t) { t.WriteParams(); }, 2, "unknown argument '/bogus'",
         {"/started_as_service", "/bogus"}},
        {"no secrets", [](ServiceModeTest& t) { t.WriteParams(); fs::remove(t.dir_.File("vendrix.secrets")); }, 3,
         "vendrix.secrets"},
        {"no parameters", [](ServiceModeTest&) {}, 3, "no merchant parameters stored in vendrix.params"},
        {"bad vendrix.conf",
         [](ServiceModeTest& t) {
             t.WriteParams();
             WriteSiteConf(t.dir_, t.port_, "listen_prot = 1\n");
         },
         4, "vendrix.conf line 3: unknown key 'listen_prot'"},
        {"key open to others",
         [](ServiceModeTest& t) {
             t.WriteParams();
             ::chmod(t.dir_.File("vendrix.key").c_str(), 0644);
         },
         4, "vendrix.key has mode 0644"},
        {"unreadable parameters", [](ServiceModeTest& t) { fs::create_directory(t.dir_.Path() / "vendrix.params"); },
         4, "vendrix.params"},
        {"critical stop",
         [](ServiceModeTest& t) {
             t.WriteParams();
             const std::string reason = "Blanket batch close failed";
             WriteFile(t.dir_.File("CriticalInfo.Dat"), std::string(1, static_cast<char>(reason.size())) + reason);
         },
         7, "critical stop: Blanket batch close failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : fs::directory_iterator(dir_.Path())) fs::remove_all(entry.path());
        SetUp();
        c.arrange(*this);
        ServerProcess server(dir_.Path(), c.args);
        EXPECT_EQ(server.Wait(), c.status) << server.Err();
        const std::string err = server.Err();
        const std::string prefix = c.status == 2 ? "vendrix: " : "<3>vendrix: ";
        EXPECT_EQ(LinesStartingWith(err, prefix), 1) << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
    }
}

TEST_F(ServiceModeTest, HeldLockAndForeignOwnerEndTheStart) {
    WriteParams();
    {
        // Another service holds the instance lock.
        const std::string lock = InstanceGuard::LockPath(dir_.File("locks"), InstanceGuard::kServiceName);
        const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        ServerProcess server(dir_.Path(), {"/started_as_service"});
        EXPECT_EQ(server.Wait(), 6);
        EXPECT_EQ(LinesStartingWith(server.Err(), "<3>vendrix: another vendrix server runs"), 1) << server.Err();
        ::close(fd);
    }
    if (::geteuid() != 0) GTEST_SKIP() << "handing the directory to another user needs root";
    // The directory belongs to another user: nothing is written into it by the server or by the
    // commands that write it, whoever runs them.
    ASSERT_EQ(::chown(dir_.Path().c_str(), 65534, 65534), 0);
    fs::remove(dir_.File("vendrix.secrets"));
    const std::string params_before = ReadFile(dir_.File("vendrix.params"));
    const std::vector<std::string> commands[] = {{"/started_as_service"}, {"init"}, {"params", "set", "1=ABC000000001"}};
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0]);
        ServerProcess run(dir_.Path(), args, "-owner");
        EXPECT_EQ(run.Wait(), 5);
        const std::string err = run.Err();
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find(dir_.Str() + " belongs to "), std::string::npos) << err;
        EXPECT_NE(err.find("; run this as that user: runuser -u "), std::string::npos) << err;
    }
    EXPECT_FALSE(fs::exists(dir_.Path() / "CORVANE_LOGS"));
    EXPECT_FALSE(fs::exists(dir_.File("vendrix.secrets")));
    EXPECT_EQ(ReadFile(dir_.File("vendrix.params")), params_before);
    ::chown(dir_.Path().c_str(), 0, 0);
}

// `vendrix check` reads what the server needs, changes nothing, names each problem with its file
// and ends with the status of the first.
TEST_F(ServiceModeTest, CheckNamesEveryProblemWithItsFile) {
    const std::string database = "CORVANE_DB/Cardnet Voru_5_07_20-0001R.db";
    struct Case {
        const char* name;
        std::function<void(ServiceModeTest&)> arrange;
        int status;
        std::vector<std::string> says;  // one line each, in this order
    };
    const Case cases[] = {
        {"all well", [](ServiceModeTest& t) { t.WriteParams(); }, 0, {}},
        {"nothing stored", [](ServiceModeTest&) {}, 3, {"vendrix.params: missing"}},
        {"no secrets, bad conf",
         [](ServiceModeTest& t) {
             t.WriteParams();
             fs::remove(t.dir_.File("vendrix.secrets"));
             WriteSiteConf(t.dir_, t.port_, "retry = 1\n");
         },
         4, {"vendrix.conf line 3: unknown key 'retry'", "vendrix.secrets: missing (vendrix init)"}},
        {"missing CA file",
         [](ServiceModeTest& t) {
             t.WriteParams();
             WriteSiteConf(t.dir_, t.port_, "ca_file = " + t.dir_.File("none.pem") + "\n");
         },
         4, {"none.pem (ca_file): "}},
        {"old database",
         [database](ServiceModeTest& t) {
             t.WriteParams();
             fs::create_directory(t.dir_.Path() / "CORVANE_DB");
             sqlite3* db = nullptr;
             sqlite3_open(t.dir_.File(database).c_str(), &db);
             sqlite3_exec(db,
                          "CREATE TABLE VERSION (Id INTEGER, Name TEXT, Release TEXT);"
                          "INSERT INTO VERSION VALUES (1, 'DB_STAMP', '1.00');",
                          nullptr, nullptr, nullptr);
             sqlite3_close(db);
         },
         8, {database + ": not compatible with this version of the server"}},
        {"critical stop",
         [](ServiceModeTest& t) {
             t.WriteParams();
             const std::string reason = "Batch close failed";
             WriteFile(t.dir_.File("CriticalInfo.Dat"), std::string(1, static_cast<char>(reason.size())) + reason);
         },
         7, {"CriticalInfo.Dat: critical stop: Batch close failed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : fs::directory_iterator(dir_.Path())) fs::remove_all(entry.path());
        SetUp();
        c.arrange(*this);
        std::set<std::string> before;
        for (const auto& e : fs::recursive_directory_iterator(dir_.Path())) {
            const std::string name = e.path().filename().string();
            if (name != "out-check.txt" && name != "err-check.txt") before.insert(e.path().string());
        }
        ServerProcess check(dir_.Path(), {"check"}, "-check");
        EXPECT_EQ(check.Wait(), c.status) << check.Err();
        const std::string err = check.Err();
        EXPECT_EQ(LinesStartingWith(err, "vendrix check: "), static_cast<int>(c.says.size())) << err;
        std::size_t at = 0;
        for (const std::string& line : c.says) {
            at = err.find(line, at);
            EXPECT_NE(at, std::string::npos) << line << "\n" << err;
        }
        if (c.status == 0) {
            EXPECT_NE(check.Out().find(" is ready"), std::string::npos) << check.Out();
        }
        std::set<std::string> after;
        for (const auto& e : fs::recursive_directory_iterator(dir_.Path())) {
            const std::string name = e.path().filename().string();
            if (name != "out-check.txt" && name != "err-check.txt") after.insert(e.path().string());
        }
        EXPECT_EQ(after, before);  // nothing written: no log, no database journal
    }
}

}  // namespace
}  // namespace vendrix
