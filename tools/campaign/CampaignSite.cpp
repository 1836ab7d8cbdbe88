/*
 * Drives the campaign's site as child processes and files. Prepare lays out the directory with the
 * vendrix and vendrix-hostsim tools. StartHost and StartServer launch the simulator and the
 * server, then poll their loopback ports until they accept connections. The Stop and Signal calls
 * deliver the schedule's faults. The simulator's request record is shared: MarkHostRecord appends
 * markers for the checker, and ResolveUnconfirmedSettlement reads it back. KeepServerUp,
 * LookAfterSettlement and ClearCriticalStop keep steady-clock deadlines and flags between calls so
 * they can be called again and again. FillDisk, FreeDisk and Unmount act only on the tmpfs that
 * Prepare mounted.
 */
#include "tools/campaign/CampaignSite.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "tools/lane/LaneSecrets.h"

namespace vendrix::campaign {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Each line is flushed at once so progress shows in order even when stdout is a pipe.
void Say(const std::string& text) {
    std::printf("campaign: %s\n", text.c_str());
    std::fflush(stdout);
}

// Binding port 0 on loopback lets the kernel pick an unused port; the number is read back and the
// socket closed, and the simulator or server binds it itself later.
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

}  // namespace

// A successful connect is the whole test; the socket is closed at once, so the listener sees a
// connection that opens and closes with no data.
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

// dir_ is made absolute because children run with dir_ as their working directory: a relative site
// path such as site/ca/ca.pem handed to a child already in site would point nowhere.
CampaignSite::CampaignSite(const CampaignOptions& options)
    : options_(options), dir_(fs::absolute(options.dir).string()) {}

// The server is killed without an orderly stop, the simulator gets SIGTERM and up to 5 s, and the
// tmpfs goes last.
CampaignSite::~CampaignSite() {
    server_.Signal(SIGKILL);
    host_.Signal(SIGTERM);
    host_.Wait(5000);
    Unmount();
}

void CampaignSite::EnsureHost() {
    if (!host_.Running()) StartHost();
}

void CampaignSite::HupServer() { server_.Signal(SIGHUP); }

// Up to 100 tries 200 ms apart (about 20 s), ending early once the stop is cleared or
// CriticalInfo.Dat is gone; this spans the 5 s that ClearCriticalStop waits after first noticing
// the file.
void CampaignSite::EnsureServerListening() {
    // A critical stop left by the faults is the operator's to clear before anything else.
    for (int i = 0; i < 100 && !ClearCriticalStop(); ++i) {
        std::error_code ec;
        if (!fs::exists(File("CriticalInfo.Dat"), ec)) break;
        Sleep(200);
    }
    // A running server that does not listen is killed first, because StartServer returns at once
    // for a running process and would not start a fresh one.
    if (server_.Running() && Reachable(lane_port_)) return;
    if (server_.Running()) {
        notes_.push_back("at the end of the faults the server ran with its lane port closed; killed and started");
        StopServer(SIGKILL);
    }
    StartServer();
}

// The emptiness check comes first so nothing is written into a used site. The tmpfs is mounted
// before vendrix init so the database lands inside it. Ports are picked before vendrix.conf and
// the parameters, which both carry them.
bool CampaignSite::Prepare(std::string& error) {
    std::error_code ec;
    // An error here surfaces through the test below, which fails for a missing directory.
    fs::create_directories(dir_, ec);
    if (!fs::is_directory(dir_) || !fs::is_empty(dir_)) {
        error = dir_ + " is not an empty directory";
        return false;
    }
    if (options_.disk_faults) {
        if (::geteuid() != 0) {
            notes_.push_back("disk faults skipped: not running as root");
        } else {
            // A failed mount leaves mounted_ false, so FillDisk, FreeDisk and Unmount do nothing
            // and DiskFaults reports false.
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
    // The same host_at goes into two parameters, so both point at the simulator on loopback.
    if (ChildProcess::Run({Bin("vendrix"), "params", "set", std::string("1=") + kCampaignMerchant, "2=LANE01",
                           "3=SANDBOXDID01", "5=" + host_at, "6=" + host_at, "11=Y", "19=Campaign Shop"},
                          dir_, out, 30000) != 0) {
        error = "vendrix params set failed (see " + out + ")";
        return false;
    }
    // An empty rules file must exist before the simulator's first start, which passes it with
    // --rules. The SIGHUP sent by SetRules does nothing yet, as host_ is not running.
    SetRules({});
    lane::LaneSecrets secrets;
    // The passphrase is kept for PassphraseA; a load failure fills `error` and fails Prepare.
    if (!lane::LoadLaneSecrets(File("vendrix.secrets"), false, secrets, error)) return false;
    passphrase_a_ = secrets.passphrase_a;
    return true;
}

// A failure to open the record is silent; only a failed write becomes a note.
void CampaignSite::MarkHostRecord(const std::string& what) {
    // The simulator's own stamp format: the checker reads both the same way.
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    // One write on a file the simulator also appends to (both with O_APPEND): lines stay whole.
    const std::string line = std::string("[") + stamp + "] campaign=" + what + "\n";
    // O_CREAT with 0600 lets the marker be written before the simulator has made the file, as
    // StartHost does on the first start.
    const int fd = ::open(File("hostsim-requests.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (::write(fd, line.data(), line.size()) < 0) notes_.push_back("could not mark the host record");
    ::close(fd);
}

// Worked codes: starts 0, 1 and 48 begin at 1, 20001 and 960001; start 49 wraps back to 1.
bool CampaignSite::StartHost() {
    // Session contexts and approval codes start again with each start of the simulator.
    MarkHostRecord("host-start " + std::to_string(host_starts_));
    // Six digits: 49 starts of 20000 codes each before a code comes again (a long run starts the
    // simulator a dozen times or more; a repeated code would confuse the checker).
    const std::string first_code = std::to_string((host_starts_ % 49) * 20000 + 1);
    // The marker's number and the code range both use the count from before this increment.
    ++host_starts_;
    host_.Start({Bin("vendrix-hostsim"), "--port", std::to_string(host_port_), "--cert", File("ca/server.pem"),
                 "--key", File("ca/server.key"), "--rules", File("host-rules.txt"), "--record",
                 File("hostsim-requests.log"), "--record-answers", "--serial-codes", first_code},
                dir_, File("hostsim.out"));
    // Up to 100 polls 100 ms apart (about 10 s); a simulator that exits ends the wait at once.
    for (int i = 0; i < 100; ++i) {
        if (Reachable(host_port_)) return true;
        if (!host_.Running()) break;
        Sleep(100);
    }
    notes_.push_back("the simulator did not come up");
    return false;
}

void CampaignSite::StopHost() {
    host_.Signal(SIGTERM);
    if (!host_.Wait(5000)) {
        host_.Signal(SIGKILL);
        host_.Wait(5000);
    }
}

// server_wanted_ is set even when the start fails, so KeepServerUp keeps retrying.
bool CampaignSite::StartServer() {
    server_wanted_ = true;
    if (server_.Running()) return true;
    server_.Start({Bin("vendrix"), "/started_as_service"}, dir_, File("vendrix.out"));
    // 300 polls of 100 ms give the 30 s the note mentions; an exiting server ends the wait early.
    for (int i = 0; i < 300; ++i) {
        if (Reachable(lane_port_)) return true;
        if (!server_.Running()) break;
        Sleep(100);
    }
    // After a failed start, KeepServerUp waits 2 s before trying again, so a server that dies at
    // once is not restarted in a tight loop.
    next_restart_ = Clock::now() + std::chrono::seconds(2);
    const std::string note = server_.Running() ? "a start of the server left its lane port closed for 30 s"
                                               : "a start of the server failed";
    Say(note);
    notes_.push_back(note + " (see CORVANE_LOGS and vendrix.out)");
    return false;
}

// server_wanted_ is cleared so KeepServerUp does not restart a server stopped on purpose;
// StartServer sets it again.
void CampaignSite::StopServer(int sig) {
    server_wanted_ = false;
    // The marker is written only for a live server and before the signal, so approvals recorded
    // after it may never have reached the server.
    if (sig == SIGKILL && server_.Running()) MarkHostRecord("server-kill");
    server_.Signal(sig);
    // SIGTERM gets 60 s, any other signal 5 s; if the wait runs out, SIGKILL follows with another
    // 5 s.
    if (!server_.Wait(sig == SIGTERM ? 60000 : 5000)) {
        notes_.push_back("the server did not stop within a minute of SIGTERM; killed");
        server_.Signal(SIGKILL);
        server_.Wait(5000);
    }
}

bool CampaignSite::ResolveUnconfirmedSettlement() {
    const std::string out = File("settlement.out");
    // The output file is appended to: only what this command said counts.
    std::error_code ec;
    // Worked offsets: a 1200-byte file that grows to 1500 is read from offset 1200, so only the
    // new 300 bytes are searched.
    const auto before = fs::exists(out, ec) ? fs::file_size(out, ec) : 0;
    if (ChildProcess::Run({Bin("vendrix"), "settlement"}, dir_, out, 30000) != 0) return false;
    std::ifstream shown(out);
    // If a file-system call set ec, the whole file is read instead.
    shown.seekg(static_cast<std::streamoff>(ec ? 0 : before));
    const std::string said((std::istreambuf_iterator<char>(shown)), std::istreambuf_iterator<char>());
    if (said.find("UNCONFIRMED") == std::string::npos) return false;
    // What the processor holds: whether the host accepted the last trailer it was sent.
    bool accepted = false;
    {
        std::ifstream record(File("hostsim-requests.log"));
        std::string line;
        // Every trailer line overwrites `accepted`, so the last trailer decides; with no trailer
        // it stays false and the answer is resend.
        while (std::getline(record, line)) {
            if (line.find(" kind=trailer ") != std::string::npos)
                accepted = line.find(" answer=settle_ok") != std::string::npos;
        }
    }
    // The answer is given with the server stopped in an orderly way and started after; only the
    // answer command's status decides the return.
    StopServer(SIGTERM);
    const char* answer = accepted ? "accepted" : "resend";
    const int status = ChildProcess::Run({Bin("vendrix"), "settlement", answer}, dir_, out, 30000);
    notes_.push_back(std::string("an unconfirmed settlement was resolved as ") + answer +
                     (status == 0 ? "" : " (the command failed, see settlement.out)"));
    StartServer();
    return status == 0;
}

// This needs at least three calls. The first call that sees the file records the time; later calls
// wait out 5 s; then the server is stopped, the file removed and the server started. A missing
// file resets the notice, so a later stop waits its own 5 s.
bool CampaignSite::ClearCriticalStop() {
    std::error_code ec;
    if (!fs::exists(File("CriticalInfo.Dat"), ec)) {
        critical_noticed_ = false;
        return false;
    }
    // The operator mends the cause first: nothing is done while the disk is still full.
    if (disk_filled_) return false;
    if (!critical_noticed_) {
        critical_noticed_ = true;
        critical_seen_ = Clock::now();
        Say("the server is in a critical stop (CriticalInfo.Dat)");
        return false;
    }
    if (Clock::now() - critical_seen_ < std::chrono::seconds(5)) return false;
    const bool running = server_.Running();
    // The server is stopped only if it runs; StartServer below starts it either way.
    if (running) StopServer(SIGTERM);
    fs::remove(File("CriticalInfo.Dat"), ec);
    critical_noticed_ = false;
    notes_.push_back("the operator cleared a critical stop (CriticalInfo.Dat removed once the disk had room)");
    Say("operator: critical stop cleared; starting the server");
    StartServer();
    return true;
}

void CampaignSite::LookAfterSettlement() {
    if (Clock::now() < next_settlement_look_) return;
    // The deadline moves before the look, so looks are spaced 20 s apart from their starts.
    next_settlement_look_ = Clock::now() + std::chrono::seconds(20);
    if (server_.Running()) ResolveUnconfirmedSettlement();
}

void CampaignSite::KeepServerUp() {
    ClearCriticalStop();
    // A server that ended is restarted only if wanted and past the restart deadline. ExitStatus
    // holds the status that Running just reaped.
    if (!server_wanted_ || server_.Running() || Clock::now() < next_restart_) return;
    const std::string note = "the server ended by itself (status " + std::to_string(server_.ExitStatus()) + ")";
    // A repeated failure with the same status adds one note, not one per call.
    if (notes_.empty() || notes_.back() != note) notes_.push_back(note);
    Say(note + "; starting it again");
    StartServer();
}

void CampaignSite::SetRules(const std::vector<std::string>& rules) {
    {
        // Writing to a .new file and renaming it means the simulator, reading on SIGHUP or at
        // start, sees the old or new rules whole. An empty vector gives an empty file.
        std::ofstream file(File("host-rules.txt.new"));
        for (const auto& r : rules) file << r << "\n";
    }
    fs::rename(File("host-rules.txt.new"), File("host-rules.txt"));
    host_.Signal(SIGHUP);
}

void CampaignSite::FillDisk() {
    if (!mounted_) return;
    const int fd = ::open(File("CORVANE_DB/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string block(1 << 16, '\0');
    // Set before writing, so ClearCriticalStop holds off while the fill is under way.
    disk_filled_ = true;
    // 64 KiB zero blocks are written until a write fails or returns 0, that is, until the tmpfs is
    // full.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
}

void CampaignSite::FreeDisk() {
    if (!mounted_) return;
    ::unlink(File("CORVANE_DB/filler").c_str());
    disk_filled_ = false;
}

std::string CampaignSite::DatabasePath() const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(File("CORVANE_DB"), ec))
        if (entry.path().extension() == ".db") return entry.path().string();
    // With no .db file or an unreadable directory, this path names a file that does not exist, and
    // JournalRows returns -1 since a read-only open does not create it.
    return File("CORVANE_DB/missing.db");
}

int CampaignSite::JournalRows() const {
    sqlite3* raw = nullptr;
    const std::string path = DatabasePath();
    if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // sqlite3_open_v2 can return a handle even when it fails, so it is closed here.
        sqlite3_close(raw);
        return -1;
    }
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    // Waits up to 2 s on a locked database instead of failing at once.
    sqlite3_busy_timeout(raw, 2000);
    sqlite3_stmt* stmt = nullptr;
    // -1 remains when the table is missing or the step fails.
    int rows = -1;
    if (sqlite3_prepare_v2(raw, "SELECT count(*) FROM REVERSAL_JOURNAL", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        rows = sqlite3_column_int(stmt, 0);
    sqlite3_finalize(stmt);
    return rows;
}

void CampaignSite::Unmount() {
    if (!mounted_) return;
    // The database is kept: copied out of the tmpfs, which then goes, and put back in its place.
    std::error_code ec;
    const std::string saved = File("CORVANE_DB.saved");
    fs::copy(File("CORVANE_DB"), saved, fs::copy_options::recursive, ec);
    // The filler is dropped from the copy so it does not fill the disk directory.
    fs::remove(saved + "/filler", ec);
    // If umount fails, mounted_ stays true, the tmpfs keeps the files, and the copy stays in
    // CORVANE_DB.saved.
    if (ChildProcess::Run({"/bin/umount", File("CORVANE_DB")}, dir_, File("setup.out"), 10000) == 0) {
        mounted_ = false;
        fs::copy(saved, File("CORVANE_DB"), fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
        fs::remove_all(saved, ec);
    }
}


}  // namespace vendrix::campaign
