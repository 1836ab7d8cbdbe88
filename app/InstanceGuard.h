#pragma once
#include <string>

namespace vendrix {

// One server per machine: an interactive server and a service each hold a lock file named after
// their instance name, and each refuses to start while either name is held. The files live in
// `lock_dir` (vendrix.conf); the locks are flock locks, so they vanish with the process however
// it ends, and a stale file never blocks a start.
//
// Not thread-safe; the process start-up thread uses it once.
class InstanceGuard {
public:
    static constexpr const char* kInteractiveName = "KltCardnetTCPIP";
    static constexpr const char* kServiceName = "KltCardnetTCPIP_SERVICE";

    static constexpr const char* kRefusedText = "Only one instance of KLT Cardnet TCPIP may be run at a time!";
    static constexpr const char* kRefusedByServiceText =
        "Only one instance of KLT Cardnet TCPIP may be run at a time! The other instance is running as a Service.";

    enum class Result {
        Acquired,
        OwnNameHeld,    // another instance of the same kind runs
        OtherNameHeld,  // the other kind runs (for an interactive instance: the service)
        Error,          // a lock file could not be opened or locked; ErrorText() says why
    };

    InstanceGuard() = default;
    ~InstanceGuard();  // Release()
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;

    // Takes the own name (the service's when `service`), then checks that the other name is free
    // by taking and dropping it at once. On any result but Acquired nothing is held.
    Result Acquire(const std::string& lock_dir, bool service);

    // The refusal shown to an interactive operator for a result (empty for Acquired; a service
    // shows nothing).
    static std::string RefusalText(Result result);

    void Release();
    bool Held() const { return fd_ >= 0; }
    const std::string& ErrorText() const { return error_; }

    // The lock file of a name in a lock directory.
    static std::string LockPath(const std::string& lock_dir, const char* name);

private:
    int fd_ = -1;
    std::string error_;
};

}  // namespace vendrix
