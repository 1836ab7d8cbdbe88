/*
 * Starts programs with fork and execv, their output appended to a file, and reaps them by polling
 * waitpid with WNOHANG. running_ and status_ hold what the last reap found. A normal exit maps to
 * its exit code and a death by signal to 128 plus the signal; 126 and 127 are the child's own
 * codes for a failed chdir and a failed execv.
 */
#include "tools/campaign/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace vendrix::campaign {

ChildProcess::~ChildProcess() {
    if (running_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& dir, const std::string& output) {
    // The copies give writable char* for execv and are built before fork.
    std::vector<std::string> words = argv;
    std::vector<char*> args;
    for (auto& w : words) args.push_back(w.data());
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    pid_ = pid;
    running_ = true;
    status_ = -1;
    return true;
}

int ChildProcess::Run(const std::vector<std::string>& argv, const std::string& dir, const std::string& output,
                      int timeout_ms) {
    ChildProcess child;
    if (!child.Start(argv, dir, output)) return -1;
    // On timeout, -1 is returned and the destructor then SIGKILLs and reaps the child.
    if (!child.Wait(timeout_ms)) return -1;
    return child.ExitStatus();
}

void ChildProcess::Signal(int sig) const {
    if (running_) ::kill(pid_, sig);
}

bool ChildProcess::Wait(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (running_) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            running_ = false;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Running reaps as a side effect: once it returns false, ExitStatus holds the status.
bool ChildProcess::Running() { return !Wait(0); }

}  // namespace vendrix::campaign
