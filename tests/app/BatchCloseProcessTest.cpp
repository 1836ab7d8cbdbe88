// The real server settling a batch with the real card-host simulator while the close is cut
// short: the local close failing after the host accepted the trailer, a SIGKILL after the
// acceptance (during the terminate exchange), a SIGKILL halfway through the upload. Each ends,
// after a restart, with every row settled exactly once at the host and closed in the file.
#include <sqlite3.h>

#include <map>
#include <ostream>
#include <memory>

#include <gtest/gtest.h>

#include "app/ExitCodes.h"
#include "config/ParameterStore.h"
#include "support/AppTestSupport.h"

namespace vendrix {
namespace {

using namespace apptest;

constexpr const char* kMerchant = "SANDBOX00001";

std::string Tool(const std::string& name) {
    const char* dir = std::getenv("VENDRIX_BIN");
    return std::string(dir ? dir : "bin") + "/" + name;
}

// Runs `sql` on the batch file through a connection of the test's own; the first column of the
// first row, "<no row>", or SQLite's message.
std::string Sql(const std::string& path, const std::string& sql) {
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(raw);
        return "<cannot open>";
    }
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    sqlite3_busy_timeout(raw, 5000);
    sqlite3_stmt* stmt_raw = nullptr;
    if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt_raw, nullptr) != SQLITE_OK) return sqlite3_errmsg(raw);
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(stmt_raw, &sqlite3_finalize);
    const int rc = sqlite3_step(stmt_raw);
    if (rc == SQLITE_DONE) return "<no row>";
    if (rc != SQLITE_ROW) return sqlite3_errmsg(raw);
    const unsigned char* text = sqlite3_column_text(stmt_raw, 0);
    return text ? reinterpret_cast<const char*>(text) : "";
}

enum class Fault { LocalCloseFails, KillAfterAcceptance, KillDuringUpload };

struct CloseCase {
    const char* name;
    Fault fault;
    std::vector<std::string> rules;  // the card host's during the first run
    const char* killAt;              // the host's record line that marks the moment to kill
    const char* recordAfter;         // the settlement record left for the next start
    const char* closeAfterRestart;   // what a BatchClose after the restart hears
    int headers;                     // settlement sessions the host saw in all
};

void PrintTo(const CloseCase& c, std::ostream* out) { *out << c.name; }

class BatchCloseProcessTest : public ::testing::TestWithParam<CloseCase> {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(MakeSiteKeys(dir_.Path(), error)) << error;
        ServerProcess make_ca(dir_.Path(), {"--make-test-ca", dir_.File("ca")}, "make-ca", Tool("vendrix-hostsim"));
        ASSERT_EQ(make_ca.Wait(10000), 0) << make_ca.Err();
        host_port_ = FreePort();
        port_ = FreePort();
        const std::string host_at = "127.0.0.1:" + std::to_string(host_port_);
        WriteSiteConf(dir_, port_, "ca_file = " + dir_.File("ca/ca.pem") + "\n");
        ParameterStore store = ParameterStore::Defaults();
        const std::map<unsigned, std::string> values{{kMerchantId, kMerchant},      {kTerminalId, "LANE01"},
                                                     {kDatawireId, "SANDBOXDID01"}, {kPrimaryUrl, host_at},
                                                     {kSecondaryUrl, host_at},      {kVerifySslCertificate, "Y"}};
        for (const auto& [k, v] : values) ASSERT_TRUE(store.SetValue(k, v)) << k << "=" << v;
        WriteFile(dir_.File("vendrix.params"), store.Serialize() + "\n", 0600);
    }

    std::unique_ptr<ServerProcess> StartHost(const std::vector<std::string>& rules, const std::string& tag) {
        std::vector<std::string> args = {"--port", std::to_string(host_port_), "--cert", dir_.File("ca/server.pem"),
                                         "--key", dir_.File("ca/server.key"), "--record", dir_.File("host.txt")};
        for (const auto& r : rules) {
            args.push_back("--rule");
            args.push_back(r);
        }
        auto host = std::make_unique<ServerProcess>(dir_.Path(), args, tag, Tool("vendrix-hostsim"));
        EXPECT_TRUE(WaitUntil([&] { return host->Out().find("listening on") != std::string::npos; }, 10000))
            << host->Err();
        return host;
    }

    std::unique_ptr<ServerProcess> StartServer(int up_count) {
        auto server = std::make_unique<ServerProcess>(dir_.Path(), std::vector<std::string>{"/started_as_service"},
                                                      "server" + std::to_string(up_count));
        EXPECT_TRUE(WaitUntil([&] { return CountOf(Log(), "Interfaces initialized successfully.") >= up_count; },
                              15000))
            << Log() << server->Err();
        return server;
    }

    // One lane session sending the requests (vendrix-lane words, separated by "--"), one brief
    // line per reply.
    std::unique_ptr<ServerProcess> Lane(const std::vector<std::string>& requests, const std::string& tag) {
        std::vector<std::string> args{"--secrets", dir_.File("vendrix.secrets"), "--port", std::to_string(port_),
                                      "--brief", "--timeout", "60"};
        args.insert(args.end(), requests.begin(), requests.end());
        return std::make_unique<ServerProcess>(dir_.Path(), args, tag, Tool("vendrix-lane"));
    }

    std::string Database() const {
        for (const auto& entry : fs::directory_iterator(dir_.Path() / "CORVANE_DB"))
            if (entry.path().extension() == ".db") return entry.path().string();
        return {};
    }
    std::string Log() const { return LogText(dir_.Path()); }
    std::string HostRecord() const { return ReadFile(dir_.File("host.txt")); }

    ScratchDir dir_;
    int host_port_ = 0;
    int port_ = 0;
};

TEST_P(BatchCloseProcessTest, EveryRowIsSettledOnceAndClosed) {
    const CloseCase& c = GetParam();
    auto host = StartHost(c.rules, "host1");
    auto server = StartServer(1);
    auto sales = Lane({"sale", "--merchant", kMerchant, "--acct", "4111111111111111", "--exp", "1230", "--amount",
                       "10.00", "--", "sale", "--merchant", kMerchant, "--acct", "5500000000000004", "--exp", "1230",
                       "--amount", "20.00", "--", "sale", "--merchant", kMerchant, "--acct", "4111111111111111",
                       "--exp", "1230", "--amount", "5.00"},
                      "sales");
    ASSERT_EQ(sales->Wait(30000), 0) << sales->Out() << sales->Err();
    const std::string db = Database();
    ASSERT_EQ(Sql(db, "SELECT count(*) FROM BATCH WHERE IsOpen = 1"), "3");

    if (c.fault == Fault::LocalCloseFails) {
        ASSERT_EQ(Sql(db, "CREATE TRIGGER refuse BEFORE UPDATE OF IsOpen ON BATCH WHEN NEW.IsOpen = 0 "
                          "BEGIN SELECT RAISE(ABORT, 'disk refused the row'); END"),
                  "<no row>");
        // The second close comes over the same login, after the critical stop was raised.
        auto close = Lane({"batch-close", "--merchant", kMerchant, "--", "batch-close", "--merchant", kMerchant},
                          "close1");
        ASSERT_EQ(close->Wait(60000), 3) << close->Out() << close->Err();
        EXPECT_NE(close->Out().find("001500 Error Database Error.\n"), std::string::npos) << close->Out();
        EXPECT_NE(close->Out().find("002022 Error Critical Stop Condition Detected -- Failed.\n"), std::string::npos)
            << close->Out();
        EXPECT_EQ(close->Out().find("Batch Closed."), std::string::npos) << close->Out();
        ASSERT_TRUE(fs::exists(dir_.Path() / "CriticalInfo.Dat"));
        server->Signal(SIGTERM);
        // A service that met a critical stop says so in its exit status: not restarted on its own.
        EXPECT_EQ(server->Wait(15000), kExitCriticalStop) << server->Err();
        // The operator mends the file and removes the critical stop.
        EXPECT_EQ(Sql(db, "DROP TRIGGER refuse"), "<no row>");
        fs::remove(dir_.Path() / "CriticalInfo.Dat");
    } else {
        auto close = Lane({"batch-close", "--merchant", kMerchant}, "close1");
        ASSERT_TRUE(WaitUntil([&] { return CountOf(HostRecord(), c.killAt) == 1; }, 30000)) << HostRecord() << Log();
        server->Signal(SIGKILL);
        ASSERT_NE(server->Wait(5000), ServerProcess::kRunning);
        close->Signal(SIGKILL);
    }
    EXPECT_EQ(Sql(db, "SELECT count(*) || ' ' || min(Accepted) || ' ' || max(BatchNo) FROM SETTLEMENT"),
              c.recordAfter);
    EXPECT_EQ(Sql(db, "SELECT count(*) FROM BATCH WHERE IsOpen = 1"), "3");
    host->Signal(SIGTERM);
    ASSERT_NE(host->Wait(5000), ServerProcess::kRunning);

    // The next start, with a host that answers everything.
    host = StartHost({}, "host2");
    server = StartServer(2);
    auto close = Lane({"batch-close", "--merchant", kMerchant}, "close2");
    ASSERT_NE(close->Wait(60000), ServerProcess::kRunning);
    EXPECT_NE(close->Out().find(c.closeAfterRestart), std::string::npos) << close->Out();

    const std::string record = HostRecord();
    EXPECT_EQ(CountOf(record, "kind=trailer count=003 amount=00003500"), 1) << record;
    EXPECT_EQ(CountOf(record, "kind=trailer"), 1) << record;
    EXPECT_EQ(CountOf(record, "kind=header"), c.headers) << record;
    EXPECT_EQ(Sql(db, "SELECT count(*) FROM BATCH WHERE IsOpen = 0 AND Status = 'X'"), "3");
    EXPECT_EQ(Sql(db, "SELECT count(*) FROM SETTLEMENT"), "0");
    EXPECT_FALSE(fs::exists(dir_.Path() / "CriticalInfo.Dat"));
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(15000), 0) << server->Err();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BatchCloseProcessTest,
    ::testing::Values(
        CloseCase{"LocalCloseFailsAfterAcceptance", Fault::LocalCloseFails, {}, nullptr, "3 1 001",
                  "004016 Error NO records found!", 1},
        CloseCase{"KilledDuringTheTerminate", Fault::KillAfterAcceptance, {"request=terminate delay=60000"},
                  "request=terminate", "3 1 001", "004016 Error NO records found!", 1},
        CloseCase{"KilledDuringTheUpload", Fault::KillDuringUpload, {"kind=detail action=none"}, "kind=detail",
                  "3 0 001", "000000 Success Batch Closed.", 2}),
    [](const ::testing::TestParamInfo<CloseCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace vendrix
