// The real server under load from real lanes: `vendrix backup` taken in the middle of the run
// gives a sound copy holding every sale approved before it began, and `vendrix restore` puts a
// copy back only with the server stopped and only when no closed batch would be settled again.
#include <sqlite3.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <regex>

#include <gtest/gtest.h>

#include "support/AppTestSupport.h"
#include "config/ParameterStore.h"

namespace vendrix {
namespace {

using namespace apptest;

constexpr const char* kMerchant = "SANDBOX00001";

// The binary directory comes from VENDRIX_BIN, or "bin" when that is not set.
std::string Tool(const std::string& name) {
    const char* dir = std::getenv("VENDRIX_BIN");
    return std::string(dir ? dir : "bin") + "/" + name;
}

// The first column of the first row of `sql` in a copy, as text.
std::string QueryCopy(const std::string& path, const std::string& sql) {
    // The copy is opened read-only. Any SQLite failure comes back as its message in place of a
    // value, so the failing EXPECT shows it.
    sqlite3* raw = nullptr;
    sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    sqlite3_stmt* stmt_raw = nullptr;
    if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt_raw, nullptr) != SQLITE_OK) return sqlite3_errmsg(raw);
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(stmt_raw, &sqlite3_finalize);
    if (sqlite3_step(stmt_raw) != SQLITE_ROW) return sqlite3_errmsg(raw);
    const unsigned char* text = sqlite3_column_text(stmt_raw, 0);
    return text ? reinterpret_cast<const char*>(text) : "";
}

class BackupProcessTest : public ::testing::Test {
protected:
    // Site keys and the locks directory must exist before any vendrix process starts.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(MakeSiteKeys(dir_.Path(), error)) << error;
        fs::create_directory(dir_.Path() / "locks");
    }

    std::string Log() const { return LogText(dir_.Path()); }

    // Runs one vendrix command to completion, waiting up to 30 s, and returns its exit status. Its
    // stdout and stderr are joined into `out`.
    int Run(const std::vector<std::string>& args, const std::string& tag, std::string* out = nullptr) {
        ServerProcess command(dir_.Path(), args, tag);
        const int status = command.Wait(30000);
        if (out) *out = command.Out() + command.Err();
        return status;
    }

    ScratchDir dir_;
};

TEST_F(BackupProcessTest, BackupUnderLoadHoldsEveryApprovalAndRestoreSettlesNothingTwice) {
    // The simulator makes a test CA. Its server.pem and server.key serve the host side, and ca.pem
    // goes to the server as ca_file, so certificate checking, switched on below, passes.
    ServerProcess make_ca(dir_.Path(), {"--make-test-ca", dir_.File("ca")}, "make-ca", Tool("vendrix-hostsim"));
    ASSERT_EQ(make_ca.Wait(10000), 0) << make_ca.Err();
    const int host_port = FreePort();
    ServerProcess host(dir_.Path(),
                       {"--port", std::to_string(host_port), "--cert", dir_.File("ca/server.pem"), "--key",
                        dir_.File("ca/server.key")},
                       "hostsim", Tool("vendrix-hostsim"));
    // The server is started only after the simulator reports it is listening, so no host
    // connection fails early.
    ASSERT_TRUE(WaitUntil([&] { return host.Out().find("listening on") != std::string::npos; }, 10000)) << host.Err();
    const std::string host_at = "127.0.0.1:" + std::to_string(host_port);

    const int port = FreePort();
    WriteSiteConf(dir_, port, "ca_file = " + dir_.File("ca/ca.pem") + "\n");
    ParameterStore store = ParameterStore::Defaults();
    // Primary and secondary URLs both point at the same simulator, so a switch to the secondary
    // still reaches it.
    const std::map<unsigned, std::string> values{{kMerchantId, kMerchant},  {kTerminalId, "LANE01"},
                                                 {kDatawireId, "SANDBOXDID01"}, {kPrimaryUrl, host_at},
                                                 {kSecondaryUrl, host_at},   {kVerifySslCertificate, "Y"}};
    for (const auto& [k, v] : values) ASSERT_TRUE(store.SetValue(k, v)) << k << "=" << v;
    WriteFile(dir_.File("vendrix.params"), store.Serialize() + "\n", 0600);

    auto server = std::make_unique<ServerProcess>(dir_.Path(), std::vector<std::string>{"/started_as_service"},
                                                  "server");
    ASSERT_TRUE(WaitUntil([&] { return Log().find("Interfaces initialized successfully.") != std::string::npos; },
                          15000))
        << Log() << server->Err();
    auto lane = [&](std::vector<std::string> words, const std::string& tag) {
        std::vector<std::string> args{"--secrets", dir_.File("vendrix.secrets"), "--port", std::to_string(port),
                                      "--brief", "--timeout", "60"};
        args.insert(args.end(), words.begin(), words.end());
        return std::make_unique<ServerProcess>(dir_.Path(), args, tag, Tool("vendrix-lane"));
    };
    auto load = lane({"--lanes", "4", "--count", "30", "sale", "--merchant", kMerchant, "--acct", "4111111111111111",
                      "--exp", "1230", "--amount", "1.00"},
                     "load");

    // The approvals logged so far were sent to the lanes, and so committed, before the backup began.
    ASSERT_TRUE(WaitUntil([&] { return CountOf(Log(), "<CmdStatus>Approved</CmdStatus>") >= 10; }, 20000))
        << load->Err();
    // The count is taken before the backup starts. The copy may hold more approvals, since sales
    // go on during the backup, but never fewer.
    const int approved_before = CountOf(Log(), "<CmdStatus>Approved</CmdStatus>");
    const std::string during = dir_.File("during.db");
    std::string out;
    // The backup runs while the load lanes are still sending sales.
    ASSERT_EQ(Run({"backup", during}, "backup1", &out), 0) << out;
    EXPECT_EQ(load->Wait(60000), 0) << load->Err();
    EXPECT_EQ(QueryCopy(during, "PRAGMA integrity_check"), "ok");
    EXPECT_GE(std::stoi(QueryCopy(during, "SELECT count(*) FROM BATCH WHERE Status = 'A'")), approved_before);
    struct stat st {};
    ASSERT_EQ(::stat(during.c_str(), &st), 0);
    // Only the owner may read or write the copy.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Never while the server runs.
    EXPECT_EQ(Run({"restore", during}, "restore-running", &out), 6) << out;

    // The close ends batch 001 and makes 002 the current batch, so the earlier copy now lags
    // behind the file.
    auto close = lane({"batch-close", "--merchant", kMerchant}, "close");
    ASSERT_EQ(close->Wait(60000), 0) << close->Out() << close->Err();
    const std::string after = dir_.File("after.db");
    // This second copy already holds the closed batch 001 and the current batch 002.
    ASSERT_EQ(Run({"backup", after}, "backup2", &out), 0) << out;
    // The server has to exit cleanly before a restore is allowed.
    server->Signal(SIGTERM);
    ASSERT_EQ(server->Wait(15000), 0) << server->Err();

    // The copy from before the close would settle batch 001 again; the one after it goes back.
    EXPECT_EQ(Run({"restore", during}, "restore-older", &out), 9) << out;
    EXPECT_NE(out.find("older than the current batch 002"), std::string::npos) << out;
    // The copy taken after the close matches the current batch, so restore accepts it.
    EXPECT_EQ(Run({"restore", after}, "restore-newer", &out), 0) << out;
}

}  // namespace
}  // namespace vendrix
