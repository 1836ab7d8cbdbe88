// The campaign's checker on a small site of its own: the host record, the lanes' replies, a batch
// database with the server's schema and the files. A clean site passes; each planted fault is
// reported with the sale it concerns.
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/TempDir.h"
#include "tools/campaign/CampaignChecker.h"
#include "tools/campaign/FaultSchedule.h"

namespace vendrix::campaign {
namespace {

// Two sales approved by the host and by the lanes, one return, one void reversed at the host,
// all settled in one session.
const char* const kHost =
    "[campaign] campaign=host-start 0\n"
    "[t] request=transaction clientref=1 did=D session= kind=auth type=11 f3=[1000] f5=[XXXXXXXXXXXX1111] "
    "f6=[XXXX] answer=approve code=000001\n"
    "[t] request=transaction clientref=2 did=D session= kind=auth type=11 f3=[1234] f5=[XXXXXXXXXXXX1111] "
    "f6=[XXXX] answer=approve code=000002\n"
    "[t] request=transaction clientref=3 did=D session= kind=auth type=11 f3=[500] f4=[XXXX=XXXX] f38=[556189] "
    "answer=approve code=000003 cut=60\n"
    "[t] request=transaction clientref=4 did=D session= kind=auth type=71 f3=[500] f38=[556189] "
    "answer=approve code=000004\n"
    "[t] request=initiate clientref=5 did=D session= kind=header merchant=[E.X] answer=settle_ok\n"
    "[t] request=session clientref=5 did=D session=S1 kind=detail record code=11 f3=[1000] f22=[000001] f23=[1] "
    "record code=11 f3=[1234] f22=[000002] f23=[2] answer=settle_ok\n"
    "[t] request=session clientref=5 did=D session=S1 kind=detail record code=16 f3=[300] f23=[3] "
    "answer=settle_ok\n"
    "[t] request=session clientref=5 did=D session=S1 kind=trailer count=003 amount=00001934 answer=settle_ok\n";

// The lanes' side of the same sales. L1-1 and L2-1 carry the host's codes 000001 and 000002 in
// auth. The debit sale L2-2 was lost, so no lane reply holds its approval. The return L1-2 has no
// auth code. The batch rows in SetUp hold the same amounts divided by 100.
const char* const kLanes =
    "lane=1 trace=L1-1 op=sale invoice=100001 amount=1000 status=Approved auth=000001 record=00001 code=000000 "
    "text=\n"
    "lane=2 trace=L2-1 op=sale invoice=200001 amount=1234 status=Approved auth=000002 record=00002 code=000000 "
    "text=\n"
    "lane=2 trace=L2-2 op=debit-sale invoice=200002 amount=500 status=Lost auth= record= code= text=lane "
    "disconnected\n"
    "lane=1 trace=L1-2 op=return invoice=100002 amount=300 status=Approved auth= record=00003 code=000000 text=\n";

// Each test gets a fresh temporary directory laid out like the site: the host record, the lane
// replies, a log folder with only a masked account number, and the batch database. Tests plant
// faults by rewriting or appending files, or by running SQL, before calling Check.
class CampaignCheckerTest : public ::testing::Test {
protected:
    // The database folder must exist before Sql opens batch.db, because sqlite3_open creates the
    // file but not its folder.
    void SetUp() override {
        Write("hostsim-requests.log", kHost);
        Write("lane-replies.log", kLanes);
        Write("CORVANE_LOGS/KLT.log", "Acct:4111... masked\n");
        std::filesystem::create_directories(Path("CORVANE_DB"));
        // The server's own schema: the database as made, then brought up to date.
        for (const char* script : {"/create.sql", "/update.sql"}) {
            // Each script is read whole and run as one exec against the same file, create before
            // update, so the tables match what the server builds.
            std::ifstream file(std::string(VENDRIX_BATCH_SQL) + script);
            std::stringstream schema;
            schema << file.rdbuf();
            Sql(schema.str());
        }
        // Example: the lane's 1000 is stored as 10 and 1234 as 12.34. The return's 300 is stored
        // as -3 with a NULL AuthCode. InvoiceNo ties each row to a lane reply's invoice.
        Sql("INSERT INTO BATCH (IsOpen, BatchNo, Status, TranCode, TranAmount, AuthCode, InvoiceNo) VALUES "
            "(0, '001', 'X', 'Sale', 10, '000001', '100001'), (0, '001', 'X', 'Sale', 12.34, '000002', '200001'), "
            "(0, '001', 'X', 'Return', -3, NULL, '100002')");
    }

    std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
    // Creates the parent folders first, so nested names such as the log file work. By default the
    // file is replaced; with append the text is added after what an earlier Write left.
    void Write(const std::string& name, const std::string& text, bool append = false) {
        std::filesystem::create_directories(std::filesystem::path(Path(name)).parent_path());
        std::ofstream(Path(name), append ? std::ios::app : std::ios::trunc) << text;
    }
    // Opens the database anew for each batch of statements. A failed open stops only this helper
    // through ASSERT_EQ. A failed exec is reported with SQLite's message, and the connection is
    // still closed.
    void Sql(const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(Path("CORVANE_DB/batch.db").c_str(), &db), SQLITE_OK);
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
        sqlite3_free(error);
        sqlite3_close(db);
    }
    // The last member holds the card values whose appearance in the site's files is reported, as
    // the planted-fault test shows. The masked log line from SetUp holds only a prefix.
    CheckReport Check() {
        CheckInputs in{Path("hostsim-requests.log"), Path("lane-replies.log"), Path("CORVANE_DB/batch.db"),
                       dir_.path(), {"4111111111111111", "4000056655665556=29121011234567"}};
        return CheckCampaign(in);
    }
    // Returns the first violation of that kind, or null. The pointer points into report, so it is
    // valid only while that report lives.
    const Violation* Find(const CheckReport& report, const std::string& kind) {
        for (const auto& v : report.violations)
            if (v.kind == kind) return &v;
        return nullptr;
    }

    test::TempDir dir_;
};

TEST_F(CampaignCheckerTest, CleanSitePasses) {
    const CheckReport report = Check();
    // Every violation fails the test with its own report line, so a failure shows exactly what the
    // checker objected to.
    for (const auto& v : report.violations) ADD_FAILURE() << v.Line();
    // Three lane replies carry status=Approved; the lost debit sale is not one of them.
    EXPECT_EQ(report.lane_approved, 3);
    EXPECT_EQ(report.host_approvals, 3);
    // The one settlement is session S1, whose trailer agrees with its three detail records: count
    // 003 and 1000 + 1234 − 300 = 1934.
    EXPECT_EQ(report.settlements, 1);
}

TEST_F(CampaignCheckerTest, ApprovedSaleMissingFromTheBatchIsNamed) {
    // Removing the 12.34 row leaves L2-1's approval, code 000002 at the host, with no batch row.
    // The batch then no longer sums to the settled total, so both kinds are expected.
    Sql("DELETE FROM BATCH WHERE InvoiceNo = '200001'");
    const CheckReport report = Check();
    const Violation* missing = Find(report, "approved-sale-missing");
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->lane, "2");
    EXPECT_EQ(missing->trace, "L2-1");
    EXPECT_EQ(missing->amount, "12.34");
    EXPECT_NE(missing->host.find("000002"), std::string::npos) << missing->Line();
    EXPECT_NE(Find(report, "settlement-totals-differ"), nullptr);
}

TEST_F(CampaignCheckerTest, PlantedFaultsAreEachReported) {
    // The debit sale's reversal never reached the host, the batch was settled twice, a reversal
    // waits in the journal and a log holds a clear account number.
    std::string host = kHost;
    // Cuts from the start of the clientref=4 line up to the initiate line, which removes just that
    // one line. The debit sale's 500 approval stays unreversed and is reported as 5.00.
    host.erase(host.find("[t] request=transaction clientref=4"), host.find("[t] request=initiate") -
                                                                         host.find("[t] request=transaction clientref=4"));
    Write("hostsim-requests.log", host);
    // Appended after the truncating write above. A second session S2 settles code 000001 again, so
    // L1-1's sale is settled twice, and S2's 1000 breaks the totals.
    Write("hostsim-requests.log",
          "[t] request=session clientref=6 did=D session=S2 kind=detail record code=11 f3=[1000] f22=[000001] "
          "answer=settle_ok\n"
          "[t] request=session clientref=6 did=D session=S2 kind=trailer count=001 amount=00001000 answer=settle_ok\n",
          true);
    // A single pending row is planted; the test checks only that journal-not-empty appears.
    Sql("INSERT INTO REVERSAL_JOURNAL (Kind, TranCodeId, Attempt, PurchaseAmount, FreeText, eRequest) VALUES "
        "('R', 5, 2, '500', 'x', 'y')");
    // Appends one of the card values passed in Check to the log, in clear.
    Write("CORVANE_LOGS/KLT.log", "Track2=4000056655665556=29121011234567\n", true);

    const CheckReport report = Check();
    std::vector<std::string> kinds;
    for (const auto& v : report.violations) kinds.push_back(v.kind);
    for (const char* kind : {"approval-forgotten", "settled-twice", "settlement-totals-differ", "journal-not-empty",
                             "card-data-in-clear"})
        EXPECT_NE(std::find(kinds.begin(), kinds.end(), kind), kinds.end()) << kind;
    const Violation* twice = Find(report, "settled-twice");
    ASSERT_NE(twice, nullptr);
    EXPECT_EQ(twice->trace, "L1-1");
    const Violation* forgotten = Find(report, "approval-forgotten");
    ASSERT_NE(forgotten, nullptr);
    EXPECT_EQ(forgotten->amount, "5.00");
    const Violation* clear = Find(report, "card-data-in-clear");
    ASSERT_NE(clear, nullptr);
    // The file holding the number is named in the batch field.
    EXPECT_NE(clear->batch.find("KLT.log"), std::string::npos);
    EXPECT_EQ(clear->Line().find("4000056655665556"), std::string::npos) << "the report repeats the card number";
}

// A credit approval that no batch row and no lane knows: forgiven only when the server cannot have
// had its answer (a credit reversal needs the code that answer carried); a debit sale never is.
TEST_F(CampaignCheckerTest, UnheardCreditApprovalLapsesOnlyWhenTheServerNeverHadTheAnswer) {
    // Each case runs twice, with a credit sale and with a debit sale. The lapsed field gives only
    // the credit outcome, because a debit approval never lapses.
    struct Case {
        const char* name;
        const char* sale;   // the host's line for the extra sale
        const char* after;  // what the record holds after it
        bool lapsed;
    };
    // The two extra sales differ only in their card fields: the credit sale has f5 and f6, the
    // debit sale f4, f35 and f38. Both are approved with code 000009 for 777.
    const char* const kCredit = "[2026-12-14 10:00:00] request=transaction clientref=9 did=D session= kind=auth "
                                "type=11 f3=[777] f5=[XXXXXXXXXXXX1111] f6=[XXXX] answer=approve code=000009";
    const char* const kDebit = "[2026-12-14 10:00:00] request=transaction clientref=9 did=D session= kind=auth "
                               "type=11 f3=[777] f4=[XXXX] f35=[PIN] f38=[123456] answer=approve code=000009";
    const Case cases[] = {
        {"answer cut", " cut=60", "", true},
        {"killed 2 s after the answer", "", "[2026-12-14 10:00:02] campaign=server-kill\n", true},
        {"killed long after the answer", "", "[2026-12-14 10:00:40] campaign=server-kill\n", false},
        {"answer delivered, server alive", "", "", false},
    };
    for (const auto& c : cases) {
        for (const bool debit : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (debit ? ", debit" : ", credit"));
            // Rewritten whole each time, so every case starts from the clean host record. It adds
            // one extra sale, marked cut or not, and an optional server-kill line that carries its
            // own newline.
            Write("hostsim-requests.log", std::string(kHost) + (debit ? kDebit : kCredit) + c.sale + "\n" + c.after);
            const CheckReport report = Check();
            // Example: a kill 2 s after a credit answer lapses, giving one lapsed entry of 7.77
            // and no approval-forgotten. The same kill after a debit sale gives no lapsed entry
            // and one approval-forgotten. A kill 40 s later behaves like no kill.
            const bool lapsed = c.lapsed && !debit;
            ASSERT_EQ(report.lapsed.size(), lapsed ? 1u : 0u);
            const Violation* forgotten = Find(report, "approval-forgotten");
            EXPECT_EQ(forgotten != nullptr, !lapsed);
            if (lapsed) {
                EXPECT_EQ(report.lapsed[0].amount, "7.77");
            }
        }
    }
    // An answer the lane heard was the server's: cut or not, it must be stored or reversed.
    Write("hostsim-requests.log", std::string(kHost) + kCredit + " cut=60\n");
    // Lane 3's reply carries auth=000009 although its status is Error. This ties the cut approval
    // to a lane, so it must be reported rather than lapse.
    Write("lane-replies.log",
          std::string(kLanes) + "lane=3 trace=L3-1 op=sale invoice=300001 amount=777 status=Error auth=000009 "
                                "record= code=004003 text=\n");
    const CheckReport heard = Check();
    EXPECT_TRUE(heard.lapsed.empty());
    EXPECT_NE(Find(heard, "approval-forgotten"), nullptr);
}

TEST(FaultScheduleTest, TheSeedFixesTheSchedule) {
    // Equal seeds must give identical schedules and a different seed a different one. They are
    // compared as text built from each event's time, name and pause.
    const auto a = DrawSchedule(42, 5, true), b = DrawSchedule(42, 5, true), c = DrawSchedule(43, 5, true);
    auto text = [](const std::vector<FaultEvent>& events) {
        std::string out;
        for (const auto& e : events) out += std::to_string(e.at_ms) + e.name + std::to_string(e.pause_ms) + ";";
        return out;
    };
    EXPECT_EQ(text(a), text(b));
    EXPECT_NE(text(a), text(c));
    const auto faults = CountFaults(a);
    // More than two distinct fault names must appear in one draw; the summary is printed on
    // failure.
    EXPECT_GT(faults.size(), 2u) << FaultSummary(faults);
    // Nothing in the last 15%: the site heals before the final checks.
    for (const auto& e : a) EXPECT_LE(e.at_ms, 5 * 60000 * 85 / 100) << e.name;
    // With the third argument false, seed 42 draws no disk-full fault.
    EXPECT_EQ(CountFaults(DrawSchedule(42, 5, false)).count("disk-full"), 0u);
}

}  // namespace
}  // namespace vendrix::campaign
