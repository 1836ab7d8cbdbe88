#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vendrix::campaign {

// One step of a campaign, at `at_ms` from its start.
struct FaultEvent {
    enum class Kind {
        HostRules,     // the simulator's rules become `rules` (empty: healthy again)
        HostStop,      // the simulator stops: connections are refused
        HostStart,     // the simulator starts again
        ServerKill,    // SIGKILL, then a start after `pause_ms`
        ServerTerm,    // SIGTERM, the stop awaited, then a start after `pause_ms`
        ServerHup,     // SIGHUP: the interfaces restart
        CloseKill,     // a BatchClose, and SIGKILL `pause_ms` after it was sent, then a start
        BatchClose,    // an ordinary BatchClose from the admin lane (not a fault)
        DiskFill,      // the database's file system is filled
        DiskFree,      // and freed again
    };
    long long at_ms = 0;
    Kind kind = Kind::HostRules;
    std::string name;                // the fault's kind as counted in the summary ("" for none)
    std::vector<std::string> rules;  // HostRules
    int pause_ms = 0;
};

// The whole schedule of a campaign, drawn up front from the seed: the same seed and length give
// the same events. Host faults follow one another (each ends healthy); server faults fall
// anywhere, some of them inside a host fault so that they hit reversals still waiting; BatchClose
// every few minutes; disk faults only when `with_disk`. Nothing is scheduled in the last 15% of
// the run, so the site settles before the final checks. Pure; any thread.
std::vector<FaultEvent> DrawSchedule(std::uint64_t seed, double minutes, bool with_disk);

// Faults by kind name.
std::map<std::string, int> CountFaults(const std::vector<FaultEvent>& events);

// "kill:2 term:1 ..." in name order; "none" for no faults.
std::string FaultSummary(const std::map<std::string, int>& counts);

// A small deterministic generator (splitmix64), the same on every platform.
class SeededRandom {
public:
    explicit SeededRandom(std::uint64_t seed) : state_(seed) {}
    std::uint64_t Next();
    // Uniform in [lo, hi].
    long long Between(long long lo, long long hi);
    bool Chance(int percent) { return Between(1, 100) <= percent; }

private:
    std::uint64_t state_;
};

}  // namespace vendrix::campaign
