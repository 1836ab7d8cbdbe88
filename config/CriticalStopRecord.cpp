#include "config/CriticalStopRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "config/ArchiveString.h"
#include "log/ServerLog.h"
#include "platform/AtomicFile.h"
#include "platform/FileDescriptor.h"

namespace vendrix {

namespace {

// A reason text is a few lines; anything near this size is not a record of ours.
constexpr std::size_t kMaxFileSize = 16 * 1024 * 1024;

enum class ReadResult { Ok, CannotOpen, Unreadable };

ReadResult ReadWholeFile(const std::string& path, std::string& data) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) return ReadResult::CannotOpen;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return ReadResult::CannotOpen;
    std::vector<char> buf(8192);
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return ReadResult::Unreadable;
        }
        if (n == 0) return ReadResult::Ok;
        data.append(buf.data(), static_cast<std::size_t>(n));
        if (data.size() > kMaxFileSize) return ReadResult::Unreadable;
    }
}

}  // namespace

CriticalStopRecord::CriticalStopRecord(const TickSource& ticks, std::string path, ServerLog& log)
    : ticks_(ticks), path_(std::move(path)), log_(log), created_(ticks.Now()) {}

void CriticalStopRecord::LogLine(const std::string& line) const {
    log_.Log("%s", line.c_str());
}

void CriticalStopRecord::Request(const std::string& reason) {
    MutexLock lock(mutex_);
    // A request soon after start is taken as an echo of the first one; later ones raise the
    // stop afresh and record their own reason.
    if (TickExpired(created_, ticks_.Now(), kAmbiguousWindowMs)) set_ = false;
    if (set_) {
        LogLine("ShutDown Request->[" + reason + "] !!!ShutDown Called Previously - Amiguous Trigger!!!");
        return;
    }
    set_ = true;

    std::string encoded;
    // The record must survive a crash right after it is raised: it is what keeps the next
    // start from processing on top of a half-closed batch. Written whole or not at all, so a
    // crash while writing cannot leave an empty file whose reason is lost.
    std::string error;
    if (!WriteArchiveString(reason, encoded) || !WriteFileAtomically(path_, encoded, 0640, error)) {
        const bool not_opened = error.rfind("cannot create", 0) == 0;
        LogLine(not_opened ? "COULD NOT WRITE CRTICAL INFO TO THE DISK! (OpenFile)"
                           : "COULD NOT WRITE CRTICAL INFO TO THE DISK!(Write)");
    }
}

bool CriticalStopRecord::CheckAtStartup(std::string& message) const {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0 && errno == ENOENT) return true;

    // Anything that is there, or that cannot even be looked at, blocks the start.
    char opened[512];
    std::snprintf(opened, sizeof opened, "%s Exists but could not be Opened.  Server will not be permitted to Start!",
                  path_.c_str());
    message = opened;
    std::string data;
    switch (ReadWholeFile(path_, data)) {
        case ReadResult::CannotOpen:
            break;
        case ReadResult::Unreadable:
            message = "Could not start Server - Critical Stop Information Unreadable.";
            break;
        case ReadResult::Ok: {
            std::string reason;
            if (ReadArchiveString(data, reason)) {
                message = reason;
            } else {
                message = "Could not start Server - Critical Stop Information Unreadable.";
            }
            break;
        }
    }
    return false;
}

}  // namespace vendrix
