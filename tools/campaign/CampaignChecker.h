#pragma once
#include <map>
#include <string>
#include <vector>

namespace vendrix::campaign {

// Where a finished campaign left what the checker compares.
struct CheckInputs {
    std::string host_record;   // the simulator's --record file (written with --record-answers)
    std::string lane_replies;  // one line per lane request, see LaneReplyLine
    std::string database;      // the batch database (the server stopped)
    std::string site_dir;      // every file under it is searched for card data
    std::vector<std::string> card_data;  // account numbers, tracks, PIN blocks the lanes sent
};

// One thing that went wrong with money or card data. `lane`, `trace` and `amount` name the
// request when one is known; `host` and `batch` say what each side holds.
struct Violation {
    std::string kind;
    std::string lane, trace, amount;
    std::string at;    // when the lane had its reply, seconds from the campaign's start
    std::string told;  // what the lane was told: status, code, text
    std::string host, batch;

    // "VIOLATION kind lane=... host: ... | batch: ..."; `head` replaces the first word.
    std::string Line(const char* head = "VIOLATION") const;
};

struct CheckReport {
    int lane_requests = 0;
    int lane_approved = 0;     // sales and returns the lanes were told "Approved"
    int host_approvals = 0;    // sales the host approved
    int host_reversals = 0;    // reversals the host took
    int settlements = 0;       // settlements the host accepted
    std::vector<Violation> violations;
    // Credit sales the host approved whose answer the server never had: the answer was cut on
    // the way, or the server was killed while it was under way. A credit reversal must name the
    // approval code, which only that answer carried, so none can be sent; the authorization
    // lapses at the issuer unsettled (no money moves) and the lane was not told "Approved".
    // Reported, not counted as violations. Debit sales are never here: they are reversed by trace.
    std::vector<Violation> lapsed;
    std::vector<std::string> notes;  // what the checker could not decide
};

// One lane request as the campaign records it: key=value words, the text last.
//   lane=N trace=T op=sale|debit-sale|return|void|batch-summary|batch-close invoice=I
//   amount=CENTS status=Approved|Declined|Success|Error|Lost auth=C record=R code=KLTX
//   at=SECONDS (from the campaign's start, when the reply came) text=...
struct LaneReply {
    std::string lane, trace, op, invoice, amount, status, auth, record, code, at, text;
};
std::string LaneReplyLine(const LaneReply& reply);
bool ParseLaneReplyLine(const std::string& line, LaneReply& reply);

// Compares the host's record, the lanes' replies, the batch and the files:
//   every sale or return a lane was told "Approved" is in the batch exactly once and settled;
//   every sale the host approved is settled exactly once or reversed at the host, except a
//   credit sale whose answer the server can never have had (see `lapsed`);
//   nothing is settled that the host did not approve, and the host's settled totals equal the
//   batch's closed rows (a batch settled twice shows here);
//   the reversal journal is empty and the database passes its integrity check;
//   no file under the site holds any of `card_data`.
// Reads files only; any thread.
CheckReport CheckCampaign(const CheckInputs& inputs);

}  // namespace vendrix::campaign
