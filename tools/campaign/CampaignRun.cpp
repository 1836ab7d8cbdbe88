/*
 * Drives one campaign from start to finish. It prepares the site, draws a fault schedule from the
 * seed, starts the host simulator and the server, then starts the lanes. For options.minutes it
 * replays each fault event once it is due, and every 100 ms it keeps the server up and looks after
 * settlement. It then heals the site, stops the lanes, waits for the reversal journal to empty and
 * closes the batch with retries. Finally it stops everything and hands the files to CheckCampaign.
 * Every early return leaves result.error set and result.ran false.
 */
#include "tools/campaign/CampaignRun.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "tools/campaign/CampaignLanes.h"
#include "tools/campaign/CampaignSite.h"
#include "tools/campaign/FaultSchedule.h"

namespace vendrix::campaign {

namespace {

using Clock = std::chrono::steady_clock;

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void Say(const std::string& text) {
    std::printf("campaign: %s\n", text.c_str());
    std::fflush(stdout);
}

// Polls twice a second, restarting the server between polls if needed; 660 seconds gives 1320
// polls, a little over eleven minutes.
bool WaitJournalEmpty(CampaignSite& site, int seconds) {
    for (int i = 0; i < seconds * 2; ++i) {
        if (site.JournalRows() == 0) return true;
        site.KeepServerUp();
        Sleep(500);
    }
    return false;
}

}  // namespace

CampaignResult RunCampaign(const CampaignOptions& options) {
    CampaignResult result;
    const lane::LaneCrypto crypto;
    if (!crypto.Ok()) {
        result.error = "lane cryptography: " + crypto.Error();
        return result;
    }
    CampaignSite site(options);
    if (!site.Prepare(result.error)) return result;
    const auto events = DrawSchedule(options.seed, options.minutes, site.DiskFaults());
    auto faults = CountFaults(events);
    Say("seed " + std::to_string(options.seed) + ", " + std::to_string(options.lanes) + " lanes, site " + site.Dir());
    Say("schedule: " + FaultSummary(faults));
    if (!site.StartHost() || !site.StartServer()) {
        result.error = "the site did not come up (see hostsim.out and vendrix.out in " + site.Dir() + ")";
        return result;
    }

    LaneSetup setup;
    setup.port = site.LanePort();
    setup.passphrase_a = site.PassphraseA();
    setup.merchant = kCampaignMerchant;
    setup.lanes = options.lanes;
    setup.seed = options.seed;
    setup.replies_path = site.Dir() + "/lane-replies.log";
    CampaignLanes lanes(crypto, setup);
    lanes.Start();

    std::vector<std::thread> admin;
    const auto start = Clock::now();
    // Minutes may be fractional: 0.5 → 30000 ms.
    const long long total_ms = static_cast<long long>(options.minutes * 60000.0);
    auto elapsed = [&start] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    };
    std::size_t next = 0;
    while (elapsed() < total_ms) {
        // Events are taken in list order once due, so several events that fall due together run
        // back to back; the log shows the actual and the due time.
        while (next < events.size() && events[next].at_ms <= elapsed()) {
            const FaultEvent& e = events[next++];
            char when[64];
            std::snprintf(when, sizeof when, "%6.1fs (due %.1fs)", elapsed() / 1000.0, e.at_ms / 1000.0);
            Say(std::string(when) + " " + (e.name.empty() ? "end/close" : e.name));
            switch (e.kind) {
                case FaultEvent::Kind::HostRules: site.SetRules(e.rules); break;
                case FaultEvent::Kind::HostStop: site.StopHost(); break;
                case FaultEvent::Kind::HostStart: site.StartHost(); break;
                case FaultEvent::Kind::ServerKill:
                    site.StopServer(SIGKILL);
                    // pause_ms is how long the server stays down before it restarts.
                    Sleep(e.pause_ms);
                    site.StartServer();
                    break;
                case FaultEvent::Kind::ServerTerm:
                    site.StopServer(SIGTERM);
                    Sleep(e.pause_ms);
                    site.StartServer();
                    break;
                case FaultEvent::Kind::ServerHup: site.HupServer(); break;
                case FaultEvent::Kind::CloseKill:
                    // The close runs on its own thread so the server can be killed during it,
                    // pause_ms later; these threads hold a reference to lanes and are joined
                    // before lanes goes out of scope.
                    admin.emplace_back([&lanes] { lanes.Admin("batch-close", 120000); });
                    Sleep(e.pause_ms);
                    site.StopServer(SIGKILL);
                    Sleep(500);
                    site.StartServer();
                    break;
                case FaultEvent::Kind::BatchClose:
                    admin.emplace_back([&lanes] { lanes.Admin("batch-close", 120000); });
                    break;
                case FaultEvent::Kind::DiskFill: site.FillDisk(); break;
                case FaultEvent::Kind::DiskFree: site.FreeDisk(); break;
            }
        }
        // Runs about every 100 ms, between event checks.
        site.KeepServerUp();
        site.LookAfterSettlement();
        Sleep(100);
    }

    // Healing: the host answers everything, the disk has room, the server runs; the lanes end.
    Say("faults over; healing the site");
    // The site heals before lanes.Stop, so requests still under way can get an answer while the
    // lanes finish.
    site.FreeDisk();
    site.SetRules({});
    site.EnsureHost();
    site.EnsureServerListening();
    lanes.Stop();
    for (auto& t : admin) t.join();
    admin.clear();
    // A reversal that failed often waits up to ten minutes before its next attempt.
    if (!WaitJournalEmpty(site, 660)) site.Notes().push_back("reversals still waiting before the final close");
    LaneReply close;
    // Up to five closes, each allowed 180 s; after a failure the unconfirmed settlement is
    // resolved and the loop waits 3 s before the next try.
    for (int attempt = 0; attempt < 5; ++attempt) {
        site.KeepServerUp();
        close = lanes.Admin("batch-close", 180000);
        if (close.status == "Success") break;
        site.ResolveUnconfirmedSettlement();
        Sleep(3000);
    }
    if (close.status != "Success")
        site.Notes().push_back("the final BatchClose did not succeed: " + close.status + " " + close.text);
    // The result of this wait is not used; the checker will still see any rows left in the
    // journal.
    WaitJournalEmpty(site, 120);
    // The server is stopped before the checker reads the database, which CheckInputs expects
    // stopped.
    site.StopServer(SIGTERM);
    site.StopHost();

    CheckInputs inputs;
    inputs.host_record = site.Dir() + "/hostsim-requests.log";
    inputs.lane_replies = site.Dir() + "/lane-replies.log";
    inputs.database = site.DatabasePath();
    inputs.site_dir = site.Dir();
    inputs.card_data = {kCreditAccount, kDebitAccount, kDebitTrack, kPinBlock};
    result.report = CheckCampaign(inputs);
    // Repeated notes once each, with their count.
    std::vector<std::string> notes;
    // Only adjacent repeats are merged: "a","a","b","a" → "a (2 times)", "b", "a".
    for (std::size_t i = 0; i < site.Notes().size();) {
        std::size_t j = i;
        while (j < site.Notes().size() && site.Notes()[j] == site.Notes()[i]) ++j;
        notes.push_back(site.Notes()[i] + (j - i > 1 ? " (" + std::to_string(j - i) + " times)" : ""));
        i = j;
    }
    // The site's notes come before the checker's own notes.
    result.report.notes.insert(result.report.notes.begin(), notes.begin(), notes.end());
    // Unmounting comes after the check, because the checker searches files under the site
    // directory.
    site.Unmount();

    // Lane faults (reconnects, disconnects, aborts) are added to the counts from the schedule.
    for (const auto& [name, n] : lanes.LaneFaults()) faults[name] += n;
    char head[160];
    // Text longer than the 160-byte buffer is cut off by snprintf.
    std::snprintf(head, sizeof head, "CAMPAIGN minutes=%.2f seed=%llu lanes=%d sales=%d approved=%d ", options.minutes,
                  static_cast<unsigned long long>(options.seed), options.lanes, lanes.Sales(),
                  result.report.lane_approved);
    std::map<std::string, int> kinds;
    for (const auto& v : result.report.violations) ++kinds[v.kind];
    result.summary = std::string(head) + "faults=" + FaultSummary(faults) +
                     " violations=" + std::to_string(result.report.violations.size()) +
                     (kinds.empty() ? "" : " (" + FaultSummary(kinds) + ")") +
                     " lapsed-credit-holds=" + std::to_string(result.report.lapsed.size());
    result.ran = true;
    return result;
}

}  // namespace vendrix::campaign
