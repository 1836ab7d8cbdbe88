#pragma once
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "platform/Event.h"
#include "platform/ThreadAnnotations.h"

namespace vendrix {

// The server's daily log. Any thread calls Log(); it stamps the line with "[%H:%M:%S]" and
// queues it without touching the disk. One writer thread cleans each line and appends it to
// <dir>/KLTMMDDYYYY.log (or ..._ALT.log when the main file cannot be opened), each record
// followed by "\r\n----------\r\n". The writer gathers the lines of a few milliseconds
// (kGatherMs) into one write, and keeps the file open until the date changes or the file is
// moved or removed, when it opens the name afresh.
//
// Instance() is the process-wide log in "CORVANE_LOGS" below the working directory, created on
// first use and stopped at process exit; queued lines are written before the writer ends. The
// instance itself is never destroyed, so a thread or static destructor that logs during exit
// gets a refused call (false) rather than touching a dead object.
// Tests may build their own ServerLog on another directory.
//
// Every line is cleaned (CleanLogLine) on the way to the file; card fields in a request are
// masked by the caller (MaskRequestForLog) before it logs. A message's "\n" becomes CR LF in
// the file (the files are CR LF text); a "\r\n" stays as is.
class ServerLog {
public:
    explicit ServerLog(std::string directory = "CORVANE_LOGS", std::string prefix = "KLT");
    ~ServerLog();  // Stop()
    ServerLog(const ServerLog&) = delete;
    ServerLog& operator=(const ServerLog&) = delete;

    static ServerLog& Instance();

    // How long the writer lets lines gather after the first one before it writes them. Flush
    // and Stop do not wait for it.
    static constexpr std::uint32_t kGatherMs = 10;

    // printf-style. False (and nothing queued) once the log is stopping or stopped.
    bool Log(const char* format, ...) __attribute__((format(printf, 2, 3))) EXCLUDES(mutex_);
    bool LogV(const char* format, va_list args) __attribute__((format(printf, 2, 0))) EXCLUDES(mutex_);

    // Blocks until every line queued before the call has been handed to the file (or dropped).
    // For tests and orderly shutdown; the server's hot paths never call it.
    void Flush() EXCLUDES(mutex_);

    // Refuses new lines, writes what is queued, and ends the writer. Waits up to `wait_ms` for
    // the writer's last pass; a writer stuck longer (a hung disk) is joined anyway for an
    // owned log, and left behind for the process-wide one. Safe to call more than once and
    // from several threads.
    void Stop(std::uint32_t wait_ms = 10000) EXCLUDES(mutex_, stop_mutex_);

    // Paths of the main and alternate files for today's local date.
    std::string MainFileName() const;
    std::string AltFileName() const;

private:
    struct ProcessWide {};
    explicit ServerLog(ProcessWide);
    void StartWriter() EXCLUDES(stop_mutex_);
    void WriterLoop();
    void WriteBatch(std::deque<std::string>& lines);
    // The file today's lines go to, opened (or opened again) as needed; null when neither the
    // main nor the alternate file can be opened. Writer thread only.
    std::FILE* CurrentFile();
    void CloseFile();

    const std::string directory_;
    const std::string prefix_;
    Mutex mutex_;
    CondVar flushed_;
    std::deque<std::string> incoming_ GUARDED_BY(mutex_);
    unsigned long long queued_seq_ GUARDED_BY(mutex_) = 0;
    unsigned long long written_seq_ GUARDED_BY(mutex_) = 0;
    Event data_{Event::Mode::Auto};
    Event urgent_{Event::Mode::Auto};  // a Flush waits: write without gathering
    Event stop_{Event::Mode::Manual};
    Event writer_done_{Event::Mode::Manual};
    const bool process_wide_ = false;
    Mutex stop_mutex_;  // held while joining or detaching the writer
    std::thread writer_ GUARDED_BY(stop_mutex_);

    // The writer thread's open file and the name it was opened under.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_{nullptr, &std::fclose};
    std::string file_name_;
};

// Shorthand for ServerLog::Instance().Log(...).
bool Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vendrix
