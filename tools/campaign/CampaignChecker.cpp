/*
 * Checks a finished campaign by comparing three records: the lanes' reply lines, the card host's
 * message record and the server's SQLite database, and turns each mismatch into a Violation on a
 * CheckReport. CheckCampaign first reads the lane replies and indexes them by auth code and, for
 * sales with no auth, by amount. It then walks the host record, collecting approvals, reversals
 * and the detail records of sessions whose trailer settled, and reads BATCH and REVERSAL_JOURNAL
 * through Database. Lanes are cross-checked against batch rows, approvals against settlements, and
 * host totals against batch totals; ScanFiles runs last and searches the site directory for card
 * data. LaneReplyLine writes the same key=value line that ParseLaneReplyLine reads.
 */
#include "tools/campaign/CampaignChecker.h"

#include <sqlite3.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

namespace vendrix::campaign {

namespace fs = std::filesystem;

namespace {

// The order of these keys is the order of words in LaneReplyLine. Every key here has a case in
// LaneField, which LaneReplyLine relies on when it dereferences the result.
const char* const kLaneKeys[] = {"lane", "trace", "op", "invoice", "amount", "status", "auth", "record", "code", "at"};

// Returns null for an unknown key, so ParseLaneReplyLine skips words it does not know.
std::string* LaneField(LaneReply& r, const std::string& key) {
    if (key == "lane") return &r.lane;
    if (key == "trace") return &r.trace;
    if (key == "op") return &r.op;
    if (key == "invoice") return &r.invoice;
    if (key == "amount") return &r.amount;
    if (key == "status") return &r.status;
    if (key == "auth") return &r.auth;
    if (key == "record") return &r.record;
    if (key == "code") return &r.code;
    if (key == "at") return &r.at;
    return nullptr;
}

// Whole cents of a money text ("12.5" -> 1250, "-3" -> -300).
long long Cents(const std::string& text) {
    // strtod reads the leading number and gives 0 for text that is not one; llround rounds to the
    // nearest cent, so "0.1" becomes 10 and not 9.
    if (text.empty()) return 0;
    return std::llround(std::strtod(text.c_str(), nullptr) * 100.0);
}

// One card-host message from the record: the fields by number and what the host answered.
struct HostEntry {
    std::string request, session, kind, type, answer;
    std::map<int, std::string> fields;
    // Filled only for "detail" lines; record_codes[i] belongs to records[i]. Other kinds fill
    // `fields` instead.
    std::vector<std::map<int, std::string>> records;  // settlement details
    std::vector<std::string> record_codes;
    bool Approved() const {
        // rfind with position 0 is a prefix test: answers starting with "approve" or "partial"
        // count as approved.
        return answer.rfind("approve", 0) == 0 || answer.rfind("partial", 0) == 0;
    }
    std::string AnswerCode() const {
        const auto at = answer.find("code=");
        // Takes the six characters after "code=", or empty when the answer has none.
        return at == std::string::npos ? std::string() : answer.substr(at + 5, 6);
    }
};

std::string Word(const std::string& line, const std::string& key) {
    // The leading space keeps "xkind=" from matching "kind=", but a key at the very start of the
    // line is never found. The value runs to the next space, e.g. " type=11 f3=[...]" gives "11".
    const std::string probe = " " + key + "=";
    const auto at = line.find(probe);
    if (at == std::string::npos) return {};
    const auto start = at + probe.size();
    const auto end = line.find(' ', start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::map<int, std::string> Fields(const std::string& text) {
    // Values may hold spaces but no ']'; when a field number repeats, the later value wins. The
    // regex is static, so it is compiled only once.
    static const std::regex field(R"( f(\d+)=\[([^\]]*)\])");
    std::map<int, std::string> out;
    for (std::sregex_iterator it(text.begin(), text.end(), field), end; it != end; ++it)
        out[std::stoi((*it)[1].str())] = (*it)[2].str();
    return out;
}

HostEntry ParseHostLine(const std::string& line) {
    HostEntry e;
    e.request = Word(line, "request");
    e.session = Word(line, "session");
    e.kind = Word(line, "kind");
    e.type = Word(line, "type");
    // The last " answer=" splits the line, so fields written inside the answer are never read as
    // request fields.
    const auto answer_at = line.rfind(" answer=");
    const std::string body = answer_at == std::string::npos ? line : line.substr(0, answer_at);
    if (answer_at != std::string::npos) e.answer = line.substr(answer_at + 8);
    // A detail line carries several records, each starting at " record code="; each piece runs up
    // to the next marker, giving one code and one field map per record.
    if (e.kind == "detail") {
        std::size_t at = body.find(" record code=");
        while (at != std::string::npos) {
            const std::size_t next = body.find(" record code=", at + 1);
            const std::string piece = body.substr(at, next == std::string::npos ? std::string::npos : next - at);
            e.record_codes.push_back(Word(piece, "code"));
            e.records.push_back(Fields(piece));
            at = next;
        }
    } else {
        e.fields = Fields(body);
    }
    return e;
}

// Seconds of a record line's "[YYYY-mm-dd HH:MM:SS]" stamp (local time, as the simulator and the
// campaign write it); -1 without one.
long long Stamp(const std::string& line) {
    std::tm tm{};
    // The stamp "[YYYY-mm-dd HH:MM:SS]" is 21 characters, so shorter lines cannot hold one.
    if (line.size() < 21 || line[0] != '[') return -1;
    const char* end = ::strptime(line.c_str() + 1, "%Y-%m-%d %H:%M:%S", &tm);
    // strptime must stop exactly at ']'; a partial or garbled stamp gives -1.
    if (!end || *end != ']') return -1;
    tm.tm_isdst = -1;
    return static_cast<long long>(std::mktime(&tm));
}

// How long after the host answered a kill of the server may still have kept that answer from
// it: the longest answer the campaign holds back is 4 s, and stamps are whole seconds.
constexpr long long kKillWindowSeconds = 6;

// Columns of BATCH as text, in the order of the SELECT below; Describe feeds the batch part of a
// violation.
struct BatchRow {
    std::string id, is_open, batch_no, status, tran_code, amount, auth, reference, invoice, trace;
    std::string Describe() const {
        return "row " + id + " " + tran_code + " status=" + status + " open=" + is_open + " batch=" + batch_no +
               " amount=" + amount + " auth=" + auth + " invoice=" + invoice;
    }
};

class Database {
public:
    explicit Database(const std::string& path) {
        sqlite3* raw = nullptr;
        // Opened read-only, so the check cannot change the server's data.
        if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            db_.reset(raw);
            // Reads wait up to 5000 ms for a lock held by another connection instead of failing at
            // once.
            sqlite3_busy_timeout(raw, 5000);
        } else {
            error_ = raw ? sqlite3_errmsg(raw) : "cannot open";
            // sqlite3_open_v2 may hand back a handle even when it fails, so the message is read
            // from it and the handle is closed.
            sqlite3_close(raw);
        }
    }
    bool Open() const { return db_ != nullptr; }
    const std::string& Error() const { return error_; }

    // Every row of `sql`, each column as text ("" for NULL); false with Error() on failure.
    bool Rows(const std::string& sql, std::vector<std::vector<std::string>>& rows) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
            error_ = sqlite3_errmsg(db_.get());
            return false;
        }
        // Finalizes the statement on every return path, including the step error below.
        std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, &sqlite3_finalize);
        int rc;
        while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int c = 0; c < sqlite3_column_count(raw); ++c) {
                const unsigned char* text = sqlite3_column_text(raw, c);
                // NULL columns become "", so callers cannot tell NULL from an empty text.
                row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
            }
            rows.push_back(std::move(row));
        }
        // Any stop other than SQLITE_DONE is an error; rows already read stay in `rows`.
        if (rc != SQLITE_DONE) {
            error_ = sqlite3_errmsg(db_.get());
            return false;
        }
        return true;
    }

private:
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db_{nullptr, &sqlite3_close};
    std::string error_;
};

// Host types 11 and 13 are the auth messages counted as sales; settlement records with code 16 are
// subtracted as returns.
bool IsSaleType(const std::string& type) { return type == "11" || type == "13"; }
bool IsReturnCode(const std::string& code) { return code == "16"; }

std::string Money(long long cents) {
    char buf[32];
    // The sign is written apart and both parts come from the absolute value, so -5 prints as
    // "-0.05" and 1250 as "12.50".
    std::snprintf(buf, sizeof buf, "%s%lld.%02lld", cents < 0 ? "-" : "", std::llabs(cents) / 100,
                  std::llabs(cents) % 100);
    return buf;
}

void ScanFiles(const CheckInputs& in, CheckReport& report) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(in.site_dir, fs::directory_options::skip_permission_denied, ec), end;
         it != end; it.increment(ec)) {
        // Any error from the walk ends the scan instead of skipping one entry.
        if (ec) break;
        if (!it->is_regular_file(ec)) continue;
        std::ifstream file(it->path(), std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        const std::string bytes = text.str();
        for (const auto& secret : in.card_data) {
            // Empty secrets are skipped because an empty string is found in any file; a report
            // shows only the first four characters and the length.
            if (!secret.empty() && bytes.find(secret) != std::string::npos) {
                Violation v;
                v.kind = "card-data-in-clear";
                v.batch = fs::relative(it->path(), in.site_dir, ec).string() + " holds " + secret.substr(0, 4) +
                          "... (" + std::to_string(secret.size()) + " characters)";
                report.violations.push_back(v);
            }
        }
    }
}

}  // namespace

std::string Violation::Line(const char* head) const {
    // Optional parts appear only when set; host and batch are always written, as "-" when empty.
    std::string out = std::string(head) + " " + kind;
    if (!lane.empty()) out += " lane=" + lane;
    if (!trace.empty()) out += " trace=" + trace;
    if (!amount.empty()) out += " amount=" + amount;
    if (!at.empty()) out += " at=" + at + "s";
    if (!told.empty()) out += " told=" + told;
    out += " host: " + (host.empty() ? std::string("-") : host);
    out += " | batch: " + (batch.empty() ? std::string("-") : batch);
    return out;
}

std::string LaneReplyLine(const LaneReply& reply) {
    // Works on a copy because LaneField needs a non-const reply.
    LaneReply copy = reply;
    std::string out;
    for (const char* key : kLaneKeys) {
        std::string value = *LaneField(copy, key);
        for (char& c : value)
            if (c == ' ' || c == '\n' || static_cast<unsigned char>(c) < 0x20) c = '_';
        if (!out.empty()) out += ' ';
        out += std::string(key) + "=" + value;
    }
    // The text goes last and keeps its spaces, since the parser takes everything after " text=";
    // only newlines and control characters become spaces, to keep one line.
    std::string text = reply.text;
    for (char& c : text)
        if (c == '\n' || static_cast<unsigned char>(c) < 0x20) c = ' ';
    return out + " text=" + text;
}

bool ParseLaneReplyLine(const std::string& line, LaneReply& reply) {
    // Resetting first matters because the caller reuses one LaneReply for every line.
    reply = LaneReply();
    const auto text_at = line.find(" text=");
    // Without " text=" the whole line is the head, because substr(0, npos) takes everything.
    const std::string head = line.substr(0, text_at);
    if (text_at != std::string::npos) reply.text = line.substr(text_at + 6);
    std::istringstream words(head);
    std::string word;
    bool any = false;
    while (words >> word) {
        const auto eq = word.find('=');
        // A word without '=' rejects the whole line; words with unknown keys are ignored.
        if (eq == std::string::npos) return false;
        if (std::string* field = LaneField(reply, word.substr(0, eq))) {
            *field = word.substr(eq + 1);
            any = true;
        }
    }
    // A line counts only with at least one known key and a non-empty op.
    return any && !reply.op.empty();
}

CheckReport CheckCampaign(const CheckInputs& in) {
    CheckReport report;
    auto violation = [&report](const std::string& kind, const LaneReply* lane, const std::string& amount,
                               const std::string& host, const std::string& batch) {
        Violation v;
        v.kind = kind;
        if (lane) {
            v.lane = lane->lane;
            v.trace = lane->trace;
            // The lane's answer as the lane heard it: status, code when present, and the first 60
            // characters of the text in quotes.
            v.told = lane->status + (lane->code.empty() ? "" : " " + lane->code) +
                     (lane->text.empty() ? "" : " \"" + lane->text.substr(0, 60) + "\"");
            v.at = lane->at;
        }
        v.amount = amount;
        v.host = host;
        v.batch = batch;
        report.violations.push_back(v);
    };

    // ---- the lanes --------------------------------------------------------------------------
    std::vector<LaneReply> lanes;
    {
        std::ifstream file(in.lane_replies);
        // A missing file leaves only a note; the loop below then reads nothing.
        if (!file) report.notes.push_back("no lane replies at " + in.lane_replies);
        std::string line;
        LaneReply r;
        while (std::getline(file, line))
            if (ParseLaneReplyLine(line, r)) lanes.push_back(r);
    }
    report.lane_requests = static_cast<int>(lanes.size());
    std::map<std::string, const LaneReply*> lane_by_auth;
    for (const auto& r : lanes)
        if (!r.auth.empty() && (r.op == "sale" || r.op == "debit-sale")) lane_by_auth[r.auth] = &r;
    std::multimap<std::string, const LaneReply*> unanswered_by_amount;
    for (const auto& r : lanes)
        if (r.auth.empty() && r.status != "Declined" && (r.op == "sale" || r.op == "debit-sale"))
            unanswered_by_amount.emplace(r.amount, &r);

    // ---- the host ---------------------------------------------------------------------------
    struct Approval {
        std::string code, amount, trace38;
        int settled = 0;
        bool reversed = false;
        // Debit when field 35 or 38 is present, i.e. a PIN block or a trace.
        bool debit = false;  // a PIN block or a trace (fields 35, 38): a debit sale, reversed by its trace
        bool cut = false;    // the answer went out only in part
        long long stamp = -1;
    };
    // A kill line without a readable stamp is stored as -1.
    std::vector<long long> kills;  // when the campaign killed the server
    std::map<std::string, Approval> approvals;  // by auth code
    std::set<std::string> duplicate_codes;
    std::vector<HostEntry> reversals;
    // Detail records wait here until their session's trailer decides whether they settled.
    std::map<std::string, std::vector<HostEntry>> open_sessions;  // details by session context
    struct Settled {
        std::map<int, std::string> fields;
        std::string code;
    };
    std::vector<Settled> settled;
    {
        std::ifstream file(in.host_record);
        if (!file) report.notes.push_back("no host record at " + in.host_record);
        std::string line;
        while (std::getline(file, line)) {
            // The campaign marks each start of the simulator: session contexts start again.
            if (line.find("campaign=host-start") != std::string::npos) {
                open_sessions.clear();
                continue;
            }
            if (line.find("campaign=server-kill") != std::string::npos) {
                kills.push_back(Stamp(line));
                continue;
            }
            // Only lines with " kind=" are host messages; everything else is skipped.
            if (line.find(" kind=") == std::string::npos) continue;
            HostEntry e = ParseHostLine(line);
            if (e.kind == "auth" && IsSaleType(e.type) && e.Approved()) {
                const std::string code = e.AnswerCode();
                // A repeated code is noted and the later approval replaces the earlier one.
                if (approvals.count(code)) duplicate_codes.insert(code);
                approvals[code] = Approval{code, e.fields[3], e.fields.count(38) ? e.fields[38] : "", 0, false,
                                           e.fields.count(35) != 0 || e.fields.count(38) != 0, e.answer.find(" cut=") != std::string::npos,
                                           Stamp(line)};
            } else if (e.kind == "auth" && (e.type == "31" || e.type == "71" || e.type == "73") && e.Approved()) {
                reversals.push_back(e);
            } else if (e.kind == "detail" && e.request == "session" && e.answer.rfind("settle_ok", 0) == 0) {
                auto& pending = open_sessions[e.session];
                pending.push_back(e);
            } else if (e.kind == "trailer" && e.request == "session") {
                auto it = open_sessions.find(e.session);
                if (e.answer.rfind("settle_ok", 0) == 0) {
                    ++report.settlements;
                    if (it != open_sessions.end())
                        for (const auto& d : it->second)
                            for (std::size_t i = 0; i < d.records.size(); ++i)
                                settled.push_back(Settled{d.records[i], d.record_codes[i]});
                }
                if (it != open_sessions.end()) open_sessions.erase(it);
            }
        }
    }
    report.host_approvals = static_cast<int>(approvals.size());
    report.host_reversals = static_cast<int>(reversals.size());
    for (const auto& code : duplicate_codes)
        report.notes.push_back("the host gave approval code " + code + " twice; its checks may be off");
    for (const auto& r : reversals) {
        if (r.type == "31") {
            // Type 31 names the reversed approval by its code in field 22.
            auto it = approvals.find(r.fields.count(22) ? r.fields.at(22) : "");
            if (it != approvals.end()) it->second.reversed = true;
        } else {
            // Other reversals are matched by the trace in field 38 and the amount in field 3; an
            // empty trace matches nothing.
            const std::string trace = r.fields.count(38) ? r.fields.at(38) : "";
            for (auto& [code, a] : approvals)
                if (!trace.empty() && a.trace38 == trace && a.amount == r.fields.at(3)) a.reversed = true;
        }
    }

    // ---- the batch --------------------------------------------------------------------------
    std::vector<BatchRow> rows;
    Database db(in.database);
    // An unreadable database leaves `rows` empty; the totals check below is skipped through
    // db.Open().
    if (!db.Open()) {
        violation("database-unreadable", nullptr, "", "", in.database + ": " + db.Error());
    } else {
        std::vector<std::vector<std::string>> raw;
        if (db.Rows("SELECT Id, IsOpen, BatchNo, Status, TranCode, TranAmount, AuthCode, Reference, InvoiceNo, "
                    "TraceData FROM BATCH ORDER BY Id",
                    raw)) {
            // Each row has exactly the ten columns of this SELECT.
            for (auto& c : raw) rows.push_back(BatchRow{c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9]});
        } else {
            violation("database-unreadable", nullptr, "", "", "BATCH: " + db.Error());
        }
        std::vector<std::vector<std::string>> journal;
        if (db.Rows("SELECT Kind, TranCodeId, Attempt, PurchaseAmount, Reason FROM REVERSAL_JOURNAL", journal)) {
            // At the end the journal must be empty, so each row left in it is a violation.
            for (const auto& j : journal)
                violation("journal-not-empty", nullptr, j[3], "",
                          std::string(j[0] == "I" ? "intent" : "reversal") + " kind=" + j[0] + " attempt=" + j[2] +
                              " reason=" + j[4]);
        } else {
            violation("database-unreadable", nullptr, "", "", "REVERSAL_JOURNAL: " + db.Error());
        }
        std::vector<std::vector<std::string>> check;
        // The check passes only when its first row is the single word "ok".
        if (!db.Rows("PRAGMA integrity_check", check) || check.empty() || check[0][0] != "ok")
            violation("integrity-check", nullptr, "", "", check.empty() ? db.Error() : check[0][0]);
    }
    std::map<std::string, std::vector<const BatchRow*>> rows_by_auth, rows_by_invoice;
    for (const auto& r : rows) {
        if (!r.auth.empty()) rows_by_auth[r.auth].push_back(&r);
        if (!r.invoice.empty()) rows_by_invoice[r.invoice].push_back(&r);
    }
    auto describe_rows = [](const std::vector<const BatchRow*>& found) {
        if (found.empty()) return std::string("no row");
        std::string out;
        for (const auto* r : found) out += (out.empty() ? "" : "; ") + r->Describe();
        return out;
    };

    // Every sale or return a lane was told "Approved": in the batch once, and settled.
    for (const auto& l : lanes) {
        // Only sales, debit sales and returns the lane heard as "Approved" are checked.
        if (l.status != "Approved" || (l.op != "sale" && l.op != "debit-sale" && l.op != "return")) continue;
        ++report.lane_approved;
        std::vector<const BatchRow*> found;
        // Rows of this invoice count only with one of these four transaction codes.
        for (const auto* r : rows_by_invoice[l.invoice])
            if (r->tran_code == "Sale" || r->tran_code == "VoidSale" || r->tran_code == "Return" ||
                r->tran_code == "VoidReturn")
                found.push_back(r);
        const std::string host = l.auth.empty() ? "no host authorization" : "approved with code " + l.auth;
        if (found.size() != 1) {
            violation(found.empty() ? "approved-sale-missing" : "approved-sale-stored-twice", &l, Money(std::atoll(l.amount.c_str())),
                      host, describe_rows(found));
            continue;
        }
        const BatchRow& r = *found[0];
        // The lane amount is whole cents, while the row holds money text; comparing absolute
        // values lets a return stored as "-12.50" (-1250) match a lane's "1250".
        if (std::llabs(Cents(r.amount)) != std::atoll(l.amount.c_str()))
            violation("approved-sale-amount-differs", &l, Money(std::atoll(l.amount.c_str())), host, r.Describe());
        // "1" means the row is still in an open batch.
        if (r.is_open == "1")
            violation("approved-sale-not-settled", &l, Money(std::atoll(l.amount.c_str())), host,
                      r.Describe() + " (still open after the final close)");
    }

    // Every approval of the host: settled exactly once or reversed.
    std::map<std::string, int> settled_by_code;
    long long host_net = 0;
    for (const auto& s : settled) {
        // Field 3 is read as whole cents; missing gives 0, and return records subtract from the
        // net.
        const long long cents = std::atoll(s.fields.count(3) ? s.fields.at(3).c_str() : "0");
        host_net += IsReturnCode(s.code) ? -cents : cents;
        // Records without a code in field 22 still count in the totals but cannot be matched to an
        // approval.
        if (!s.fields.count(22) || s.fields.at(22).empty()) continue;
        const std::string& code = s.fields.at(22);
        ++settled_by_code[code];
        if (!approvals.count(code)) {
            auto lane = lane_by_auth.find(code);
            violation("settled-without-approval", lane == lane_by_auth.end() ? nullptr : lane->second,
                      Money(cents), "no approval with code " + code, describe_rows(rows_by_auth[code]));
        }
    }
    for (auto& [code, a] : approvals) {
        // operator[] is reached only when the count is non-zero, so no empty entries are added to
        // settled_by_code.
        a.settled = settled_by_code.count(code) ? settled_by_code[code] : 0;
        auto lane = lane_by_auth.find(code);
        const LaneReply* l = lane == lane_by_auth.end() ? nullptr : lane->second;
        // A lane that heard no approval is found by its amount, when only one such sale had it.
        if (!l) {
            auto range = unanswered_by_amount.equal_range(a.amount);
            // Used only when exactly one unanswered sale had this amount; with two or more the
            // lane stays unknown.
            if (range.first != range.second && std::next(range.first) == range.second) l = range.first->second;
        }
        const std::string amount = Money(std::atoll(a.amount.c_str()));
        const std::string host = "approved code " + code + (a.reversed ? ", reversed" : ", not reversed") +
                                 ", settled " + std::to_string(a.settled) + " time(s)";
        // A settled approval is fine only once and not reversed; an unsettled one must be
        // reversed.
        if (a.settled > 1) {
            violation("settled-twice", l, amount, host, describe_rows(rows_by_auth[code]));
        } else if (a.settled == 1 && a.reversed) {
            violation("settled-and-reversed", l, amount, host, describe_rows(rows_by_auth[code]));
        } else if (a.settled == 0 && !a.reversed) {
            // A credit approval the server never received cannot be reversed (see `lapsed`);
            // one it received, whatever happened next, must be stored or reversed.
            std::string unheard;
            // Only a credit approval absent from both the batch and the lanes can be excused, when
            // its answer was cut or a kill came 0 to 6 s after it. Example: answer stamped at 100
            // and a kill at 104 gives "killed 4 s after".
            if (!a.debit && rows_by_auth[code].empty() && !lane_by_auth.count(code)) {
                if (a.cut) unheard = "; its answer was cut on the way";
                for (const long long k : kills)
                    if (unheard.empty() && a.stamp >= 0 && k >= a.stamp && k - a.stamp <= kKillWindowSeconds)
                        unheard = "; the server was killed " + std::to_string(k - a.stamp) + " s after it answered";
            }
            violation("approval-forgotten", l, amount, host + unheard, describe_rows(rows_by_auth[code]));
            // An excused approval moves from the violations to `lapsed` under its own kind.
            if (!unheard.empty()) {
                report.lapsed.push_back(report.violations.back());
                report.lapsed.back().kind = "credit-hold-lapsed";
                report.violations.pop_back();
            }
        }
    }

    // The host's settled totals against the batch's settled rows.
    long long batch_net = 0;
    int batch_count = 0;
    for (const auto& r : rows) {
        // Only rows of closed batches ("0") with status "X" count as settled.
        if (r.is_open != "0" || r.status != "X") continue;
        batch_net += Cents(r.amount);
        ++batch_count;
    }
    // Both the net amount and the number of records must agree.
    if (db.Open() && (batch_net != host_net || batch_count != static_cast<int>(settled.size())))
        violation("settlement-totals-differ", nullptr, "",
                  std::to_string(settled.size()) + " records, net " + Money(host_net),
                  std::to_string(batch_count) + " settled rows, net " + Money(batch_net));

    // The file scan runs last, so its findings follow every other violation.
    ScanFiles(in, report);
    return report;
}

}  // namespace vendrix::campaign
