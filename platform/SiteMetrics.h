#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace vendrix {

// What the server has done since it started, for the operations team: operations by kind and
// outcome, the host exchange latency, each host's last success and failure, and the last batch
// close. The counting side is on the sale path, so it takes no lock and allocates nothing:
// every count is a relaxed atomic, and a host is found in a small fixed table by a hash of its
// name (a name is written into its slot once, the first time it is seen).
//
// Threads: every member from any thread. A Snapshot is not one instant: each number is read on
// its own, which is all a status line or a scrape needs.
class SiteMetrics {
public:
    enum class Operation : int { Sale, Reversal, Other };
    enum class Outcome : int { Approved, Declined, HostFailed, Failed, Cancelled };
    static constexpr int kOperations = 3;
    static constexpr int kOutcomes = 5;
    // Upper bounds of the latency histogram's buckets, in milliseconds (the last bucket is +Inf).
    static constexpr std::array<std::uint32_t, 9> kLatencyBoundsMs{100,  250,   500,   1000, 2000,
                                                                   5000, 10000, 30000, 60000};
    // Hosts beyond this many distinct names share no slot and are not tracked one by one.
    static constexpr int kHostSlots = 8;
    static constexpr std::size_t kHostNameMax = 95;

    using WallClock = std::int64_t (*)();  // seconds since the epoch

    // `clock` null: the system clock.
    explicit SiteMetrics(WallClock clock = nullptr);
    SiteMetrics(const SiteMetrics&) = delete;
    SiteMetrics& operator=(const SiteMetrics&) = delete;

    void Count(Operation operation, Outcome outcome);
    // One request and its answer with a host (or the failed attempt), in milliseconds.
    void ExchangeTook(std::uint32_t ms);
    // A host answered (`ok`) or could not be reached or answered nothing usable.
    void HostResult(const std::string& host, bool ok);
    // A batch close ended: `closed` when the host accepted it and the batch was closed here;
    // `code` is the return code the lane heard.
    void BatchCloseEnded(int batch, bool closed, int code);

    struct Host {
        std::string name;
        std::int64_t last_ok = 0;  // seconds since the epoch; 0: never
        std::int64_t last_failure = 0;
    };
    struct Snapshot {
        std::array<std::array<std::uint64_t, kOutcomes>, kOperations> operations{};
        std::array<std::uint64_t, kLatencyBoundsMs.size() + 1> latency_buckets{};  // not cumulative
        std::uint64_t latency_count = 0;
        std::uint64_t latency_sum_ms = 0;
        std::vector<Host> hosts;
        std::int64_t close_time = 0;  // 0: no close since start
        int close_batch = 0;
        bool close_ok = false;
        int close_code = 0;
    };
    Snapshot Take() const;

    static const char* Name(Operation operation);
    static const char* Name(Outcome outcome);

private:
    struct HostSlot {
        std::atomic<std::uint64_t> key{0};  // hash of the name (never 0); 0: free
        std::atomic<bool> named{false};     // `name` is written
        char name[kHostNameMax + 1] = {};
        std::atomic<std::int64_t> last_ok{0};
        std::atomic<std::int64_t> last_failure{0};
    };
    HostSlot* SlotFor(const std::string& host);
    std::int64_t Now() const;

    WallClock clock_;
    std::array<std::array<std::atomic<std::uint64_t>, kOutcomes>, kOperations> operations_{};
    std::array<std::atomic<std::uint64_t>, kLatencyBoundsMs.size() + 1> latency_{};
    std::atomic<std::uint64_t> latency_sum_ms_{0};
    std::array<HostSlot, kHostSlots> hosts_;
    std::atomic<std::int64_t> close_time_{0};
    std::atomic<int> close_batch_{0};
    std::atomic<bool> close_ok_{false};
    std::atomic<int> close_code_{0};
};

}  // namespace vendrix
