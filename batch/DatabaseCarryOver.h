#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vendrix {

class ServerLog;

// The first start of a new program version: its batch file (named after the version) does not
// exist yet, while the file of an earlier version may still hold an open batch, reversals not
// yet sent or sales whose outcome was never recorded. That work must not be stranded, so the new
// file starts as a copy of the newest earlier file when that holds any of it. The earlier file
// itself is only read.

// "5.07.20-0001" or "5_07_20-0001" -> {5, 7, 20, 1}; empty when the text is not numbers joined
// by '.', '_' or '-'.
std::vector<std::uint32_t> VersionNumbers(const std::string& versionText);

// The version numbers of a batch file name "<label>_<version>[R].db"; nothing when the name is
// not one of ours.
std::optional<std::vector<std::uint32_t>> FileNameVersion(const std::string& fileName,
                                                          const std::string& label, bool addLetter);

// An earlier version's batch file and the work it holds.
struct EarlierDatabase {
    std::string path;
    std::vector<std::uint32_t> version;
    std::int64_t openRows = 0;     // BATCH rows with IsOpen = 1 (held ones included)
    std::int64_t journalRows = 0;  // REVERSAL_JOURNAL rows: reversals and debit sales in flight
    bool HoldsWork() const { return openRows > 0 || journalRows > 0; }
};

// When `target` does not exist, looks in `directory` for batch files of versions earlier than
// `fileVersion` (by the numbers in the names; later versions are never taken). The newest one
// that can be read is copied to `target` when it holds work (through a temporary name renamed in
// place, so a stop half-way leaves no partial `target`); files older than it were superseded by
// it and are only logged when they still hold work. Files that cannot be read are logged and
// passed over. `from` receives the path copied from, empty when nothing was copied. False with
// `error` set when the chosen file could not be copied: starting empty would strand its work.
// Start-up thread, before any connection to `target` exists. `log` may be null.
bool CarryOverEarlierDatabase(const std::string& directory, const std::string& target,
                              const std::string& label, const std::string& fileVersion, bool addLetter,
                              ServerLog* log, std::string& from, std::string& error);

}  // namespace vendrix
