#include "app/InstanceGuard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vendrix {

namespace {

// Opens (creating when missing) a lock file. The lock directory is usually shared by every user
// (/run/lock), so the file is never followed through a symbolic link, and it is made readable by
// all so that a server of another user can still test the lock through a read-only descriptor.
int OpenLockFile(const std::string& path, std::string& error) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open the lock file " + path + ": " + std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "the lock file " + path + " is not a regular file";
        ::close(fd);
        return -1;
    }
    return fd;
}

// 1 locked, 0 held by another process, -1 error.
int TryLock(int fd, const std::string& path, std::string& error) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 1;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return 0;
        error = "cannot lock " + path + ": " + std::strerror(errno);
        return -1;
    }
}

}  // namespace

InstanceGuard::~InstanceGuard() { Release(); }

std::string InstanceGuard::LockPath(const std::string& lock_dir, const char* name) {
    std::string path = lock_dir;
    if (!path.empty() && path.back() != '/') path += '/';
    return path + name + ".lock";
}

InstanceGuard::Result InstanceGuard::Acquire(const std::string& lock_dir, bool service) {
    Release();
    error_.clear();
    const std::string own_path = LockPath(lock_dir, service ? kServiceName : kInteractiveName);
    const std::string other_path = LockPath(lock_dir, service ? kInteractiveName : kServiceName);

    int own = OpenLockFile(own_path, error_);
    if (own < 0) return Result::Error;
    const int own_locked = TryLock(own, own_path, error_);
    if (own_locked <= 0) {
        ::close(own);
        return own_locked == 0 ? Result::OwnNameHeld : Result::Error;
    }

    const int other = OpenLockFile(other_path, error_);
    if (other < 0) {
        ::close(own);
        return Result::Error;
    }
    const int other_locked = TryLock(other, other_path, error_);
    ::close(other);  // closing drops the probe lock at once
    if (other_locked <= 0) {
        ::close(own);
        return other_locked == 0 ? Result::OtherNameHeld : Result::Error;
    }
    fd_ = own;
    return Result::Acquired;
}

std::string InstanceGuard::RefusalText(Result result) {
    switch (result) {
        case Result::Acquired: return {};
        case Result::OtherNameHeld: return kRefusedByServiceText;
        default: return kRefusedText;
    }
}

void InstanceGuard::Release() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace vendrix
