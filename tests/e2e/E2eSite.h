#pragma once
// One whole site in the test process: the lane listener, the dispatcher with its reversal worker,
// the batch writer with the batch close, all on a fresh working directory with a real SQLite
// file, a log of their own, and a card-host simulator reached over real TLS on loopback. Lanes
// are the real lane client library. Waits are shortened; nothing here waits out a protocol time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "batch/DataWriter.h"
#include "batch/ReversalJournalStore.h"
#include "client/ClientServer.h"
#include "client/SessionContext.h"
#include "config/CriticalStopRecord.h"
#include "config/ParameterStore.h"
#include "config/PlatformConfig.h"
#include "crypto/CryptoContext.h"
#include "crypto/Secrets.h"
#include "host/ClientRefGenerator.h"
#include "host/HostLink.h"
#include "host/HostList.h"
#include "host/SecurityProvider.h"
#include "log/ServerLog.h"
#include "platform/Event.h"
#include "platform/NoticeQueue.h"
#include "platform/Tick.h"
#include "support/TempDir.h"
#include "tools/hostsim/HostSimServer.h"
#include "tools/hostsim/ModemSimServer.h"
#include "tools/lane/LaneClient.h"
#include "tools/lane/LaneCrypto.h"
#include "transaction/BatchCounters.h"
#include "transaction/DialBackupServer.h"
#include "transaction/HostInterface.h"
#include "transaction/RequestRegistry.h"
#include "transaction/ReverseWorker.h"

namespace vendrix::e2e {

using lane::Item;
using Items = std::vector<Item>;

// Card data the tests send; the log scan looks for each of these.
inline constexpr const char* kVisa = "4111111111111111";
inline constexpr const char* kVisaExpiry = "1229";
inline constexpr const char* kCvv = "987";
inline constexpr const char* kDebitTrack = "4000056655665556=29121011234567";
inline constexpr const char* kDebitAccount = "4000056655665556";
inline constexpr const char* kPinBlock = "1A2B3C4D5E6F7089";
inline constexpr const char* kKsn = "FFFF9876543210E00001";
inline constexpr const char* kSiteMerchant = "445566778899";
inline constexpr const char* kSiteTerminal = "000042";

// Test-only secrets; a deployment gets random ones.
Secrets SiteSecrets();
// One started key container for the test binary (making the RSA key takes a moment).
CryptoContext& SharedCrypto();
// The lanes' side of the cryptography, shared by every lane of the binary.
const lane::LaneCrypto& SharedLaneCrypto();

using test::TempDir;

// What a site is started with.
struct SiteOptions {
    std::vector<std::string> rules;  // simulator rule lines, in matching order
    int connection_limit = 20;
    bool start_dispatcher = true;    // false: the test starts it (requests then wait in Queued)
    std::string merchant_category = "0";
    // TRANSPORT METHOD; with 1 or 2 the dial link runs on the simulator's modem, which answers
    // by the same rules (request=modem, request=dial).
    int transport_method = 0;
    std::vector<std::string> discovery_urls;  // what discovery lists; empty: the simulator itself
    DialTimings dial_timings;                 // the dial link's waits
    const TickSource* reversal_clock = nullptr;  // the reversal worker's pauses; null: the monotonic clock
    // The host worker that got an approval records it (as the server does); false: the batch
    // writer thread's scan records it.
    bool workers_record_approvals = true;
};

// A row of the BATCH table, column name -> text (NULL reads as "<null>").
using Row = std::map<std::string, std::string>;

// An amount column with two decimals. The columns are declared "money", so SQLite keeps the
// value as a number ("10.00" reads back as "10", "15.50" as "15.5").
std::string Money(const Row& row, const std::string& column);

class Site {
public:
    Site();
    ~Site();  // the shutdown sequence: listener, dispatcher, writer, reversal worker, simulator
    Site(const Site&) = delete;
    Site& operator=(const Site&) = delete;

    // Everything but (optionally) the dispatcher. False with a failure already reported.
    bool Start(const SiteOptions& options);
    bool StartDispatcher();
    // The shutdown sequence (also run by the destructor); safe to call twice.
    void Shutdown();
    // The server stopped and started again on the same files, as a new process would: every
    // worker and the listener are made anew (nothing kept in memory), the registry is cleared
    // and the journal restored. The card host stays as it is. False with a failure reported.
    bool Restart();
    // The interfaces stopped and started again, as a SIGHUP does: the same reversal worker and
    // journal are stopped and started (what the worker holds in memory stays), the others are
    // made anew, the registry is cleared and the journal restored.
    bool RestartInterfaces();

    int Port() const;
    void SetRules(const std::vector<std::string>& rules);
    // Starts or ends an outage of the card host (see HostSimServer::SetOutage).
    void SetHostOutage(hostsim::HostSimServer::Outage outage) { sim_->SetOutage(outage); }
    void SetParameter(unsigned number, const std::string& value);

    // Host requests the simulator received (authorizations, reversals, settlement records).
    std::vector<hostsim::RecordedRequest> HostRequests() const;
    void ClearHostRequests();
    // Stops the HTTPS card host: from then on every IP connection is refused.
    void StopCardHost() { sim_->Stop(); }
    // What the modem received: "dial" (ATDT commands) and "modem" (card-host messages).
    std::vector<hostsim::RecordedRequest> ModemRequests() const;

    // Every row of BATCH in Id order, read on a connection of the test's own.
    std::vector<Row> Rows() const;
    std::string DatabasePath() const { return writer_ ? writer_->Path() : std::string(); }

    // The text of every log file written so far (flushed first).
    std::string LogText();
    // Number of times `what` occurs in the log.
    int LogCount(const std::string& what);

    RequestRegistry& Registry() { return registry_; }
    ClientServer& Server() { return *server_; }
    CriticalStopRecord& Critical() { return *critical_; }
    DataWriter& Writer() { return *writer_; }
    ReversalJournalStore& Journal() { return *journal_; }
    const std::string& Dir() const { return dir_.path(); }

private:
    bool StartServer(const SiteOptions& options);
    // The round the sessions and the reversal worker run once they entered a request.
    void DispatchRound();
    void StopServer(bool keep_reversals = false);

    TempDir dir_;
    SiteOptions options_;
    std::unique_ptr<ServerLog> log_;
    ParameterHolder parameters_;
    std::unique_ptr<CriticalStopRecord> critical_;
    RequestRegistry registry_;
    BatchCounters counters_;
    Event shutdown_{Event::Mode::Manual};
    NoticeQueue notices_;
    std::unique_ptr<hostsim::HostSimServer> sim_;
    SecurityProvider provider_;
    HostList hosts_;
    std::unique_ptr<HostLink> link_;
    ClientRefGenerator client_refs_;
    std::unique_ptr<ReversalJournalStore> journal_;
    std::unique_ptr<ReverseWorker> reversals_;
    std::unique_ptr<DataWriter> writer_;
    std::unique_ptr<HostInterface> dispatcher_;
    std::atomic<HostInterface*> dispatch_to_{nullptr};  // the dispatcher while it runs
    std::unique_ptr<ClientServer> server_;
    std::unique_ptr<hostsim::ModemSimServer> modem_;
    Event line_connected_{Event::Mode::Manual};
    std::unique_ptr<DialBackupServer> dial_;
    SessionTimings session_timings_;
    bool stopped_ = false;
};

// ---- lanes -----------------------------------------------------------------------------------

// One exchange as the lane saw it.
struct Outcome {
    bool ok = false;            // the lane got its final reply
    std::string error;          // the lane's transport or protocol error
    bool queued = false;        // a "Queued" acknowledgement came first
    bool encrypted = false;     // the final reply came encrypted
    std::string document;       // the final reply, clear
    lane::ReplyFields fields;   // of the final reply

    // The text of the first <name> element of the final reply, "<missing>" when absent.
    std::string Element(const std::string& name) const;
};

class Lane {
public:
    Lane() : client_(SharedLaneCrypto()) { client_.SetReplyTimeout(10000); }
    // Connects and logs in with key A (and `password`); false with the refusal in LoginReply().
    bool Open(int port, const std::string& password = {}, const std::string& pass_phrase = {});
    Outcome Send(const Items& items, const std::string& trace = "E2E", bool abort_after_queued = false);
    // A kind "A" message: it gets no reply.
    bool SendAbort(const std::string& trace = "E2E");
    const lane::ReplyFields& LoginReply() const { return client_.LoginReply(); }
    const std::string& Error() const { return client_.Error(); }
    void Close() { client_.Close(); }

private:
    lane::LaneClient client_;
};

// ---- requests --------------------------------------------------------------------------------

Items CreditSale(const std::string& amount, const std::string& invoice, const std::string& account = kVisa);
Items CreditRequest(const std::string& code, const std::string& amount, const std::string& invoice);
Items DebitSale(const std::string& amount, const std::string& cash_back, const std::string& invoice);
Items ByRecordNo(const std::string& code, const std::string& record_no, const std::string& amount,
                 const std::string& invoice);
Items Admin(const std::string& code);
// Replaces or appends one item.
Items With(Items items, const std::string& name, const std::string& value);

// Polls `condition` every few milliseconds until it holds or `timeout_ms` passes.
bool WaitFor(const std::function<bool()>& condition, int timeout_ms = 5000);

int Count(const std::string& text, const std::string& what);

// Host requests of one card-host kind ("auth", "header", "detail", "trailer") and, for
// authorizations, one type code (empty: any).
std::vector<hostsim::RecordedRequest> OfKind(const std::vector<hostsim::RecordedRequest>& requests,
                                             const std::string& kind, const std::string& type = {});

// The fixture: a started site per test.
class E2eTest : public ::testing::Test {
protected:
    // Starts the site with the given options; a test calls it first.
    void StartSite(const SiteOptions& options = {}) { ASSERT_TRUE(site_.Start(options)); }
    // A lane logged in to the site.
    std::unique_ptr<Lane> OpenLane() {
        auto lane = std::make_unique<Lane>();
        EXPECT_TRUE(lane->Open(site_.Port())) << lane->Error();
        return lane;
    }

    // Every test ends with the site shut down and its log and database searched for card data.
    void TearDown() override;

    Site site_;
};

// No clear account number, track, CVV or PIN block in `text` (a log or a database file).
void ExpectNoCardData(const std::string& text, const std::string& where);

}  // namespace vendrix::e2e
