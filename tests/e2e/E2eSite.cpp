/*
 * Builds the whole test site in one process and the helpers the end-to-end tests drive it with.
 * Site::Start brings up the card-host simulator (and a modem simulator when a transport method
 * other than 0 is asked for), fills the merchant parameters, starts TLS and the host link, then
 * StartServer builds the reversal worker, the batch writer, the restored journal, the dispatcher,
 * the dial server and the lane listener in that order. StopServer takes them down in the reverse
 * order, and Restart and RestartInterfaces differ only in whether the reversal worker and journal
 * are kept. Lane wraps the lane client and folds its replies into an Outcome, the request builders
 * return item lists, and TearDown scans the log and database file for clear card data.
 */
#include "E2eSite.h"

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "batch/BatchClose.h"
#include "platform/SerialPort.h"
#include "host/DatawireChannel.h"
#include "support/TestCertificates.h"
#include "tools/hostsim/TestCa.h"
#include "tools/lane/LaneProtocol.h"

namespace vendrix::e2e {

using test::SimCertificates;

// ---- shared pieces ---------------------------------------------------------------------------

Secrets SiteSecrets() {
    // Fixed values so the shared key container and the lanes agree: Lane::Open logs in with
    // passphrase_a when no pass phrase is given.
    Secrets s;
    s.passphrase_a = "e2e test phrase A";
    s.passphrase_c = "e2e test phrase C";
    s.stored_data_passphrase = "e2e test stored-data text";
    s.bdk_hex = "0123456789ABCDEFFEDCBA9876543210";
    return s;
}

// Holder is a function-local static, so its key container is built once per test binary on first
// call, and its TempDir keeps the key file for as long as the crypto lives. A failed Start is only
// reported; the context is still returned.
CryptoContext& SharedCrypto() {
    struct Holder {
        TempDir dir;
        CryptoContext crypto{[](const std::string&) {}};
        Holder() {
            std::string error;
            if (!crypto.Start(dir.path() + "/vendrix.key", SiteSecrets(), &error)) {
                ADD_FAILURE() << "key container: " << error;
            }
        }
    };
    static Holder holder;
    return holder.crypto;
}

// One instance for the binary; every Lane constructor hands it to its client.
const lane::LaneCrypto& SharedLaneCrypto() {
    static lane::LaneCrypto crypto;
    return crypto;
}

namespace {

// Stops at the first line the table refuses and reports it; lines added before it stay in the
// table, but every caller then gives up on that table.
bool AddRules(hostsim::RuleTable& table, const std::vector<std::string>& rules) {
    std::string error;
    for (const auto& line : rules) {
        if (!table.AddLine(line, error)) {
            ADD_FAILURE() << "rule " << line << ": " << error;
            return false;
        }
    }
    return true;
}

}  // namespace

// ---- the site --------------------------------------------------------------------------------

Site::Site() {
    // The directory must exist before ServerLog writes into it; LogText later reads every file
    // found here.
    std::filesystem::create_directories(dir_.path() + "/logs");
    log_ = std::make_unique<ServerLog>(dir_.path() + "/logs", "KLT");
    critical_ = std::make_unique<CriticalStopRecord>(MonotonicTicks::Instance(), dir_.path() + "/CriticalInfo.Dat",
                                                     *log_);
    // Short polls keep tests fast; the login and drain deadlines still allow 3 s.
    session_timings_.receive_wait_ms = 20;
    session_timings_.reply_poll_ms = 10;
    session_timings_.marker_poll_ms = 10;
    session_timings_.login_deadline_ms = 3000;
    session_timings_.drain_ms = 3000;
}

Site::~Site() { Shutdown(); }

// stopped_ makes a second call (an explicit Shutdown, then the destructor) return at once. The log
// is stopped last so everything stopped before it can still write to it.
void Site::Shutdown() {
    if (stopped_) return;
    stopped_ = true;
    // The simulator outlives everything that might still call it.
    StopServer();
    if (sim_) sim_->Stop();
    if (modem_) modem_->Stop();
    link_.reset();
    provider_.Release();
    log_->Stop();
}

// Each part is stopped before any is destroyed. dispatch_to_ is cleared before the dispatcher
// stops, so a DispatchRound from a session or the reversal worker finds no dispatcher instead of a
// stopping one.
void Site::StopServer(bool keep_reversals) {
    // The shutdown sequence: no new lanes first, then the dispatcher and the batch writer, the
    // reversal worker (and its journal) last.
    server_.reset();
    dispatch_to_ = nullptr;
    if (dispatcher_) dispatcher_->Stop();
    if (dial_) dial_->Stop();
    if (writer_) writer_->Stop();
    if (reversals_) reversals_->Stop();
    if (journal_) journal_->Close();
    dispatcher_.reset();
    writer_.reset();
    dial_.reset();
    // With keep_reversals the worker and journal are stopped and closed but not destroyed, so
    // StartServer skips building them and starts the same objects again.
    if (keep_reversals) return;
    reversals_.reset();
    journal_.reset();
}

bool Site::Restart() {
    StopServer();
    // Requests entered before the restart are forgotten; only what the journal holds carries over.
    registry_.Clear();
    return StartServer(options_);
}

bool Site::RestartInterfaces() {
    StopServer(true);
    registry_.Clear();
    return StartServer(options_);
}

bool Site::Start(const SiteOptions& options) {
    // An empty path means the temporary directory could not be made.
    if (dir_.path().empty()) return false;
    options_ = options;

    // The card host.
    hostsim::HostSimOptions sim_options;
    sim_options.cert_pem = SimCertificates::Get().server.CertificatePem();
    sim_options.key_pem = SimCertificates::Get().server.KeyPem();
    sim_options.ping_ms = 5;
    // The rules are parsed once and copied to the modem options before sim_options is moved into
    // the simulator, so both simulators answer by the same table.
    if (!AddRules(sim_options.rules, options.rules)) return false;
    hostsim::ModemSimOptions modem_options;
    modem_options.rules = sim_options.rules;
    sim_ = std::make_unique<hostsim::HostSimServer>(std::move(sim_options));
    std::string error;
    if (!sim_->Start(error)) {
        ADD_FAILURE() << "simulator: " << error;
        return false;
    }
    if (!options.discovery_urls.empty()) sim_->SetDiscoveryUrls(options.discovery_urls);
    // Any nonzero method starts the modem simulator; StartServer then builds the dial server
    // because modem_ is set.
    if (options.transport_method != 0) {
        modem_ = std::make_unique<hostsim::ModemSimServer>(std::move(modem_options));
        if (!modem_->Start(error)) {
            ADD_FAILURE() << "modem simulator: " << error;
            return false;
        }
    }

    // The merchant parameters: discovery through the simulator, certificates checked.
    ParameterStore store = ParameterStore::Defaults();
    // Values laid over the defaults; the primary URL points at the simulator and the transport
    // method is the option's number as text.
    const std::pair<unsigned, std::string> values[] = {
        {kMerchantId, kSiteMerchant},           {kTerminalId, kSiteTerminal},
        {kDatawireId, "00011122233344455566"}, {kPrimaryUrl, sim_->HostText()},
        {kMerchantCategory, options.merchant_category},
        {kConnectOnStartup, "N"},             {kVerifySslCertificate, "Y"},
        {kTransportMethod, std::to_string(options.transport_method)}, {kIpConnectTimeout, "2"},
        {kAuthorizationPhone, "5551234"},
        {kUsePassword, "N"},
    };
    // The first value the store refuses ends Start with that number and value reported.
    for (const auto& [number, value] : values) {
        if (!store.SetValue(number, value)) {
            ADD_FAILURE() << "parameter " << number << " refused " << value;
            return false;
        }
    }
    parameters_.Replace(store);

    // The simulator's CA file lets the certificate check (Verify SSL set to Y) succeed on
    // loopback.
    if (!provider_.Start(SimCertificates::Get().ca_file)) {
        ADD_FAILURE() << "TLS provider: " << provider_.LastErrorText();
        return false;
    }
    // Built once here and never reset by StopServer, so the same link serves the server again
    // after Restart.
    link_ = std::make_unique<HostLink>(
        HostLinkContext{provider_, parameters_, hosts_, shutdown_, &notices_, *log_, MonotonicTicks::Instance(),
                        MonotonicTicks::Instance()});
    // A silent host is given up on after 1.5 s instead of the protocol's 35 s.
    link_->SetChannelSetup([](DatawireChannel& channel) { channel.SetResponseTimeout(1500); });
    return StartServer(options);
}

bool Site::StartServer(const SiteOptions& options) {
    CryptoContext& crypto = SharedCrypto();
    // The reversal worker, then the batch writer with the batch close and the journal in its
    // file, then the dispatcher.
    if (!reversals_) {
        journal_ = std::make_unique<ReversalJournalStore>(crypto, *log_);
        ReverseWorkerContext reverse{registry_, log_.get()};
        reverse.period_ms = 20;
        reverse.journal = journal_.get();
        reverse.shutdown = &shutdown_;
        reverse.clock = options.reversal_clock;
        // The worker reaches the dispatcher only through DispatchRound, which does nothing while
        // dispatch_to_ is null.
        reverse.dispatch = [this] { DispatchRound(); };
        reversals_ = std::make_unique<ReverseWorker>(reverse);
    }
    // Run every time, including on a worker kept by RestartInterfaces.
    if (!reversals_->Start()) {
        ADD_FAILURE() << "reversal worker: " << reversals_->LastErrorText();
        return false;
    }

    BatchCloseContext close{*link_, client_refs_, *critical_, parameters_, shutdown_};
    close.counters = &counters_;
    close.lineConnected = &line_connected_;
    close.dialPollMs = 10;
    DataWriterSetup setup;
    setup.registry = &registry_;
    setup.counters = &counters_;
    setup.crypto = &crypto;
    setup.parameters = &parameters_;
    setup.log = log_.get();
    setup.reversals = reversals_.get();
    setup.baseDirectory = dir_.path();
    // The batch close handler and settlement recovery are made from the same close context.
    setup.batchClose = MakeBatchCloseHandler(close);
    setup.recoverSettlement = MakeSettlementRecovery(close);
    setup.periodMs = 10;
    setup.workersRecordApprovals = options.workers_record_approvals;
    writer_ = std::make_unique<DataWriter>(setup);
    if (!writer_->Start()) {
        ADD_FAILURE() << "batch writer: " << writer_->ErrorText();
        return false;
    }
    // The journal lives in the writer's database file, so the writer must be started before the
    // journal is opened; the loaded entries are handed back to the worker.
    std::vector<JournalEntry> kept;
    if (!journal_->Open(writer_->Path()) || !journal_->Load(kept)) {
        ADD_FAILURE() << "reversal journal";
        return false;
    }
    reversals_->Restore(kept);

    // With start_dispatcher false the test calls StartDispatcher itself, and requests wait queued
    // until then.
    if (options.start_dispatcher && !StartDispatcher()) return false;

    if (modem_) {
        DialServerContext dial(registry_, parameters_, counters_, shutdown_, line_connected_);
        const std::string device = modem_->Device();
        // The int argument is ignored; every port opened goes to the modem simulator's device.
        dial.make_port = [device](int) { return MakeSerialPort(device); };
        dial.crypto = &crypto;
        dial.notices = &notices_;
        dial.log = log_.get();
        dial.timings = options.dial_timings;
        // Tests that give no clock of their own get the monotonic one.
        if (dial.timings.clock == nullptr) dial.timings.clock = &MonotonicTicks::Instance();
        dial.scan_ms = 10;
        dial_ = std::make_unique<DialBackupServer>(std::move(dial));
        if (!dial_->Start(1)) {
            ADD_FAILURE() << "dial link: " << dial_->LastErrorText();
            return false;
        }
    }

    SessionContext context{crypto,           registry_, parameters_, *critical_,          counters_,
                           writer_->Path(), shutdown_, *log_,       MonotonicTicks::Instance(), session_timings_};
    DataWriter* writer = writer_.get();
    // The raw writer pointer is still valid when sessions call it because StopServer destroys the
    // listener before the writer.
    context.check_database = [writer](std::string& error) { return writer->CheckDatabase(error); };
    context.dispatch = [this] { DispatchRound(); };
    server_ = std::make_unique<ClientServer>(context);
    WSServerTimings listener;
    listener.limit_one_recheck_ms = 20;
    listener.socket_timeout_ms = 5000;
    server_->SetTimings(listener);
    server_->SetConnectionLimit(options.connection_limit);
    // Port 0 lets the system pick a free port, read back through Port(); any nonzero result is a
    // failure.
    if (server_->Start(0) != 0) {
        ADD_FAILURE() << "listener did not start, errno " << server_->LastSocketError();
        return false;
    }
    return true;
}

bool Site::StartDispatcher() {
    DispatcherContext context{registry_, parameters_, *link_, client_refs_, counters_, shutdown_};
    context.crypto = &SharedCrypto();
    context.reversals = reversals_.get();
    context.journal = journal_.get();
    context.notices = &notices_;
    context.log = log_.get();
    context.timings.scan_ms = 10;
    context.timings.stop_check_ms = 10;
    context.timings.stop_drain_ms = 2000;
    context.timings.dial_poll_ms = 10;
    context.timings.dial_retry_wait_ms = 50;
    context.line_connected = &line_connected_;
    // With this set, a dispatcher worker that got an approval calls RecordApproved on the writer;
    // otherwise the writer's own scan records it.
    if (options_.workers_record_approvals) {
        DataWriter* writer = writer_.get();
        context.record_approved = [writer] { writer->RecordApproved(); };
    }
    dispatcher_ = std::make_unique<HostInterface>(context);
    if (!dispatcher_->Start()) {
        ADD_FAILURE() << "dispatcher: " << dispatcher_->LastErrorText();
        return false;
    }
    // Published only after Start succeeded, so DispatchRound never reaches a dispatcher that
    // failed to start.
    dispatch_to_ = dispatcher_.get();
    return true;
}

void Site::DispatchRound() {
    if (HostInterface* dispatcher = dispatch_to_.load()) dispatcher->RunRound();
}

// -1 before the listener starts and after StopServer destroyed it.
int Site::Port() const { return server_ ? server_->BoundPort() : -1; }

// Both simulators get the new table only when every line parses; otherwise their rules stay as
// they were.
void Site::SetRules(const std::vector<std::string>& rules) {
    hostsim::RuleTable table;
    if (AddRules(table, rules)) {
        sim_->SetRules(table);
        if (modem_) modem_->SetRules(table);
    }
}

// Copy, change, replace: a refused value is reported, and the snapshot is still put back with that
// number unchanged.
void Site::SetParameter(unsigned number, const std::string& value) {
    ParameterStore store = parameters_.Snapshot();
    EXPECT_TRUE(store.SetValue(number, value)) << number;
    parameters_.Replace(store);
}

std::vector<hostsim::RecordedRequest> Site::HostRequests() const { return sim_->Requests(); }
void Site::ClearHostRequests() { sim_->ClearRequests(); }

std::vector<hostsim::RecordedRequest> Site::ModemRequests() const {
    return modem_ ? modem_->Requests() : std::vector<hostsim::RecordedRequest>{};
}

// A read-only connection of its own, so the test reads without going through the writer.
std::vector<Row> Site::Rows() const {
    std::vector<Row> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(DatabasePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << DatabasePath();
        // The handle can be allocated even when opening fails, so it is closed here too.
        sqlite3_close(db);
        return rows;
    }
    sqlite3_busy_timeout(db, 2000);  // this reader only: the writer may be mid-statement
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT * FROM BATCH ORDER BY Id", -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            Row row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                const unsigned char* text = sqlite3_column_text(statement, i);
                // NULL columns read back as "<null>" so a missing value is told apart from an
                // empty one.
                row[sqlite3_column_name(statement, i)] =
                    text != nullptr ? reinterpret_cast<const char*>(text) : "<null>";
            }
            rows.push_back(std::move(row));
        }
    } else {
        ADD_FAILURE() << sqlite3_errmsg(db);
    }
    // Also reached when prepare failed; SQLite treats finalizing a null statement as a no-op.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

// Reformats SQLite's number text: "10" becomes "10.00" and "15.5" becomes "15.50"; a missing
// column gives "<no column>" and NULL stays "<null>".
std::string Money(const Row& row, const std::string& column) {
    const auto it = row.find(column);
    if (it == row.end()) return "<no column>";
    if (it->second == "<null>") return it->second;
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", std::strtod(it->second.c_str(), nullptr));
    return text;
}

std::string Site::LogText() {
    // After Shutdown the log has already been stopped, so only a running log is flushed.
    if (!stopped_) log_->Flush();
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path() + "/logs")) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        all += text.str();
    }
    return all;
}

int Site::LogCount(const std::string& what) { return Count(LogText(), what); }

void ExpectNoCardData(const std::string& text, const std::string& where) {
    for (const char* clear : {kVisa, kDebitAccount, kDebitTrack, kPinBlock}) {
        EXPECT_EQ(Count(text, clear), 0) << "clear card data in " << where;
    }
    // Masked items keep their name; every character of the value must be hidden.
    for (const std::string name : {"CVVData=", "PINBlock=", "ExpDate="}) {
        // For each occurrence, the value runs up to a field separator, a line end or "]".
        // "CVVData=XXX]" passes, "CVVData=9X7" fails, and an empty value passes.
        for (std::size_t p = text.find(name); p != std::string::npos; p = text.find(name, p + 1)) {
            const std::size_t start = p + name.size();
            std::size_t end = start;
            while (end < text.size() && text[end] != '\x1C' && text[end] != '\r' && text[end] != '\n' &&
                   text[end] != ']')
                ++end;
            EXPECT_EQ(text.substr(start, end - start).find_first_not_of('X'), std::string::npos)
                << name << " not masked in " << where;
        }
    }
    // The CVV as the host message field carries it (never logged, the message is "{Truncated}").
    EXPECT_EQ(Count(text, std::string("\x1C") + kCvv + "\x1C"), 0) << where;
}

void E2eTest::TearDown() {
    // Taken before Shutdown, because DatabasePath is empty once the writer is destroyed.
    const std::string database = site_.DatabasePath();
    site_.Shutdown();
    // Read after Shutdown, so every line the stopped parts wrote is in the files.
    const std::string log = site_.LogText();
    // A log without any connection line would make the card-data scan prove nothing.
    EXPECT_GT(Count(log, "Socket Connect from "), 0) << "the log scan found no traffic to look at";
    ExpectNoCardData(log, "the log");
    // Empty when the writer never started, so there is no file to scan.
    if (!database.empty()) {
        std::ifstream in(database, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        ExpectNoCardData(bytes.str(), "the database file");
    }
}

// ---- lanes -----------------------------------------------------------------------------------

std::string Outcome::Element(const std::string& name) const {
    std::string value;
    return lane::LaneProtocol::ElementText(document, name, value) ? value : "<missing>";
}

bool Lane::Open(int port, const std::string& password, const std::string& pass_phrase) {
    // Loopback only, with a 2 s connect timeout.
    if (!client_.Connect("127.0.0.1", static_cast<std::uint16_t>(port), 2000)) return false;
    lane::LaneLogin login;
    login.pass_phrase = pass_phrase.empty() ? SiteSecrets().passphrase_a : pass_phrase;
    login.password = password;
    return client_.Login(login);
}

Outcome Lane::Send(const Items& items, const std::string& trace, bool abort_after_queued) {
    lane::LaneRequest request;
    request.items = items;
    request.trace = trace;
    request.abort_after_queued = abort_after_queued;
    std::vector<lane::LaneReply> replies;
    Outcome out;
    out.ok = client_.Exchange(request, replies);
    out.error = client_.Error();
    for (const auto& reply : replies) {
        // Non-final replies only set queued; the final reply fills the rest, and if more than one
        // were final the last would win.
        if (!reply.final) {
            out.queued = out.queued || lane::LaneProtocol::IsQueuedReply(reply.fields);
            continue;
        }
        out.encrypted = reply.encrypted;
        out.document = reply.document;
        out.fields = reply.fields;
    }
    return out;
}

// An abort gets no reply, so only the exchange's own result is returned.
bool Lane::SendAbort(const std::string& trace) {
    lane::LaneRequest request;
    request.abort = true;
    request.trace = trace;
    std::vector<lane::LaneReply> replies;
    return client_.Exchange(request, replies);
}

// ---- requests --------------------------------------------------------------------------------

namespace {

Items Common(const std::string& type, const std::string& code) {
    return {{"TStream", "Transaction"}, {"TranType", type},        {"TranCode", code},
            {"MerchantID", kSiteMerchant}, {"ClientID", "E2E-LANE-01"}};
}

}  // namespace

// Only the first item with that name is replaced, e.g. With(items, "AcctNo", x) changes the
// account in place; a name not present is appended at the end.
Items With(Items items, const std::string& name, const std::string& value) {
    for (auto& item : items) {
        if (item.first == name) {
            item.second = value;
            return items;
        }
    }
    items.emplace_back(name, value);
    return items;
}

// RefNo reuses the invoice number.
Items CreditRequest(const std::string& code, const std::string& amount, const std::string& invoice) {
    Items items = Common("Credit", code);
    items.insert(items.end(), {{"InvoiceNo", invoice},
                               {"RefNo", invoice},
                               {"AcctNo", kVisa},
                               {"ExpDate", kVisaExpiry},
                               {"CVVData", kCvv},
                               {"Purchase", amount}});
    return items;
}

Items CreditSale(const std::string& amount, const std::string& invoice, const std::string& account) {
    // A credit sale is a credit request with code "Sale", its account swapped for the one given.
    return With(CreditRequest("Sale", amount, invoice), "AcctNo", account);
}

Items DebitSale(const std::string& amount, const std::string& cash_back, const std::string& invoice) {
    Items items = Common("Debit", "Sale");
    items.insert(items.end(), {{"InvoiceNo", invoice},
                               {"RefNo", invoice},
                               {"Track2", kDebitTrack},
                               {"Purchase", amount},
                               {"PINBlock", kPinBlock},
                               {"DervdKey", kKsn}});
    // An empty cash-back amount leaves the item out altogether.
    if (!cash_back.empty()) items.emplace_back("CashBack", cash_back);
    return items;
}

Items ByRecordNo(const std::string& code, const std::string& record_no, const std::string& amount,
                 const std::string& invoice) {
    Items items = Common("Credit", code);
    items.insert(items.end(),
                 {{"InvoiceNo", invoice}, {"RefNo", invoice}, {"RecordNo", record_no}, {"Purchase", amount}});
    return items;
}

Items Admin(const std::string& code) {
    return {{"TStream", "Admin"},
            {"TranType", "Administrative"},
            {"TranCode", code},
            {"MerchantID", kSiteMerchant},
            {"ClientID", "E2E-LANE-01"}};
}

bool WaitFor(const std::function<bool()>& condition, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The condition is tested before the deadline, so even a timeout of 0 checks it once.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    // Counts matches without overlap, since the search resumes after each match: "aa" occurs once
    // in "aaa".
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
    return n;
}

std::vector<hostsim::RecordedRequest> OfKind(const std::vector<hostsim::RecordedRequest>& requests,
                                             const std::string& kind, const std::string& type) {
    std::vector<hostsim::RecordedRequest> out;
    for (const auto& r : requests) {
        // Records with no payload, such as the modem's dial commands, are skipped before parsing.
        if (r.payload.empty()) continue;
        const hostsim::HostMessage message = hostsim::ParseHostMessage(r.payload);
        if (message.KindName() != kind) continue;
        // An empty type matches every type code of the kind.
        if (!type.empty() && message.type_code != type) continue;
        out.push_back(r);
    }
    return out;
}

}  // namespace vendrix::e2e
