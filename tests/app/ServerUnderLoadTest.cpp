// The real server between real lanes and the card-host simulator: a SIGTERM in the middle of a
// load run must not lose an approved sale. Every sale a lane saw approved is a row of the batch
// once the server has ended, and the shutdown sequence runs to its end.
#include <sqlite3.h>

#include <map>
#include <memory>
#include <regex>

#include <gtest/gtest.h>

#include "support/AppTestSupport.h"
#include "config/ParameterStore.h"
#include "crypto/CryptoContext.h"
#include "crypto/Secrets.h"

namespace vendrix {
namespace {

using namespace apptest;

constexpr const char* kMerchant = "SANDBOX00001";

std::string Tool(const std::string& name) {
    const char* dir = std::getenv("VENDRIX_BIN");
    return std::string(dir ? dir : "bin") + "/" + name;
}

struct BatchRows {
    bool ok = false;
    std::string error;
    int rows = 0;
    std::map<std::string, int> by_status;
};

BatchRows ReadBatch(const std::string& path) {
    BatchRows result;
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    if (rc != SQLITE_OK) {
        result.error = raw ? sqlite3_errmsg(raw) : "cannot open";
        return result;
    }
    sqlite3_stmt* stmt_raw = nullptr;
    if (sqlite3_prepare_v2(raw, "SELECT Status, COUNT(*) FROM BATCH GROUP BY Status", -1, &stmt_raw, nullptr) !=
        SQLITE_OK) {
        result.error = sqlite3_errmsg(raw);
        return result;
    }
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(stmt_raw, &sqlite3_finalize);
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(stmt_raw)) == SQLITE_ROW) {
        const unsigned char* status = sqlite3_column_text(stmt_raw, 0);
        const int n = sqlite3_column_int(stmt_raw, 1);
        result.by_status[status ? reinterpret_cast<const char*>(status) : "(null)"] += n;
        result.rows += n;
    }
    result.ok = step == SQLITE_DONE;
    if (!result.ok) result.error = sqlite3_errmsg(raw);
    return result;
}

class ServerUnderLoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(MakeSiteKeys(dir_.Path(), error)) << error;
        fs::create_directory(dir_.Path() / "locks");
    }

    std::string Log() const { return LogText(dir_.Path()); }

    ScratchDir dir_;
};

TEST_F(ServerUnderLoadTest, SigtermUnderLoadKeepsEveryApprovedSaleInTheBatch) {
    // The simulator with a throwaway CA, on a port of its own choosing.
    ServerProcess make_ca(dir_.Path(), {"--make-test-ca", dir_.File("ca")}, "make-ca", Tool("vendrix-hostsim"));
    ASSERT_EQ(make_ca.Wait(10000), 0) << make_ca.Err();
    ServerProcess host(dir_.Path(),
                       {"--port", "0", "--cert", dir_.File("ca/server.pem"), "--key", dir_.File("ca/server.key")},
                       "hostsim", Tool("vendrix-hostsim"));
    std::smatch m;
    const std::regex listening("listening on .* port ([0-9]+)");
    std::string host_out;
    ASSERT_TRUE(WaitUntil([&] {
        host_out = host.Out();
        return std::regex_search(host_out, m, listening);
    }, 10000)) << host_out << host.Err();
    const std::string host_at = "127.0.0.1:" + m[1].str();

    const int port = FreePort();
    WriteSiteConf(dir_, port, "ca_file = " + dir_.File("ca/ca.pem") + "\n");
    ParameterStore store = ParameterStore::Defaults();
    const std::map<unsigned, std::string> values{{kMerchantId, kMerchant},  {kTerminalId, "LANE01"},
                                                 {kDatawireId, "SANDBOXDID01"}, {kPrimaryUrl, host_at},
                                                 {kSecondaryUrl, host_at},   {kVerifySslCertificate, "Y"}};
    for (const auto& [k, v] : values) ASSERT_TRUE(store.SetValue(k, v)) << k << "=" << v;
    WriteFile(dir_.File("vendrix.params"), store.Serialize() + "\n", 0600);

    ServerProcess server(dir_.Path(), {});
    ASSERT_TRUE(WaitUntil([&] { return CanConnect(port); }, 10000)) << Log() << server.Err();
    ASSERT_TRUE(WaitUntil([&] { return Log().find("Interfaces initialized successfully.") != std::string::npos; }, 10000))
        << Log();

    ServerProcess lane(dir_.Path(),
                       {"--secrets", dir_.File("vendrix.secrets"), "--port", std::to_string(port), "--brief", "--lanes",
                        "5", "--count", "20", "sale", "--merchant", kMerchant, "--acct", "4111111111111111", "--exp",
                        "1230", "--amount", "1.00"},
                       "lane", Tool("vendrix-lane"));
    // Stop once several approvals have gone out to the lanes, while the lanes keep sending. One
    // approval alone may still be on its way when the server closes the connection.
    ASSERT_TRUE(WaitUntil([&] { return CountOf(Log(), "<CmdStatus>Approved</CmdStatus>") >= 5; }, 8000))
        << lane.Err();
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(10000), 0) << server.Err();
    const std::string log = Log();
    EXPECT_NE(log.find("Interfaces Stopped."), std::string::npos);

    // The lanes end once the server has gone; the summary line says how many sales they saw approved.
    ASSERT_NE(lane.Wait(10000), ServerProcess::kRunning);
    const std::string lane_out = lane.Out();
    std::smatch summary;
    const std::regex approved_re("LOAD lanes=5 count=20 sales=[0-9]+ approved=([0-9]+) ");
    ASSERT_TRUE(std::regex_search(lane_out, summary, approved_re)) << lane_out << lane.Err();
    const int approved = std::stoi(summary[1].str());
    EXPECT_GE(approved, 1) << lane_out << lane.Err() << log.substr(0, 6000);

    const BatchRows batch = ReadBatch(dir_.File("CORVANE_DB/Cardnet Voru_5_07_20-0001R.db"));
    ASSERT_TRUE(batch.ok) << batch.error;
    // A sale approved by the host whose reply the lane never got may be a row too; never fewer.
    EXPECT_GE(batch.rows, approved) << lane_out;
    EXPECT_EQ(batch.by_status.size(), 1u);
    EXPECT_EQ(batch.by_status.count("A"), 1u);
    for (const auto& [status, n] : batch.by_status) EXPECT_EQ(status, "A") << n << " row(s)";
}

}  // namespace
}  // namespace vendrix
