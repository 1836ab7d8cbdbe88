/*
 * RunLoad starts one thread per lane. Each thread runs RunOneLane with its own LaneClient over the
 * shared LaneCrypto and options, and writes only to its own LaneResult slot, so no locking is
 * needed. Leaving the block that holds the jthreads joins every lane. The results are then summed,
 * the latencies pooled, and p50 and p99 taken with Percentile. SummaryLine turns a LoadSummary
 * into one key=value LOAD line.
 */
#include "tools/lane/LaneLoad.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

namespace vendrix::lane {

namespace {

using Clock = std::chrono::steady_clock;

struct LaneResult {
    int sent = 0;
    int approved = 0;
    int declined = 0;
    int errors = 0;
    bool failed = false;
    std::string error;
    std::vector<double> latencies_ms;
};

// A lane that cannot connect or log in counts its whole `count` as errors and sends nothing.
void RunOneLane(const LaneCrypto& crypto, const LoadOptions& options, int index, LaneResult& result) {
    LaneClient client(crypto);
    client.SetAlgorithm(options.algorithm);
    client.SetReplyTimeout(options.timeout_ms);
    if (!client.Connect(options.host, options.port, std::min(options.timeout_ms, 10000)) ||
        !client.Login(options.login)) {
        result.failed = true;
        result.error = client.Error();
        result.errors = options.count;
        return;
    }
    // Each lane gets its own block of sequence numbers. With count 100, lane 2 starts at
    // first_sequence + 200, so no two lanes reuse a number.
    const std::uint64_t base = options.first_sequence + static_cast<std::uint64_t>(index) * options.count;
    // Paced lanes are spread over one interval so that they do not all send at the same moment.
    const auto interval = std::chrono::milliseconds(options.interval_ms);
    auto next = Clock::now();
    // Start times are staggered across one interval: with 1000 ms and 4 lanes, lane 3 starts 750
    // ms in.
    if (options.interval_ms > 0) next += interval * index / std::max(options.lanes, 1);
    for (int i = 0; i < options.count; ++i) {
        if (options.interval_ms > 0) {
            std::this_thread::sleep_until(next);
            // Taking the later of the next slot and now drops slots that have already passed,
            // instead of sending them in a burst after a slow request.
            next = std::max(next + interval, Clock::now());
        }
        const LaneRequest request = options.request.Realize(base + static_cast<std::uint64_t>(i));
        std::vector<LaneReply> replies;
        const auto start = Clock::now();
        // Latency covers only the exchange, not the pacing sleep.
        const bool ok = client.Exchange(request, replies);
        const auto end = Clock::now();
        ++result.sent;
        if (!ok) {
            // The connection is no longer usable: the rest of this lane's requests count as errors.
            result.errors += options.count - i;
            if (result.error.empty()) result.error = client.Error();
            return;
        }
        result.latencies_ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        // Only the last reply's status decides the outcome, and Success counts as approved.
        const std::string status = replies.empty() ? std::string() : replies.back().fields.status;
        if (status == "Approved" || status == "Success") {
            ++result.approved;
        } else if (status == "Declined") {
            ++result.declined;
        } else {
            ++result.errors;
        }
    }
}

std::string Fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

}  // namespace

// Nearest-rank percentile over a sorted copy; an empty list gives 0. With 200 values and q 0.99,
// the rank is ceil(198) = 198, so values[197] is returned.
double Percentile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
    rank = std::clamp<std::size_t>(rank, 1, values.size());
    return values[rank - 1];
}

LoadSummary RunLoad(const LaneCrypto& crypto, const LoadOptions& options) {
    LoadSummary summary;
    summary.lanes = options.lanes;
    summary.count = options.count;
    // A negative lane count starts no threads.
    std::vector<LaneResult> results(static_cast<std::size_t>(std::max(options.lanes, 0)));
    const auto start = Clock::now();
    {
        std::vector<std::jthread> threads;
        threads.reserve(results.size());
        for (std::size_t i = 0; i < results.size(); ++i) {
            threads.emplace_back([&crypto, &options, &results, i] {
                RunOneLane(crypto, options, static_cast<int>(i), results[i]);
            });
        }
    }  // joins every lane
    summary.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> latencies;
    for (const auto& r : results) {
        summary.sent += r.sent;
        summary.approved += r.approved;
        summary.declined += r.declined;
        summary.errors += r.errors;
        if (r.failed) ++summary.lanes_failed;
        if (summary.first_error.empty() && !r.error.empty()) summary.first_error = r.error;
        latencies.insert(latencies.end(), r.latencies_ms.begin(), r.latencies_ms.end());
    }
    const int answered = static_cast<int>(latencies.size());
    // The rate counts only answered exchanges, since a latency is recorded only for those.
    summary.per_second = summary.seconds > 0 ? answered / summary.seconds : 0;
    summary.p50_ms = Percentile(latencies, 0.50);
    summary.p99_ms = Percentile(latencies, 0.99);
    return summary;
}

// sales adds approved, declined and errors, so it includes the errors counted for lanes that never
// logged in.
std::string SummaryLine(const LoadSummary& s) {
    return "LOAD lanes=" + std::to_string(s.lanes) + " count=" + std::to_string(s.count) +
           " sales=" + std::to_string(s.approved + s.declined + s.errors) + " approved=" + std::to_string(s.approved) +
           " declined=" + std::to_string(s.declined) + " errors=" + std::to_string(s.errors) +
           " seconds=" + Fixed(s.seconds, 3) + " sales_per_s=" + Fixed(s.per_second, 1) +
           " p50_ms=" + Fixed(s.p50_ms, 2) + " p99_ms=" + Fixed(s.p99_ms, 2);
}

}  // namespace vendrix::lane
