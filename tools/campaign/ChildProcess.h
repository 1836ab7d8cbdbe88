#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace vendrix::campaign {

// One program the campaign started, its output appended to a file. The owner waits for it;
// destruction kills a process still running (SIGKILL) and reaps it.
//
// Not thread-safe: one thread drives a process.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts `argv` (argv[0] a path) in `dir`, stdin from /dev/null, stdout and stderr appended
    // to `output`. False when the fork failed.
    bool Start(const std::vector<std::string>& argv, const std::string& dir, const std::string& output);
    // Runs `argv` to its end (at most `timeout_ms`, then SIGKILL); its exit status, -1 otherwise.
    static int Run(const std::vector<std::string>& argv, const std::string& dir, const std::string& output,
                   int timeout_ms);

    void Signal(int sig) const;
    // True when the process has ended within `timeout_ms` (then ExitStatus tells how).
    bool Wait(int timeout_ms);
    bool Running();
    int ExitStatus() const { return status_; }
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool running_ = false;
    int status_ = -1;
};

}  // namespace vendrix::campaign
