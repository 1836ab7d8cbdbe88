#include "tools/campaign/FaultSchedule.h"

#include <algorithm>

namespace vendrix::campaign {

namespace {

// The host faults: what the simulator does with card-host messages while one lasts.
struct HostFault {
    const char* name;
    std::vector<std::string> rules;
};

const std::vector<HostFault>& HostFaults() {
    static const std::vector<HostFault> faults = {
        {"host-drop", {"request=transaction action=drop"}},
        {"host-cut", {"request=transaction cut=60"}},
        {"host-silence", {"request=transaction action=none"}},
        {"host-slow", {"request=transaction delay=4000"}},
        {"host-http500", {"request=transaction action=http500"}},
        {"host-dwstatus", {"request=transaction action=dwstatus status=OtherError"}},
        {"host-decline", {"request=transaction kind=auth type=11 action=decline text=\"DO NOT HONOR\""}},
        {"host-reversal-silence", {"request=transaction type=31 action=none", "request=transaction type=71 action=none"}},
        // The host takes the settlement, the server never hears it did.
        {"host-settle-cut", {"request=session kind=trailer action=settle_ok cut=60"}},
        {"host-refused", {}},  // the simulator stopped for a short while
        {"host-outage", {}},   // the simulator stopped for tens of seconds
    };
    return faults;
}

}  // namespace

std::uint64_t SeededRandom::Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

long long SeededRandom::Between(long long lo, long long hi) {
    if (hi <= lo) return lo;
    return lo + static_cast<long long>(Next() % static_cast<std::uint64_t>(hi - lo + 1));
}

std::vector<FaultEvent> DrawSchedule(std::uint64_t seed, double minutes, bool with_disk) {
    SeededRandom random(seed);
    std::vector<FaultEvent> events;
    const long long total_ms = static_cast<long long>(minutes * 60000.0);
    const long long last_ms = total_ms * 85 / 100;
    auto add = [&events](long long at, FaultEvent::Kind kind, const std::string& name, int pause_ms = 0,
                         std::vector<std::string> rules = {}) {
        FaultEvent e;
        e.at_ms = at;
        e.kind = kind;
        e.name = name;
        e.pause_ms = pause_ms;
        e.rules = std::move(rules);
        events.push_back(std::move(e));
    };

    // Host faults, one after the other with healthy gaps between them.
    const auto& faults = HostFaults();
    for (long long t = random.Between(3000, 8000); t < last_ms;) {
        const HostFault& f = faults[random.Next() % faults.size()];
        const std::string name = f.name;
        // An outage lasts tens of seconds; so does a settlement fault, as a close may wait its turn.
        long long length = name == "host-outage" || name == "host-settle-cut" ? random.Between(20000, 45000)
                                                                               : random.Between(5000, 15000);
        length = std::min(length, last_ms - t);
        if (length < 2000) break;
        if (name == "host-refused" || name == "host-outage") {
            add(t, FaultEvent::Kind::HostStop, name);
            add(t + length, FaultEvent::Kind::HostStart, "");
        } else {
            add(t, FaultEvent::Kind::HostRules, name, 0, f.rules);
            add(t + length, FaultEvent::Kind::HostRules, "");
            // A settlement fault needs a settlement while it lasts.
            if (name == "host-settle-cut") add(t + 1000, FaultEvent::Kind::BatchClose, "");
        }
        // Now and then the server dies while the fault holds answers or reversals back.
        if (random.Chance(30)) add(t + length * 6 / 10, FaultEvent::Kind::ServerKill, "kill-in-host-fault",
                                   static_cast<int>(random.Between(300, 3000)));
        t += length + random.Between(5000, 20000);
    }

    // Server faults anywhere.
    for (long long t = random.Between(8000, 20000); t < last_ms; t += random.Between(15000, 45000)) {
        switch (random.Between(0, 3)) {
            case 0: add(t, FaultEvent::Kind::ServerKill, "kill", static_cast<int>(random.Between(200, 3000))); break;
            case 1: add(t, FaultEvent::Kind::ServerTerm, "term", static_cast<int>(random.Between(200, 2000))); break;
            case 2: add(t, FaultEvent::Kind::ServerHup, "hup"); break;
            default: add(t, FaultEvent::Kind::CloseKill, "kill-in-close", static_cast<int>(random.Between(0, 1500)));
        }
    }

    // A BatchClose every few minutes (at least one in a short run).
    const long long close_every = std::max<long long>(std::min<long long>(total_ms / 2, 180000), 10000);
    for (long long t = close_every - random.Between(0, close_every / 4); t < last_ms; t += close_every)
        add(t, FaultEvent::Kind::BatchClose, "");

    if (with_disk) {
        for (long long t = random.Between(20000, 60000); t < last_ms; t += random.Between(60000, 150000)) {
            const long long length = std::min(random.Between(5000, 20000), last_ms - t);
            add(t, FaultEvent::Kind::DiskFill, "disk-full");
            add(t + length, FaultEvent::Kind::DiskFree, "");
        }
    }
    std::stable_sort(events.begin(), events.end(),
                     [](const FaultEvent& a, const FaultEvent& b) { return a.at_ms < b.at_ms; });
    return events;
}

std::map<std::string, int> CountFaults(const std::vector<FaultEvent>& events) {
    std::map<std::string, int> counts;
    for (const auto& e : events)
        if (!e.name.empty()) ++counts[e.name];
    return counts;
}

std::string FaultSummary(const std::map<std::string, int>& counts) {
    std::string out;
    for (const auto& [name, n] : counts) out += (out.empty() ? "" : " ") + name + ":" + std::to_string(n);
    return out.empty() ? "none" : out;
}

}  // namespace vendrix::campaign
