#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tools/lane/LaneClient.h"
#include "tools/lane/LaneRequestForm.h"

namespace vendrix::lane {

// Where and how the load lanes connect.
struct LoadOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 9000;
    LaneLogin login;
    SessionAlgorithm algorithm = SessionAlgorithm::Rc4;
    int timeout_ms = 120000;
    int lanes = 1;
    int count = 1;             // requests per lane
    int interval_ms = 0;       // > 0: a lane starts a request this often (lanes staggered); 0: back to back
    LaneRequestForm request;   // the request every lane repeats (a sale for the benchmark)
    std::uint64_t first_sequence = 1;  // numbers the automatic InvoiceNo/RefNo
};

struct LoadSummary {
    int lanes = 0;
    int count = 0;
    int sent = 0;           // requests attempted
    int approved = 0;       // final reply "Approved" (or "Success" for an admin request)
    int declined = 0;       // final reply "Declined"
    int errors = 0;         // error replies, transport failures, requests never sent
    int lanes_failed = 0;   // lanes that could not connect or log in
    double seconds = 0;     // wall time from the first connect to the last reply
    double per_second = 0;  // final replies per second
    double p50_ms = 0;
    double p99_ms = 0;
    std::string first_error;  // the first transport or login failure, for the operator
};

// Runs `lanes` threads, each with its own connection and login, each sending `count` requests
// one after the other (or one every interval_ms) and timing each from send to final reply.
// Blocks until all are done.
// `crypto` is shared by the threads.
LoadSummary RunLoad(const LaneCrypto& crypto, const LoadOptions& options);

// Nearest-rank percentile of `values` (any order), `q` in (0, 1]; 0 for no values.
double Percentile(std::vector<double> values, double q);

// The machine-readable summary: "LOAD lanes=.. count=.. sales=.. approved=.. declined=..
// errors=.. seconds=.. sales_per_s=.. p50_ms=.. p99_ms=..".
std::string SummaryLine(const LoadSummary& summary);

}  // namespace vendrix::lane
