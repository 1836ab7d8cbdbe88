/*
 * Keeps the launcher status file current. Update renders the three key = value lines with Render
 * and creates the file's directory when it is missing. It then writes the text to a temporary file
 * beside the target and renames that file over the old one. Each failure is logged and returns
 * false, and a mutex lets only one update run at a time.
 */
#include "app/LauncherStatus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log/ServerLog.h"
#include "platform/BuildVersion.h"

namespace vendrix {

namespace {

// Loops over partial writes and retries a write interrupted by a signal; a write of zero bytes or
// an error returns false.
bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The parent of the path: "a/b/status" gives "a/b", "status" gives "." and "/status" gives "/".
std::string Directory(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

std::string LauncherStatus::ProductKey() { return std::string(kOriginalFilename) + "_" + kFileVersion; }

LauncherStatus::LauncherStatus(std::string path, ServerLog* log, std::function<std::time_t()> clock)
    : path_(std::move(path)), log_(log), clock_(std::move(clock)) {}

std::string LauncherStatus::Render(std::int32_t open_items, std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    return "OpenItemsInBatch = " + std::to_string(open_items) + "\nCurrentVendrix = " + ProductKey() +
           "\nDateUpdated = " + date + "\n";
}

void LauncherStatus::LogLine(const std::string& line) const {
    ServerLog& log = log_ ? *log_ : ServerLog::Instance();
    log.Log("%s", line.c_str());
}

bool LauncherStatus::Update(std::int32_t open_items) {
    MutexLock lock(mutex_);
    // An injected clock, when one was given, replaces the system time.
    const std::time_t now = clock_ ? clock_() : std::time(nullptr);
    const std::string text = Render(open_items, now);

    // The directory is made when missing, like the key the management application reads.
    const std::string dir = Directory(path_);
    struct stat st {};
    // Only the last directory level is created; a mkdir that fails with EEXIST because another
    // process made the directory first still carries on.
    if (::stat(dir.c_str(), &st) != 0 && ::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        LogLine("REGISTRY: Failed to create registry key: HKEY_LOCAL_MACHINE\\" + path_);
        return false;
    }

    const std::string temp = path_ + ".tmp";
    // O_NOFOLLOW refuses a symbolic link at the temporary path, and O_TRUNC drops whatever a
    // failed earlier update left there.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        LogLine("REGISTRY: Failed to create registry key: HKEY_LOCAL_MACHINE\\" + path_);
        return false;
    }
    // Readable by all whatever the umask: other users' tools read it.
    if (::fchmod(fd, 0644) != 0) {
        // errno is saved before close and unlink can overwrite it.
        const int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        LogLine("Failed to set access rights for registry key: HKEY_LOCAL_MACHINE\\" + path_ +
                ", WinError: " + std::to_string(err));
        return false;
    }
    const bool written = WriteAll(fd, text);
    const bool closed = ::close(fd) == 0;
    // rename replaces the file in one step, so a reader sees either the old text or the new. On
    // any failure the temporary file is removed.
    if (!written || !closed || ::rename(temp.c_str(), path_.c_str()) != 0) {
        ::unlink(temp.c_str());
        LogLine("REGISTRY: Failed to create registry key: HKEY_LOCAL_MACHINE\\" + path_);
        return false;
    }
    return true;
}

}  // namespace vendrix
