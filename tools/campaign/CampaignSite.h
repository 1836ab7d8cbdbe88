#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/campaign/CampaignRun.h"
#include "tools/campaign/ChildProcess.h"

namespace vendrix::campaign {

// The merchant the site is set up with.
inline constexpr const char* kCampaignMerchant = "SANDBOX00001";

// The campaign's site on this machine: its files (prepared as scripts/run.sh prepares ./site),
// the card-host simulator and the server, started, stopped and signalled on the campaign's
// orders. As root the database directory is a small tmpfs, so that it can be filled.
//
// Not thread-safe: the campaign's controlling thread drives it.
class CampaignSite {
public:
    // `options` must outlive the site.
    explicit CampaignSite(const CampaignOptions& options);
    // Kills a server still running, stops the simulator, takes the tmpfs away (its files kept).
    ~CampaignSite();
    CampaignSite(const CampaignSite&) = delete;
    CampaignSite& operator=(const CampaignSite&) = delete;

    // Makes the site in an empty directory: secrets, test CA, configuration, parameters, an
    // empty rules file. False with `error` when any step fails.
    bool Prepare(std::string& error);

    // The simulator with --record-answers and its own range of serial codes per start; a
    // marker line in the record tells the checker that session contexts start again.
    bool StartHost();
    void StopHost();
    void EnsureHost();
    // The rules file rewritten, then SIGHUP (a stopped simulator reads it at its next start).
    void SetRules(const std::vector<std::string>& rules);

    // Starts the server and waits up to 30 s for its lane port; a failure becomes a note.
    bool StartServer();
    // Stops the server with `sig`; for SIGTERM waits for the orderly stop (SIGKILL after a minute).
    void StopServer(int sig);
    void HupServer();
    // Starts again a server that ended without being asked to, and plays the operator who
    // clears a critical stop once its cause (a full disk) is gone.
    void KeepServerUp();
    // The operator's part after a critical stop: once the disk has room again and the stop has
    // been seen for a few seconds, stop the server, remove CriticalInfo.Dat, start it. True when
    // a stop was cleared.
    bool ClearCriticalStop();
    // Before the final checks: a server that runs with its lane port closed is killed and started.
    void EnsureServerListening();
    // The operator's part when a settlement is unconfirmed (its trailer's answer was lost): ask
    // the processor (here the simulator's record of the last trailer), stop the server, say
    // `vendrix settlement accepted` or `resend`, start it again. True when one was resolved.
    bool ResolveUnconfirmedSettlement();
    // The same while the faults run, looked at every 20 s: an unconfirmed batch refuses every
    // close, and a site left so would soon refuse its sales with "Batch Full - MUST Settle.".
    void LookAfterSettlement();

    // The database's file system filled with a filler file, and freed; nothing without the tmpfs.
    void FillDisk();
    void FreeDisk();
    std::string DatabasePath() const;
    // Rows of the reversal journal, -1 when the database cannot be read.
    int JournalRows() const;
    // The tmpfs's files copied to the disk directory under it, then the tmpfs unmounted.
    void Unmount();

    // A line in the simulator's record with the time, so that the checker can tell which
    // approvals the server may never have received (it was killed while they were under way).
    void MarkHostRecord(const std::string& what);

    const std::string& Dir() const { return dir_; }
    std::uint16_t LanePort() const { return lane_port_; }
    const std::string& PassphraseA() const { return passphrase_a_; }
    bool DiskFaults() const { return mounted_; }
    std::vector<std::string>& Notes() { return notes_; }

private:
    std::string Bin(const char* name) const { return options_.bin_dir + "/" + name; }
    std::string File(const char* name) const { return dir_ + "/" + name; }

    const CampaignOptions& options_;
    const std::string dir_;
    std::uint16_t host_port_ = 0, lane_port_ = 0;
    ChildProcess host_, server_;
    bool server_wanted_ = false;
    int host_starts_ = 0;
    bool mounted_ = false;
    bool disk_filled_ = false;
    std::chrono::steady_clock::time_point critical_seen_{};
    bool critical_noticed_ = false;
    std::chrono::steady_clock::time_point next_settlement_look_{};
    std::chrono::steady_clock::time_point next_restart_{};
    std::string passphrase_a_;
    std::vector<std::string> notes_;
};

// True when something accepts connections on the loopback port.
bool Reachable(std::uint16_t port);

}  // namespace vendrix::campaign
