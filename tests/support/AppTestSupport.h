#pragma once
// Helpers of the application tests: scratch directories, files, a free port, bounded waits and
// the real server binary run as a child process in its own data directory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/CryptoContext.h"
#include "crypto/Secrets.h"
#include "support/TempDir.h"

namespace vendrix::apptest {

namespace fs = std::filesystem;

// A scratch data directory of a test.
using ScratchDir = test::TempDir;

// A fresh vendrix.secrets and vendrix.key in `dir`, both mode 0600, as `vendrix init` and a
// first start make them. False with `error`.
inline bool MakeSiteKeys(const fs::path& dir, std::string& error) {
    const std::string secrets_file = (dir / "vendrix.secrets").string();
    const std::string key_file = (dir / "vendrix.key").string();
    Secrets secrets;
    if (!CreateSecretsFile(secrets_file, error) || !LoadSecrets(secrets_file, secrets, error)) return false;
    CryptoContext crypto([](const std::string&) {});
    if (!crypto.Start(key_file, secrets, &error)) return false;
    return ::chmod(secrets_file.c_str(), 0600) == 0 && ::chmod(key_file.c_str(), 0600) == 0;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    ::chmod(path.c_str(), mode);
}

// vendrix.conf of a server run in `dir`: its lock directory inside `dir` (made here; no other
// server's locks in the way), listening on `port`, then the `extra` lines as they are.
inline void WriteSiteConf(const ScratchDir& dir, int port, const std::string& extra = {}) {
    fs::create_directories(dir.Path() / "locks");
    WriteFile(dir.File("vendrix.conf"),
              "lock_dir = " + dir.File("locks") + "\nlisten_port = " + std::to_string(port) + "\n" + extra);
}

// Polls `done` every 20 ms until it holds or `ms` pass.
inline bool WaitUntil(const std::function<bool()>& done, int ms = 15000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Every log file of a data directory, concatenated, with CR LF turned into LF.
inline std::string LogText(const fs::path& dir) {
    std::string all;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir / "CORVANE_LOGS", ec)) all += ReadFile(entry.path().string());
    std::string out;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i] == '\r' && i + 1 < all.size() && all[i + 1] == '\n') continue;
        out += all[i];
    }
    return out;
}

inline int CountOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// A port nobody listens on right now.
inline int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

inline bool CanConnect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// A listening socket that keeps a port taken for the length of a test.
class PortHolder {
public:
    PortHolder() {
        // Not inherited by a server the test starts: the port is free once the holder goes.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = 0;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 1);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~PortHolder() { ::close(fd_); }
    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

inline std::string ServerBinary() {
    const char* dir = std::getenv("VENDRIX_BIN");
    return std::string(dir ? dir : "bin") + "/vendrix";
}

// The server binary (or `binary`, e.g. the simulator or a lane) run in `dir` with stdin from
// /dev/null and its output in out<tag>.txt/err<tag>.txt of that directory. Killed when still
// running at the end of the test.
class ServerProcess {
public:
    ServerProcess(const fs::path& dir, std::vector<std::string> args, const std::string& tag = "",
                  const std::string& binary = "")
        : dir_(dir), out_((dir / ("out" + tag + ".txt")).string()), err_((dir / ("err" + tag + ".txt")).string()) {
        const std::string bin = binary.empty() ? ServerBinary() : binary;
        std::vector<std::string> words{bin};
        for (auto& a : args) words.push_back(a);
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        const std::string cwd = dir.string();
        pid_ = ::fork();
        if (pid_ == 0) {
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            if (::chdir(cwd.c_str()) != 0) ::_exit(126);
            const int in = ::open("/dev/null", O_RDONLY);
            const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~ServerProcess() {
        if (pid_ > 0 && status_ == kRunning) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    void Signal(int sig) const { ::kill(pid_, sig); }
    pid_t Pid() const { return pid_; }

    // The exit status, or kRunning when it has not ended within `ms`.
    int Wait(int ms = 15000) {
        WaitUntil([&] {
            if (status_ != kRunning) return true;
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_ != kRunning;
        }, ms);
        return status_;
    }
    bool Running() {
        return Wait(0) == kRunning;
    }
    std::string Out() const { return ReadFile(out_); }
    std::string Err() const { return ReadFile(err_); }

    static constexpr int kRunning = -1;

private:
    fs::path dir_;
    std::string out_;
    std::string err_;
    pid_t pid_ = -1;
    int status_ = kRunning;
};

}  // namespace vendrix::apptest
