#include "log/ServerLog.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log/LineCleaner.h"
#include "log/OutsideText.h"

namespace vendrix {

ServerLog::ServerLog(std::string directory, std::string prefix)
    : directory_(std::move(directory)), prefix_(std::move(prefix)) {
    StartWriter();
}

ServerLog::ServerLog(ProcessWide) : directory_("CORVANE_LOGS"), prefix_("KLT"), process_wide_(true) {
    StartWriter();
}

void ServerLog::StartWriter() {
    MutexLock stop_lock(stop_mutex_);
    try {
        writer_ = std::thread([this] { WriterLoop(); });
    } catch (...) {
        stop_.Set();  // no writer: every Log call is refused
        writer_done_.Set();
    }
}

ServerLog::~ServerLog() { Stop(); }

ServerLog& ServerLog::Instance() {
    // Deliberately never destroyed: threads still running at exit and destructors of other
    // static objects may call Log(). The exit handler only stops the writer after its last
    // pass, so everything queued until then reaches the file and later calls are refused.
    static ServerLog* const log = [] {
        auto* created = new ServerLog(ProcessWide{});
        std::atexit([] { ServerLog::Instance().Stop(); });
        return created;
    }();
    return *log;
}

bool ServerLog::Log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    bool ok = LogV(format, args);
    va_end(args);
    return ok;
}

bool ServerLog::LogV(const char* format, va_list args) {
    if (stop_.IsSet()) return false;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "[%H:%M:%S]", &local);

    // Formatted once into a buffer that holds almost every line; a longer line is formatted
    // again at its own size.
    char small[4096];
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    std::string line(stamp);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof small) {
        line.append(small, static_cast<std::size_t>(n));
    } else if (n > 0) {
        std::vector<char> buf(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(buf.data(), buf.size(), format, args);
        line.append(buf.data(), static_cast<std::size_t>(n));
    }
    {
        MutexLock lock(mutex_);
        if (stop_.IsSet()) return false;
        incoming_.push_back(std::move(line));
        ++queued_seq_;
    }
    data_.Set();
    return true;
}

void ServerLog::Flush() {
    MutexLock lock(mutex_);
    const auto target = queued_seq_;
    if (writer_done_.IsSet()) return;
    urgent_.Set();
    data_.Set();
    flushed_.WaitFor(mutex_, std::chrono::seconds(10),
                     [&]() REQUIRES(mutex_) { return written_seq_ >= target || writer_done_.IsSet(); });
}

void ServerLog::Stop(std::uint32_t wait_ms) {
    {
        // Taken with the lock so that no Log call can slip a line in after the writer's last
        // swap: a line is either queued before the stop (and written) or refused.
        MutexLock lock(mutex_);
        stop_.Set();
    }
    MutexLock stop_lock(stop_mutex_);
    if (!writer_.joinable()) return;
    if (writer_done_.Wait(wait_ms) || !process_wide_) {
        writer_.join();
    } else {
        writer_.detach();  // the process-wide object is never freed, so the thread stays valid
    }
}

static std::string DatedName(const std::string& dir, const std::string& prefix, const char* suffix) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char name[64];
    std::snprintf(name, sizeof name, "%02d%02d%04d%s", local.tm_mon + 1, local.tm_mday, local.tm_year + 1900,
                  suffix);
    return dir + "/" + prefix + name;
}

std::string ServerLog::MainFileName() const { return DatedName(directory_, prefix_, ".log"); }
std::string ServerLog::AltFileName() const { return DatedName(directory_, prefix_, "_ALT.log"); }

void ServerLog::WriterLoop() {
    bool exiting = false;
    std::deque<std::string> outgoing;
    while (!exiting) {
        if (Event::WaitAny({&stop_, &data_}) == 0) exiting = true;
        // One write for the lines of a few milliseconds instead of a wake-up and a write each.
        if (!exiting && Event::WaitAny({&stop_, &urgent_}, kGatherMs) == 0) exiting = true;
        unsigned long long seq;
        {
            MutexLock lock(mutex_);
            outgoing.swap(incoming_);
            seq = queued_seq_;
        }
        if (!outgoing.empty()) WriteBatch(outgoing);
        outgoing.clear();
        {
            MutexLock lock(mutex_);
            written_seq_ = seq;
            if (exiting) writer_done_.Set();
        }
        flushed_.NotifyAll();
    }
    CloseFile();
}

// The files are CR LF text: a bare "\n" inside a message becomes "\r\n", an existing "\r\n"
// is kept as it is.
static void AppendCrLfText(std::string& out, const std::string& text) {
    // Copied in runs between the line ends that need their "\r".
    std::size_t from = 0;
    for (std::size_t i = text.find('\n'); i != std::string::npos; i = text.find('\n', i + 1)) {
        if (i == 0 || text[i - 1] != '\r') {
            out.append(text, from, i - from);
            out += '\r';
            from = i;
        }
    }
    out.append(text, from, std::string::npos);
}

// Appends to `path`, creating it readable by the service's group only: the log is operator
// material, not for every local user.
static std::FILE* OpenForAppend(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, "ab");
    if (!f) ::close(fd);
    return f;
}

// True when `path` still names the file open on `f` (not moved, removed or replaced).
static bool StillNames(std::FILE* f, const std::string& path) {
    struct stat open_file {};
    struct stat named {};
    return ::fstat(::fileno(f), &open_file) == 0 && ::stat(path.c_str(), &named) == 0 &&
           open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

void ServerLog::CloseFile() {
    file_.reset();
    file_name_.clear();
}

std::FILE* ServerLog::CurrentFile() {
    const std::string main = MainFileName();
    // Kept while it is still today's main file; the alternate is only a stand-in, so the main
    // name is tried again for every batch written there.
    if (file_ && file_name_ == main && StillNames(file_.get(), main)) return file_.get();
    CloseFile();
    file_.reset(OpenForAppend(main));
    file_name_ = main;
    if (!file_) {
        file_.reset(OpenForAppend(AltFileName()));
        file_name_ = AltFileName();
    }
    if (!file_) file_name_.clear();
    return file_.get();
}

void ServerLog::WriteBatch(std::deque<std::string>& lines) {
    std::FILE* f = CurrentFile();
    if (!f) return;  // both files failed: the batch is discarded
    std::string records;
    std::size_t size = 0;
    for (const auto& line : lines) size += line.size() + 16;
    records.reserve(size);
    for (const auto& line : lines) {
        // Card numbers are masked by the callers; this catches one that reached a line anyway.
        AppendCrLfText(records, MaskCardNumbers(CleanLogLine(line)));
        records += "\r\n----------\r\n";
    }
    const bool written = std::fwrite(records.data(), 1, records.size(), f) == records.size();
    // A file that refused the write is opened afresh for the next batch.
    if (std::fflush(f) != 0 || !written) CloseFile();
}

bool Log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    bool ok = ServerLog::Instance().LogV(format, args);
    va_end(args);
    return ok;
}

}  // namespace vendrix
