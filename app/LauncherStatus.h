#pragma once
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "platform/ThreadAnnotations.h"

namespace vendrix {

class ServerLog;

// The status values the server keeps for the management application that launched it: the
// number of open items in the batch, which server wrote them and when. They live in a small
// text file of "key = value" lines (`launcher_status_file` of vendrix.conf), replaced whole on
// every update (written to a temporary file and renamed), readable by every user:
//
//   OpenItemsInBatch = 12
//   CurrentVendrix = vendrix_5.07.20-0001
//   DateUpdated = 2024-05-01 14:03:07
//
// A failure is logged and stops nothing.
//
// Threads: Update is called on the batch writer's thread (whenever it sets or increments the
// open-item count) and may be called from any thread; `mutex_` serialises the writes.
class LauncherStatus {
public:
    // The last component of the management application's key: OriginalFilename "_" FileVersion.
    static std::string ProductKey();

    explicit LauncherStatus(std::string path, ServerLog* log = nullptr,
                            std::function<std::time_t()> clock = {});

    // Writes the three values for `open_items`. False (logged) when the file could not be written.
    bool Update(std::int32_t open_items) EXCLUDES(mutex_);

    const std::string& Path() const { return path_; }

    // The file's text for these values (exposed for tests).
    static std::string Render(std::int32_t open_items, std::time_t when);

private:
    void LogLine(const std::string& line) const;

    const std::string path_;
    ServerLog* const log_;
    const std::function<std::time_t()> clock_;
    Mutex mutex_;  // one write at a time
};

}  // namespace vendrix
