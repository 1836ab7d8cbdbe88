// The real server killed and stopped with money in flight, against the real card-host
// simulator: reversals and debit sales whose outcome was never recorded come back after a
// SIGKILL and are reversed; a SIGTERM keeps pending reversals for the next start, also one cut
// short in its TLS handshake; a sale that was recorded is never reversed; a new program version
// takes over the open batch and the pending reversals of the version before it.
#include <sqlite3.h>

#include <map>
#include <memory>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/AppTestSupport.h"
#include "config/ParameterStore.h"
#include "crypto/CryptoContext.h"
#include "crypto/Secrets.h"

namespace vendrix {
namespace {

using namespace apptest;

constexpr const char* kMerchant = "SANDBOX00001";
constexpr const char* kTrack = "4000056655665556=29121011234567";
constexpr const char* kDatabase = "CORVANE_DB/Cardnet Voru_5_07_20-0001R.db";
constexpr const char* kEarlierDatabase = "CORVANE_DB/Cardnet Voru_5_07_19-0001R.db";

std::string Tool(const std::string& name) {
    const char* dir = std::getenv("VENDRIX_BIN");
    return std::string(dir ? dir : "bin") + "/" + name;
}

// One value read from the batch file by a connection of the test's own.
std::string Query(const std::string& path, const std::string& sql) {
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(raw);
        return "<cannot open>";
    }
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    sqlite3_busy_timeout(raw, 2000);
    sqlite3_stmt* stmt_raw = nullptr;
    if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt_raw, nullptr) != SQLITE_OK) return sqlite3_errmsg(raw);
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(stmt_raw, &sqlite3_finalize);
    if (sqlite3_step(stmt_raw) != SQLITE_ROW) return "<no row>";
    const unsigned char* text = sqlite3_column_text(stmt_raw, 0);
    return text ? reinterpret_cast<const char*>(text) : "";
}

// Runs `sql` on a read-write connection of the test's own; false with the error reported.
bool Exec(const std::string& path, const std::string& sql) {
    sqlite3* raw = nullptr;
    const bool opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    if (!opened) return false;
    sqlite3_busy_timeout(raw, 2000);
    char* error = nullptr;
    const bool ok = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK;
    if (error != nullptr) ADD_FAILURE() << error;
    sqlite3_free(error);
    return ok;
}

class ReversalJournalProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(MakeSiteKeys(dir_.Path(), error)) << error;
        fs::create_directory(dir_.Path() / "locks");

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

    // The simulator on the site's host port with these rules; the record file lists what it got.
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
        auto server = std::make_unique<ServerProcess>(dir_.Path(), std::vector<std::string>{"/started_as_service"});
        EXPECT_TRUE(WaitUntil([&] { return CountOf(Log(), "Interfaces initialized successfully.") >= up_count; },
                              15000))
            << Log() << server->Err();
        return server;
    }

    std::unique_ptr<ServerProcess> DebitSale(const std::string& amount, const std::string& tag) {
        return std::make_unique<ServerProcess>(
            dir_.Path(),
            std::vector<std::string>{"--secrets", dir_.File("vendrix.secrets"), "--port", std::to_string(port_),
                                     "--brief", "--timeout", "60", "debit-sale", "--merchant", kMerchant, "--track2",
                                     kTrack, "--amount", amount, "--pin-block", "1A2B3C4D5E6F7089", "--dervd-key",
                                     "FFFF9876543210E00001"},
            tag, Tool("vendrix-lane"));
    }

    // A lane sending one request of the given words (after the merchant).
    std::unique_ptr<ServerProcess> Lane(const std::vector<std::string>& words, const std::string& tag) {
        std::vector<std::string> args{"--secrets", dir_.File("vendrix.secrets"), "--port", std::to_string(port_),
                                      "--brief", "--timeout", "60", words.front(), "--merchant", kMerchant};
        args.insert(args.end(), words.begin() + 1, words.end());
        return std::make_unique<ServerProcess>(dir_.Path(), args, tag, Tool("vendrix-lane"));
    }

    // Host requests of `type` with field 3 `cents` the simulator has recorded.
    int HostSaw(const std::string& type, const std::string& cents) {
        return CountOf(ReadFile(dir_.File("host.txt")), "type=" + type + " f3=[" + cents + "]");
    }

    std::string Log() const { return LogText(dir_.Path()); }
    std::string Db() const { return dir_.File(kDatabase); }

    ScratchDir dir_;
    int host_port_ = 0;
    int port_ = 0;
};

TEST_F(ReversalJournalProcessTest, SigkillLosesNeitherAPendingReversalNorASaleInFlight) {
    auto host = StartHost({"type=11 amount=3100 action=none", "type=11 amount=3200 action=drop", "type=71 action=none"},
                          "host1");
    auto server = StartServer(1);

    // Recorded before the kill: never reversed.
    auto recorded = DebitSale("33.00", "lane1");
    ASSERT_EQ(recorded->Wait(20000), 0) << recorded->Out() << recorded->Err();
    EXPECT_NE(recorded->Out().find("Approved"), std::string::npos) << recorded->Out();
    // Answer lost: 4003 to the lane, a reversal that the silent host holds unanswered.
    auto lost = DebitSale("32.00", "lane2");
    ASSERT_NE(lost->Wait(20000), ServerProcess::kRunning);
    EXPECT_NE(lost->Out().find("4003"), std::string::npos) << lost->Out();
    ASSERT_TRUE(WaitUntil([&] { return HostSaw("71", "3200") == 1; })) << Log();
    // Sent and never answered: only its journaled intent knows about it.
    auto in_flight = DebitSale("31.00", "lane3");
    ASSERT_TRUE(WaitUntil([&] { return HostSaw("11", "3100") == 1; })) << Log();

    server->Signal(SIGKILL);
    ASSERT_NE(server->Wait(5000), ServerProcess::kRunning);
    in_flight->Signal(SIGKILL);
    host->Signal(SIGTERM);
    ASSERT_NE(host->Wait(5000), ServerProcess::kRunning);
    EXPECT_EQ(Query(Db(), "SELECT group_concat(Kind || PurchaseAmount, ',') FROM (SELECT * FROM REVERSAL_JOURNAL "
                          "ORDER BY Id)"),
              "R3200,I3100");
    EXPECT_EQ(Query(Db(), "SELECT count(*) FROM BATCH"), "1");

    // The next start sends both reversals (the host now answers everything) and nothing else.
    host = StartHost({}, "host2");
    server = StartServer(2);
    ASSERT_TRUE(WaitUntil([&] { return CountOf(Log(), "Completed Reversal (on Attempt# 1)") == 2; })) << Log();
    const std::string log = Log();
    EXPECT_EQ(CountOf(log, "Restoring Reversal (Attempt# 1) for this Transaction Acct:4000... PurchAmt:3200 -- because "
                           "of uncertain outcome from host."),
              1);
    EXPECT_EQ(CountOf(log, "Adding Reversal (Attempt# 1) for this Transaction Acct:4000... PurchAmt:3100 -- because "
                           "DebitSaleInFlightAtRestart"),
              1);
    EXPECT_EQ(CountOf(log, "PurchAmt:3300"), 0);
    EXPECT_EQ(HostSaw("71", "3200"), 2);  // once held by the first host, once answered
    EXPECT_EQ(HostSaw("71", "3100"), 1);
    EXPECT_EQ(HostSaw("71", "3300"), 0);
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(15000), 0);
    EXPECT_EQ(Query(Db(), "SELECT count(*) FROM REVERSAL_JOURNAL"), "0");
    EXPECT_EQ(log.find("4000056655665556"), std::string::npos);
    EXPECT_EQ(log.find("1A2B3C4D5E6F7089"), std::string::npos);
}

TEST_F(ReversalJournalProcessTest, SigtermKeepsPendingReversals) {
    auto host = StartHost({"type=11 amount=3400 action=drop", "type=71 action=none"}, "host1");
    auto server = StartServer(1);
    auto lost = DebitSale("34.00", "lane1");
    ASSERT_NE(lost->Wait(20000), ServerProcess::kRunning);
    ASSERT_TRUE(WaitUntil([&] { return HostSaw("71", "3400") == 1; })) << Log();

    // The reversal worker stops last; the reversal cut short by the stop is kept as it was.
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(15000), 0) << server->Err();
    EXPECT_EQ(CountOf(Log(), "Adding Reversal (Attempt# 2)"), 0);
    EXPECT_EQ(Query(Db(), "SELECT Kind || Attempt || ' ' || PurchaseAmount FROM REVERSAL_JOURNAL"), "R1 3400");
}

// The host goes silent as it drops the sale's answer: it takes the reversal's connection and
// never answers its TLS handshake. A SIGTERM then ends the attempt, not the reversal, and after a
// restart with a good host exactly one reversal reaches the host.
TEST_F(ReversalJournalProcessTest, SigtermDuringAReversalsHandshakeKeepsIt) {
    auto host = StartHost({"type=11 amount=3500 action=drop outage=silent"}, "host1");
    auto server = StartServer(1);
    auto lost = DebitSale("35.00", "lane1");
    ASSERT_NE(lost->Wait(20000), ServerProcess::kRunning);
    EXPECT_NE(lost->Out().find("4003"), std::string::npos) << lost->Out();
    ASSERT_TRUE(WaitUntil([&] { return CountOf(ReadFile(dir_.File("host.txt")), "outage=silent connection held") >= 1; }))
        << Log();

    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(15000), 0) << server->Err();
    EXPECT_EQ(Query(Db(), "SELECT Kind || Attempt || ' ' || PurchaseAmount FROM REVERSAL_JOURNAL"), "R1 3500");
    host->Signal(SIGTERM);
    ASSERT_NE(host->Wait(5000), ServerProcess::kRunning);

    host = StartHost({}, "host2");
    server = StartServer(2);
    ASSERT_TRUE(WaitUntil([&] { return CountOf(Log(), "Completed Reversal (on Attempt# 1)") == 1; })) << Log();
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(15000), 0);
    EXPECT_EQ(HostSaw("71", "3500"), 1);
    EXPECT_EQ(CountOf(Log(), "Adding Reversal (Attempt# 2)"), 0);
    EXPECT_EQ(Query(Db(), "SELECT count(*) FROM REVERSAL_JOURNAL"), "0");
}

// A reversal the journal cannot take (a full disk: triggers refuse every write to the journal)
// lives in memory only. A SIGHUP restart of the interfaces keeps it, it is journaled once the
// file takes writes again, and so a later stop and start send it.
TEST_F(ReversalJournalProcessTest, SighupKeepsAReversalTheJournalRefused) {
    auto host = StartHost({"type=31 action=http500"}, "host1");
    auto server = StartServer(1);
    auto sale = Lane({"sale", "--acct", "4111111111111111", "--exp", "1229", "--amount", "36.00"}, "lane1");
    ASSERT_EQ(sale->Wait(20000), 0) << sale->Err();
    ASSERT_NE(sale->Out().find("Approved"), std::string::npos) << sale->Out();
    ASSERT_TRUE(Exec(Db(), "CREATE TRIGGER full_i BEFORE INSERT ON REVERSAL_JOURNAL BEGIN SELECT RAISE(ABORT, "
                           "'database or disk is full'); END; CREATE TRIGGER full_u BEFORE UPDATE ON "
                           "REVERSAL_JOURNAL BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"));
    auto voided = Lane({"void", "--record-no", "00001", "--amount", "36.00"}, "lane2");
    ASSERT_EQ(voided->Wait(20000), 0) << voided->Err();
    ASSERT_NE(voided->Out().find("Approved"), std::string::npos) << voided->Out();
    // Refused twice by the host; the third attempt waits half a minute.
    ASSERT_TRUE(WaitUntil([&] { return CountOf(Log(), "Adding Reversal (Attempt# 3)") == 1; })) << Log();
    EXPECT_EQ(Query(Db(), "SELECT count(*) FROM REVERSAL_JOURNAL"), "0");

    server->Signal(SIGHUP);
    ASSERT_TRUE(WaitUntil([&] { return CountOf(Log(), "Interfaces initialized successfully.") == 2; })) << Log();
    ASSERT_TRUE(Exec(Db(), "DROP TRIGGER full_i; DROP TRIGGER full_u;"));
    ASSERT_TRUE(WaitUntil([&] {
        return Query(Db(), "SELECT Kind || Attempt || ' ' || PurchaseAmount FROM REVERSAL_JOURNAL") == "R3 3600";
    })) << Log();

    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(15000), 0) << server->Err();
    host->Signal(SIGTERM);
    ASSERT_NE(host->Wait(5000), ServerProcess::kRunning);
    host = StartHost({}, "host2");
    server = StartServer(3);
    ASSERT_TRUE(WaitUntil([&] { return CountOf(Log(), "Completed Reversal (on Attempt# 3)") == 1; })) << Log();
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(15000), 0);
    EXPECT_EQ(HostSaw("31", "3600"), 3);
    EXPECT_EQ(CountOf(Log(), "Completed Reversal"), 1);
    EXPECT_EQ(Query(Db(), "SELECT count(*) FROM REVERSAL_JOURNAL"), "0");
}

// The batch file's write lock, held by a connection of the test's own until Release.
class WriteLock {
public:
    explicit WriteLock(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK)
            held_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~WriteLock() {
        Release();
        sqlite3_close(db_);
    }
    bool Held() const { return held_; }
    void Release() {
        if (held_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        held_ = false;
    }

private:
    sqlite3* db_ = nullptr;
    bool held_ = false;
};

TEST_F(ReversalJournalProcessTest, SigtermAnswersAnApprovalThatWaitsForTheDiskBeforeGoingOffLine) {
    auto host = StartHost({"type=11 amount=3500 delay=800"}, "host1");
    auto server = StartServer(1);
    auto lane = DebitSale("35.00", "lane1");
    ASSERT_TRUE(WaitUntil([&] { return HostSaw("11", "3500") == 1; })) << Log();
    // While the host takes its time, the batch file is kept busy: the approval cannot be written.
    WriteLock lock(Db());
    ASSERT_TRUE(lock.Held());
    ASSERT_TRUE(WaitUntil([&] { return CountOf(Log(), "RESPONSE from FDMS ->[") == 1; }, 4000)) << Log();

    server->Signal(SIGTERM);
    // Going off line, the session says nothing while the approval it owes the lane is unrecorded.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(lane->Running()) << lane->Out();
    lock.Release();

    ASSERT_EQ(lane->Wait(20000), 0) << lane->Out() << lane->Err();
    EXPECT_NE(lane->Out().find("Approved"), std::string::npos) << lane->Out();
    EXPECT_EQ(server->Wait(15000), 0) << server->Err();
    EXPECT_EQ(Query(Db(), "SELECT count(*) FROM BATCH"), "1");
    EXPECT_EQ(Query(Db(), "SELECT count(*) FROM REVERSAL_JOURNAL"), "0");
    EXPECT_EQ(CountOf(Log(), "Adding Reversal"), 0);
}

// The file left by a stop is renamed as an earlier version's would be named: this server's
// first start is then a new version's first start.
TEST_F(ReversalJournalProcessTest, NewVersionTakesOverTheOpenBatchAndPendingReversals) {
    auto host = StartHost({"type=11 amount=3400 action=drop", "type=71 action=none"}, "host1");
    auto server = StartServer(1);
    for (const char* amount : {"33.00", "35.00"}) {
        auto sale = DebitSale(amount, std::string("sale") + amount);
        ASSERT_EQ(sale->Wait(20000), 0) << sale->Out() << sale->Err();
        EXPECT_NE(sale->Out().find("Approved"), std::string::npos) << sale->Out();
    }
    auto lost = DebitSale("34.00", "lost");
    ASSERT_NE(lost->Wait(20000), ServerProcess::kRunning);
    ASSERT_TRUE(WaitUntil([&] { return HostSaw("71", "3400") == 1; })) << Log();
    server->Signal(SIGTERM);
    ASSERT_EQ(server->Wait(15000), 0) << server->Err();
    host->Signal(SIGTERM);
    ASSERT_NE(host->Wait(5000), ServerProcess::kRunning);

    ASSERT_FALSE(fs::exists(Db() + "-wal"));
    fs::rename(Db(), dir_.File(kEarlierDatabase));
    const std::string earlier = ReadFile(dir_.File(kEarlierDatabase));

    host = StartHost({}, "host2");
    server = StartServer(2);
    EXPECT_NE(Log().find(std::string("Batch database carried over from \"") + kEarlierDatabase +
                         "\" (2 open items, 1 reversal journal entries)"),
              std::string::npos)
        << Log();
    ASSERT_TRUE(WaitUntil([&] { return CountOf(Log(), "Completed Reversal (on Attempt# 1)") == 1; })) << Log();
    EXPECT_EQ(HostSaw("71", "3400"), 2);  // once held by the first host, once answered

    ServerProcess summary(dir_.Path(),
                          {"--secrets", dir_.File("vendrix.secrets"), "--port", std::to_string(port_), "--timeout",
                           "30", "batch-summary", "--merchant", kMerchant},
                          "summary", Tool("vendrix-lane"));
    ASSERT_EQ(summary.Wait(20000), 0) << summary.Out() << summary.Err();
    EXPECT_NE(summary.Out().find("<BatchItemCount>2</BatchItemCount>"), std::string::npos) << summary.Out();

    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(15000), 0);
    EXPECT_EQ(Query(Db(), "SELECT count(*) FROM REVERSAL_JOURNAL"), "0");
    EXPECT_EQ(ReadFile(dir_.File(kEarlierDatabase)), earlier);
    EXPECT_FALSE(fs::exists(dir_.File(kEarlierDatabase) + "-wal"));
}

}  // namespace
}  // namespace vendrix
