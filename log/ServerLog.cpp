#include "log/ServerLog.h"

#include <cstdio>
#include <ctime>
#include <vector>

#include "log/LineCleaner.h"

namespace vendrix {

ServerLog::ServerLog(std::string directory, std::string prefix)
    : directory_(std::move(directory)), prefix_(std::move(prefix)) {
    try {
        writer_ = std::thread([this] { WriterLoop(); });
    } catch (...) {
        stop_.Set();  // no writer: every Log call is refused
    }
}

ServerLog::~ServerLog() { Stop(); }

ServerLog& ServerLog::Instance() {
    static ServerLog log;
    return log;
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

    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string line(stamp);
    if (n > 0) {
        std::vector<char> buf(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(buf.data(), buf.size(), format, args);
        line.append(buf.data(), static_cast<std::size_t>(n));
    }
    {
        std::lock_guard lock(mutex_);
        if (stop_.IsSet()) return false;
        incoming_.push_back(std::move(line));
        ++queued_seq_;
    }
    data_.Set();
    return true;
}

void ServerLog::Flush() {
    std::unique_lock lock(mutex_);
    const auto target = queued_seq_;
    if (!writer_.joinable()) return;
    data_.Set();
    flushed_.wait_for(lock, std::chrono::seconds(10), [&] { return written_seq_ >= target; });
}

void ServerLog::Stop() {
    {
        std::lock_guard lock(mutex_);
        stop_.Set();
    }
    if (writer_.joinable()) writer_.join();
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
        std::this_thread::yield();
        unsigned long long seq;
        {
            std::lock_guard lock(mutex_);
            outgoing.swap(incoming_);
            seq = queued_seq_;
        }
        if (!outgoing.empty()) WriteBatch(outgoing);
        outgoing.clear();
        {
            std::lock_guard lock(mutex_);
            written_seq_ = seq;
        }
        flushed_.notify_all();
    }
}

void ServerLog::WriteBatch(std::deque<std::string>& lines) {
    std::FILE* f = std::fopen(MainFileName().c_str(), "ab");
    if (!f) f = std::fopen(AltFileName().c_str(), "ab");
    if (!f) return;  // both files failed: the batch is discarded
    for (const auto& line : lines) {
        std::string record = CleanLogLine(line);
        record += "\r\n----------\r\n";
        if (std::fwrite(record.data(), 1, record.size(), f) != record.size()) break;
    }
    std::fclose(f);
}

bool Log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    bool ok = ServerLog::Instance().LogV(format, args);
    va_end(args);
    return ok;
}

}  // namespace vendrix
