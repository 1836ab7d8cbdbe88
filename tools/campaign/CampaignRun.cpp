#include "tools/campaign/CampaignRun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "tools/campaign/CampaignLanes.h"
#include "tools/campaign/ChildProcess.h"
#include "tools/campaign/FaultSchedule.h"
#include "tools/lane/LaneSecrets.h"

namespace vendrix::campaign {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMerchant = "SANDBOX00001";

using Clock = std::chrono::steady_clock;

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::uint16_t FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool Reachable(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

void Say(const std::string& text) {
    std::printf("campaign: %s\n", text.c_str());
    std::fflush(stdout);
}

// The site on this machine: its files, the simulator and the server.
class Site {
public:
    explicit Site(const CampaignOptions& options) : options_(options), dir_(fs::absolute(options.dir).string()) {}
    ~Site() {
        server_.Signal(SIGKILL);
        host_.Signal(SIGTERM);
        host_.Wait(5000);
        Unmount();
    }

    bool Prepare(std::string& error);
    bool StartHost();
    void StopHost();
    void EnsureHost() {
        if (!host_.Running()) StartHost();
    }
    bool StartServer();
    // Stops the server with `sig`; for SIGTERM waits for the orderly stop (SIGKILL after a minute).
    void StopServer(int sig);
    void HupServer() { server_.Signal(SIGHUP); }
    // Before the final checks: a server that runs with its lane port closed is killed and started.
    void EnsureServerListening() {
        if (server_.Running() && Reachable(lane_port_)) return;
        if (server_.Running()) {
            notes_.push_back("at the end of the faults the server ran with its lane port closed; killed and started");
            StopServer(SIGKILL);
        }
        StartServer();
    }
    // Restarts a server that ended without being asked to; false when it is down and stays down.
    void KeepServerUp();
    void SetRules(const std::vector<std::string>& rules);
    void FillDisk();
    void FreeDisk();
    std::string DatabasePath() const;
    // Rows of the reversal journal, -1 when the database cannot be read.
    int JournalRows() const;
    void Unmount();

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
    Clock::time_point next_restart_{};
    std::string passphrase_a_;
    std::vector<std::string> notes_;
};

bool Site::Prepare(std::string& error) {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (!fs::is_directory(dir_) || !fs::is_empty(dir_)) {
        error = dir_ + " is not an empty directory";
        return false;
    }
    if (options_.disk_faults) {
        if (::geteuid() != 0) {
            notes_.push_back("disk faults skipped: not running as root");
        } else {
            fs::create_directory(File("CORVANE_DB"), ec);
            // Small enough to fill in a moment, large enough for the campaign's batch.
            if (ChildProcess::Run({"/bin/mount", "-t", "tmpfs", "-o", "size=24m,mode=0700", "tmpfs",
                                   File("CORVANE_DB")},
                                  dir_, File("setup.out"), 10000) == 0) {
                mounted_ = true;
            } else {
                notes_.push_back("disk faults skipped: mounting a tmpfs failed (see setup.out)");
            }
        }
    }
    const std::string out = File("setup.out");
    if (ChildProcess::Run({Bin("vendrix"), "init"}, dir_, out, 30000) != 0) {
        error = "vendrix init failed (see " + out + ")";
        return false;
    }
    if (ChildProcess::Run({Bin("vendrix-hostsim"), "--make-test-ca", File("ca")}, dir_, out, 30000) != 0) {
        error = "making the test CA failed (see " + out + ")";
        return false;
    }
    fs::create_directory(File("locks"), ec);
    host_port_ = FreePort();
    lane_port_ = FreePort();
    {
        std::ofstream conf(File("vendrix.conf"));
        conf << "# Written by vendrix-campaign.\nlisten_port = " << lane_port_ << "\nca_file = " << File("ca/ca.pem")
             << "\nlock_dir = " << File("locks") << "\n";
    }
    const std::string host_at = "127.0.0.1:" + std::to_string(host_port_);
    if (ChildProcess::Run({Bin("vendrix"), "params", "set", std::string("1=") + kMerchant, "2=LANE01",
                           "3=SANDBOXDID01", "5=" + host_at, "6=" + host_at, "11=Y", "19=Campaign Shop"},
                          dir_, out, 30000) != 0) {
        error = "vendrix params set failed (see " + out + ")";
        return false;
    }
    SetRules({});
    lane::LaneSecrets secrets;
    if (!lane::LoadLaneSecrets(File("vendrix.secrets"), false, secrets, error)) return false;
    passphrase_a_ = secrets.passphrase_a;
    return true;
}

bool Site::StartHost() {
    // Session contexts and approval codes start again with each start of the simulator.
    {
        std::ofstream record(File("hostsim-requests.log"), std::ios::app);
        record << "[campaign] campaign=host-start " << host_starts_ << "\n";
    }
    const std::string first_code = std::to_string((host_starts_ % 10) * 100000 + 1);
    ++host_starts_;
    host_.Start({Bin("vendrix-hostsim"), "--port", std::to_string(host_port_), "--cert", File("ca/server.pem"),
                 "--key", File("ca/server.key"), "--rules", File("host-rules.txt"), "--record",
                 File("hostsim-requests.log"), "--record-answers", "--serial-codes", first_code},
                dir_, File("hostsim.out"));
    for (int i = 0; i < 100; ++i) {
        if (Reachable(host_port_)) return true;
        if (!host_.Running()) break;
        Sleep(100);
    }
    notes_.push_back("the simulator did not come up");
    return false;
}

void Site::StopHost() {
    host_.Signal(SIGTERM);
    if (!host_.Wait(5000)) {
        host_.Signal(SIGKILL);
        host_.Wait(5000);
    }
}

bool Site::StartServer() {
    server_wanted_ = true;
    if (server_.Running()) return true;
    server_.Start({Bin("vendrix"), "/started_as_service"}, dir_, File("vendrix.out"));
    for (int i = 0; i < 300; ++i) {
        if (Reachable(lane_port_)) return true;
        if (!server_.Running()) break;
        Sleep(100);
    }
    next_restart_ = Clock::now() + std::chrono::seconds(2);
    const std::string note = server_.Running() ? "a start of the server left its lane port closed for 30 s"
                                               : "a start of the server failed";
    Say(note);
    notes_.push_back(note + " (see CORVANE_LOGS and vendrix.out)");
    return false;
}

void Site::StopServer(int sig) {
    server_wanted_ = false;
    server_.Signal(sig);
    if (!server_.Wait(sig == SIGTERM ? 60000 : 5000)) {
        notes_.push_back("the server did not stop within a minute of SIGTERM; killed");
        server_.Signal(SIGKILL);
        server_.Wait(5000);
    }
}

void Site::KeepServerUp() {
    if (!server_wanted_ || server_.Running() || Clock::now() < next_restart_) return;
    const std::string note = "the server ended by itself (status " + std::to_string(server_.ExitStatus()) + ")";
    if (notes_.empty() || notes_.back() != note) notes_.push_back(note);
    Say(note + "; starting it again");
    StartServer();
}

void Site::SetRules(const std::vector<std::string>& rules) {
    {
        std::ofstream file(File("host-rules.txt.new"));
        for (const auto& r : rules) file << r << "\n";
    }
    fs::rename(File("host-rules.txt.new"), File("host-rules.txt"));
    host_.Signal(SIGHUP);
}

void Site::FillDisk() {
    if (!mounted_) return;
    const int fd = ::open(File("CORVANE_DB/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string block(1 << 16, '\0');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
}

void Site::FreeDisk() {
    if (mounted_) ::unlink(File("CORVANE_DB/filler").c_str());
}

std::string Site::DatabasePath() const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(File("CORVANE_DB"), ec))
        if (entry.path().extension() == ".db") return entry.path().string();
    return File("CORVANE_DB/missing.db");
}

int Site::JournalRows() const {
    sqlite3* raw = nullptr;
    const std::string path = DatabasePath();
    if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(raw);
        return -1;
    }
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    sqlite3_busy_timeout(raw, 2000);
    sqlite3_stmt* stmt = nullptr;
    int rows = -1;
    if (sqlite3_prepare_v2(raw, "SELECT count(*) FROM REVERSAL_JOURNAL", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        rows = sqlite3_column_int(stmt, 0);
    sqlite3_finalize(stmt);
    return rows;
}

void Site::Unmount() {
    if (!mounted_) return;
    // The database is kept: copied out of the tmpfs, which then goes, and put back in its place.
    std::error_code ec;
    const std::string saved = File("CORVANE_DB.saved");
    fs::copy(File("CORVANE_DB"), saved, fs::copy_options::recursive, ec);
    fs::remove(saved + "/filler", ec);
    if (ChildProcess::Run({"/bin/umount", File("CORVANE_DB")}, dir_, File("setup.out"), 10000) == 0) {
        mounted_ = false;
        fs::copy(saved, File("CORVANE_DB"), fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
        fs::remove_all(saved, ec);
    }
}

bool WaitJournalEmpty(Site& site, int seconds) {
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
    Site site(options);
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
    setup.merchant = kMerchant;
    setup.lanes = options.lanes;
    setup.seed = options.seed;
    setup.replies_path = site.Dir() + "/lane-replies.log";
    CampaignLanes lanes(crypto, setup);
    lanes.Start();

    std::vector<std::thread> admin;
    const auto start = Clock::now();
    const long long total_ms = static_cast<long long>(options.minutes * 60000.0);
    auto elapsed = [&start] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    };
    std::size_t next = 0;
    while (elapsed() < total_ms) {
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
        site.KeepServerUp();
        Sleep(100);
    }

    // Healing: the host answers everything, the disk has room, the server runs; the lanes end.
    Say("faults over; healing the site");
    site.FreeDisk();
    site.SetRules({});
    site.EnsureHost();
    site.EnsureServerListening();
    lanes.Stop();
    for (auto& t : admin) t.join();
    admin.clear();
    if (!WaitJournalEmpty(site, 180)) site.Notes().push_back("reversals still waiting before the final close");
    LaneReply close;
    for (int attempt = 0; attempt < 5; ++attempt) {
        site.KeepServerUp();
        close = lanes.Admin("batch-close", 180000);
        if (close.status == "Success") break;
        Sleep(3000);
    }
    if (close.status != "Success")
        site.Notes().push_back("the final BatchClose did not succeed: " + close.status + " " + close.text);
    WaitJournalEmpty(site, 120);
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
    for (std::size_t i = 0; i < site.Notes().size();) {
        std::size_t j = i;
        while (j < site.Notes().size() && site.Notes()[j] == site.Notes()[i]) ++j;
        notes.push_back(site.Notes()[i] + (j - i > 1 ? " (" + std::to_string(j - i) + " times)" : ""));
        i = j;
    }
    result.report.notes.insert(result.report.notes.begin(), notes.begin(), notes.end());
    site.Unmount();

    for (const auto& [name, n] : lanes.LaneFaults()) faults[name] += n;
    char head[160];
    std::snprintf(head, sizeof head, "CAMPAIGN minutes=%.2f seed=%llu lanes=%d sales=%d approved=%d ", options.minutes,
                  static_cast<unsigned long long>(options.seed), options.lanes, lanes.Sales(),
                  result.report.lane_approved);
    std::map<std::string, int> kinds;
    for (const auto& v : result.report.violations) ++kinds[v.kind];
    result.summary = std::string(head) + "faults=" + FaultSummary(faults) +
                     " violations=" + std::to_string(result.report.violations.size()) +
                     (kinds.empty() ? "" : " (" + FaultSummary(kinds) + ")");
    result.ran = true;
    return result;
}

}  // namespace vendrix::campaign
