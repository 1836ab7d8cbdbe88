#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/ThreadAnnotations.h"
#include "tools/campaign/CampaignChecker.h"
#include "tools/lane/LaneClient.h"
#include "tools/lane/LaneCrypto.h"

namespace vendrix::campaign {

// Card data the campaign's lanes send; the checker looks for each of them in every file.
inline constexpr const char* kCreditAccount = "4111111111111111";
inline constexpr const char* kDebitAccount = "4000056655665556";
inline constexpr const char* kDebitTrack = "4000056655665556=29121011234567";
inline constexpr const char* kPinBlock = "1A2B3C4D5E6F7089";

struct LaneSetup {
    std::uint16_t port = 0;
    std::string passphrase_a;
    std::string merchant;
    int lanes = 1;
    std::uint64_t seed = 1;
    std::string replies_path;  // every request's outcome, one LaneReplyLine each
    int reply_timeout_ms = 90000;
};

// The campaign's lanes: each its own thread, connection and seeded choice of requests (credit
// and debit sales, voids of its last sale, returns, batch summaries), with lane faults now and
// then: a request whose reply the lane does not wait for (it disconnects right after sending),
// an abort after "Queued", a reconnect. Every outcome goes to the replies file.
//
// Start, Stop and Admin are called from the campaign's controlling thread; the counters from any.
class CampaignLanes {
public:
    CampaignLanes(const lane::LaneCrypto& crypto, LaneSetup setup);
    ~CampaignLanes();
    CampaignLanes(const CampaignLanes&) = delete;
    CampaignLanes& operator=(const CampaignLanes&) = delete;

    void Start();
    // Lanes finish the request they are in, then end.
    void Stop();

    // An administrative request ("batch-close", "batch-summary") on a connection of its own; the
    // outcome is recorded like the lanes' (lane "admin").
    LaneReply Admin(const std::string& op, int timeout_ms) EXCLUDES(mutex_);

    // Sales and returns the lanes sent (whatever became of them).
    int Sales() const { return sales_.load(); }
    std::map<std::string, int> LaneFaults() const EXCLUDES(mutex_);

private:
    void Run(int lane);
    // One request on `client` (connected and logged in); false when the connection is gone.
    LaneReply Exchange(lane::LaneClient& client, const std::string& lane_name, const std::vector<std::string>& words,
                       const std::string& op, const std::string& invoice, long long cents, int fault);
    bool Open(lane::LaneClient& client);
    void Record(const LaneReply& reply) EXCLUDES(mutex_);
    void CountFault(const std::string& name) EXCLUDES(mutex_);

    const lane::LaneCrypto& crypto_;
    const LaneSetup setup_;
    std::atomic<bool> stop_{false};
    std::atomic<int> sales_{0};
    std::vector<std::thread> threads_;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();

    mutable Mutex mutex_;
    std::ofstream replies_ GUARDED_BY(mutex_);
    std::map<std::string, int> lane_faults_ GUARDED_BY(mutex_);
    int admin_sequence_ GUARDED_BY(mutex_) = 0;
};

}  // namespace vendrix::campaign
