/*
 * Runs each campaign lane as its own thread that loops until Stop sets stop_. On each pass the
 * lane sometimes reconnects, then draws a fault and a request from its own seeded random stream,
 * builds the request's command-line words, sends them through Exchange and appends the outcome to
 * the replies file through Record. Exchange parses the words, applies the fault and turns the
 * final reply, or its absence, into a LaneReply. mutex_ guards the replies file, the fault
 * counters and the admin sequence. Admin sends one request on a fresh connection and records it
 * the same way.
 */
#include "tools/campaign/CampaignLanes.h"

#include <chrono>

#include "tools/campaign/FaultSchedule.h"
#include "tools/lane/LaneProtocol.h"
#include "tools/lane/LaneRequestForm.h"

namespace vendrix::campaign {

namespace {

enum LaneFault { kNoFault, kDisconnect, kAbort };

// Turns cents into dollar text, e.g. 1234 → "12.34" and 5 → "0.05"; callers pass positive amounts.
std::string AmountText(long long cents) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld.%02lld", cents / 100, cents % 100);
    return buf;
}

// The result of ElementText is not checked; the text starts out empty.
std::string Element(const std::string& document, const char* name) {
    std::string value;
    lane::LaneProtocol::ElementText(document, name, value);
    return value;
}

// Sleeps in 50 ms steps so Stop is seen within about 50 ms; a request of 120 ms sleeps 150 ms
// (steps at 0, 50 and 100), and a stop already set means no sleep.
void Pause(const std::atomic<bool>& stop, int ms) {
    for (int waited = 0; waited < ms && !stop.load(); waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace

CampaignLanes::CampaignLanes(const lane::LaneCrypto& crypto, LaneSetup setup)
    : crypto_(crypto), setup_(std::move(setup)) {
    // replies_ is guarded by mutex_ even here; append mode keeps lines from an earlier run.
    MutexLock lock(mutex_);
    replies_.open(setup_.replies_path, std::ios::app);
}

// Joining the threads here keeps Run from touching members after they are destroyed.
CampaignLanes::~CampaignLanes() { Stop(); }

void CampaignLanes::Start() {
    // Lanes are numbered from 1; the number feeds the random seed, the invoice and the trace.
    for (int lane = 1; lane <= setup_.lanes; ++lane) threads_.emplace_back([this, lane] { Run(lane); });
}

// Run checks stop_ only at the top of its loop and inside Pause, so a request already under way
// runs to its end, which can take up to the reply timeout.
void CampaignLanes::Stop() {
    stop_.store(true);
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

std::map<std::string, int> CampaignLanes::LaneFaults() const {
    MutexLock lock(mutex_);
    return lane_faults_;
}

// The time is taken before the lock, so two lanes can write their lines slightly out of `at`
// order; flushing each line keeps the file complete up to the last recorded outcome.
void CampaignLanes::Record(const LaneReply& reply) {
    LaneReply stamped = reply;
    char at[32];
    std::snprintf(at, sizeof at, "%.1f",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
    stamped.at = at;
    MutexLock lock(mutex_);
    replies_ << LaneReplyLine(stamped) << '\n';
    replies_.flush();
}

void CampaignLanes::CountFault(const std::string& name) {
    MutexLock lock(mutex_);
    // operator[] starts a new counter at zero.
    ++lane_faults_[name];
}

bool CampaignLanes::Open(lane::LaneClient& client) {
    // Open also sets the full reply timeout again, so the 1 ms timeout a disconnect fault sets
    // lasts only until the next Open.
    client.Close();
    client.SetReplyTimeout(setup_.reply_timeout_ms);
    if (!client.Connect("127.0.0.1", setup_.port, 3000)) return false;
    lane::LaneLogin login;
    login.pass_phrase = setup_.passphrase_a;
    if (client.Login(login)) return true;
    // A failed login leaves the client closed, so Run pauses and tries Open again.
    client.Close();
    return false;
}

LaneReply CampaignLanes::Exchange(lane::LaneClient& client, const std::string& lane_name,
                                  const std::vector<std::string>& words, const std::string& op,
                                  const std::string& invoice, long long cents, int fault) {
    LaneReply out;
    out.lane = lane_name;
    out.op = op;
    out.invoice = invoice;
    // Batch summaries and admin requests pass 0 and get an empty amount.
    out.amount = cents > 0 ? std::to_string(cents) : "";
    lane::LaneRequestForm form;
    std::string error;
    // A request the form rejects is never sent and is recorded as "Error".
    if (!lane::LaneRequestForm::Parse(words, form, error)) {
        out.status = "Error";
        out.text = "bad request: " + error;
        return out;
    }
    lane::LaneRequest request = form.Realize(1);
    out.trace = request.trace;
    if (fault == kAbort) request.abort_after_queued = true;
    // With a 1 ms timeout the lane stops waiting right after sending, and the Close below drops
    // the connection while the server still holds the request.
    if (fault == kDisconnect) client.SetReplyTimeout(1);
    std::vector<lane::LaneReply> replies;
    const bool ok = client.Exchange(request, replies);
    if (fault == kDisconnect) client.Close();
    const lane::LaneReply* final_reply = nullptr;
    // When several replies are final, the last one wins.
    for (const auto& r : replies)
        if (r.final) final_reply = &r;
    if (!final_reply) {
        out.status = "Lost";
        out.text = fault == kDisconnect ? "lane disconnected after sending"
                   : fault == kAbort    ? "lane aborted"
                                        : (ok ? "no final reply" : client.Error());
        // After a lost reply with no fault, the connection is closed so the next request starts on
        // a new one.
        if (fault == kNoFault) client.Close();
        return out;
    }
    out.status = final_reply->fields.status;
    out.code = final_reply->fields.return_code;
    out.text = final_reply->fields.text;
    // A reply without CmdResponse keeps its first 160 characters as the text, so the checker can
    // see what came back.
    if (!final_reply->fields.found) out.text = "reply without CmdResponse: " + final_reply->document.substr(0, 160);
    out.auth = Element(final_reply->document, "AuthCode");
    out.record = Element(final_reply->document, "RecordNo");
    // A final reply can come with a failed exchange; the connection is then dropped and Run
    // reconnects.
    if (!ok) client.Close();
    return out;
}

void CampaignLanes::Run(int lane) {
    // Each lane gets its own stream from the campaign seed, e.g. seed 7, lane 2 → 7 × 1000003 + 2
    // = 7000023.
    SeededRandom random(setup_.seed * 1000003u + static_cast<std::uint64_t>(lane));
    lane::LaneClient client(crypto_);
    const std::string name = std::to_string(lane);
    const std::string merchant = setup_.merchant;
    std::string last_sale_record;
    long long last_sale_cents = 0;
    for (int sequence = 1; !stop_.load(); ++sequence) {
        if (random.Chance(3) && client.Connected()) {
            client.Close();
            CountFault("lane-reconnect");
        }
        if (!client.Connected() && !Open(client)) {
            Pause(stop_, 500);
            continue;
        }
        // Lane 3, sequence 42 gives invoice 300042 and trace "L3-42"; invoices stay unique while
        // sequence is below 100000.
        const std::string invoice = std::to_string(lane * 100000 + sequence);
        const std::string trace = "L" + name + "-" + std::to_string(sequence);
        int fault = kNoFault;
        // An abort is drawn only when no disconnect was drawn, so a request carries at most one
        // fault.
        if (random.Chance(4)) fault = kDisconnect;
        else if (random.Chance(3)) fault = kAbort;
        const long long cents = random.Between(100, 9999);
        // choice picks the operation by band: up to 12 a void (only when an approved credit sale
        // is waiting, otherwise a credit sale), up to 55 a credit sale, up to 80 a debit sale, up
        // to 93 a return, and anything higher a batch summary.
        const int choice = static_cast<int>(random.Between(1, 100));
        std::vector<std::string> words;
        std::string op;
        long long amount = cents;
        if (choice <= 12 && !last_sale_record.empty()) {
            op = "void";
            amount = last_sale_cents;
            words = {"void", "--merchant", merchant, "--record-no", last_sale_record, "--amount", AmountText(amount)};
            // Cleared even if the void fails, so each approved sale is the target of at most one
            // void.
            last_sale_record.clear();
        } else if (choice <= 55) {
            op = "sale";
            words = {"sale", "--merchant", merchant, "--acct", kCreditAccount, "--exp", "1230", "--amount",
                     AmountText(cents)};
        } else if (choice <= 80) {
            op = "debit-sale";
            words = {"debit-sale", "--merchant", merchant, "--track2", kDebitTrack, "--amount", AmountText(cents),
                     "--pin-block", kPinBlock, "--dervd-key", "FFFF9876543210E00001"};
        } else if (choice <= 93) {
            op = "return";
            words = {"return", "--merchant", merchant, "--acct", kCreditAccount, "--exp", "1230", "--amount",
                     AmountText(cents)};
        } else {
            op = "batch-summary";
            amount = 0;
            words = {"batch-summary", "--merchant", merchant};
        }
        // Batch summaries carry no invoice, and voids carry no --ref.
        if (op != "batch-summary") {
            words.insert(words.end(), {"--invoice", invoice});
            if (op != "void") words.insert(words.end(), {"--ref", invoice});
        }
        words.insert(words.end(), {"--trace", trace});
        if (fault == kDisconnect) CountFault("lane-disconnect");
        if (fault == kAbort) CountFault("lane-abort");
        // Counted before sending, so Sales() includes requests that were lost or declined.
        if (op == "sale" || op == "debit-sale" || op == "return") ++sales_;
        LaneReply reply = Exchange(client, name, words, op, invoice, amount, fault);
        // Only approved credit sales become void targets, since a void needs the record number.
        if (op == "sale" && reply.status == "Approved") {
            last_sale_record = reply.record;
            last_sale_cents = cents;
        }
        Record(reply);
        Pause(stop_, static_cast<int>(random.Between(100, 1200)));
    }
    // The loop ends only through stop_.
    client.Close();
}

LaneReply CampaignLanes::Admin(const std::string& op, int timeout_ms) {
    // The sequence is taken under the lock because admin requests can run on several threads at
    // once.
    int sequence;
    {
        MutexLock lock(mutex_);
        sequence = ++admin_sequence_;
    }
    lane::LaneClient client(crypto_);
    LaneReply out;
    out.lane = "admin";
    out.op = op;
    out.trace = "A-" + std::to_string(sequence);
    // A login failure is recorded as "Lost", with the admin trace, and nothing is sent.
    if (!Open(client)) {
        out.status = "Lost";
        out.text = "cannot log in: " + client.Error();
        Record(out);
        return out;
    }
    // Admin requests such as batch-close get a caller-chosen timeout instead of the lanes'
    // timeout.
    client.SetReplyTimeout(timeout_ms);
    out = Exchange(client, "admin", {op, "--merchant", setup_.merchant, "--trace", out.trace}, op, "", 0, kNoFault);
    client.Close();
    Record(out);
    return out;
}

}  // namespace vendrix::campaign
