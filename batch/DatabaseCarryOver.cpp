#include "batch/DatabaseCarryOver.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "db/kvSQLiteReadOnlyFile.h"
#include "log/ServerLog.h"
#include "platform/AtomicFile.h"

namespace vendrix {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxDigits = 9;  // keeps every number inside 32 bits

// Reads one earlier file's work. False with `error` when it cannot be read.
bool Inspect(EarlierDatabase& earlier, kvSQLiteReadOnlyFile& file, std::string& error) {
    if (!file.Open(earlier.path, error)) return false;
    if (file.HasTable("BATCH") &&
        !file.QueryInteger("SELECT count(*) FROM BATCH WHERE IsOpen = 1", earlier.openRows, error)) {
        return false;
    }
    if (file.HasTable("REVERSAL_JOURNAL") &&
        !file.QueryInteger("SELECT count(*) FROM REVERSAL_JOURNAL", earlier.journalRows, error)) {
        return false;
    }
    return true;
}

}  // namespace

std::vector<std::uint32_t> VersionNumbers(const std::string& versionText) {
    std::vector<std::uint32_t> numbers;
    std::string digits;
    for (std::size_t i = 0; i <= versionText.size(); ++i) {
        const char c = i < versionText.size() ? versionText[i] : '.';
        if (c >= '0' && c <= '9') {
            if (digits.size() == kMaxDigits) return {};
            digits.push_back(c);
        } else if (c == '.' || c == '_' || c == '-') {
            if (digits.empty()) return {};
            numbers.push_back(static_cast<std::uint32_t>(std::stoul(digits)));
            digits.clear();
        } else {
            return {};
        }
    }
    return numbers;
}

std::optional<std::vector<std::uint32_t>> FileNameVersion(const std::string& fileName,
                                                          const std::string& label, bool addLetter) {
    const std::string prefix = label + "_";
    const std::string suffix = addLetter ? "R.db" : ".db";
    if (label.empty() || fileName.size() <= prefix.size() + suffix.size() || fileName.rfind(prefix, 0) != 0 ||
        fileName.compare(fileName.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return std::nullopt;
    }
    const std::string text = fileName.substr(prefix.size(), fileName.size() - prefix.size() - suffix.size());
    // Only the form DatabaseFileName writes: '.' became '_'.
    if (text.find('.') != std::string::npos) return std::nullopt;
    std::vector<std::uint32_t> numbers = VersionNumbers(text);
    if (numbers.empty()) return std::nullopt;
    return numbers;
}

bool CarryOverEarlierDatabase(const std::string& directory, const std::string& target,
                              const std::string& label, const std::string& fileVersion, bool addLetter,
                              ServerLog* log, std::string& from, std::string& error) {
    from.clear();
    std::error_code ec;
    if (fs::exists(target, ec) || ec) return true;  // this version's file is there: it is used as it is
    const std::vector<std::uint32_t> current = VersionNumbers(fileVersion);
    if (current.empty()) return true;

    std::vector<EarlierDatabase> earlier;
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const auto version = FileNameVersion(name, label, addLetter);
        std::error_code type_ec;
        if (!version || *version >= current || !it->is_regular_file(type_ec)) continue;
        EarlierDatabase candidate;
        candidate.path = it->path().string();
        candidate.version = *version;
        earlier.push_back(std::move(candidate));
    }
    // Newest first, by the version in the name: the modification time says only when a file
    // was last written, and any version's file may be written after a newer one's.
    std::sort(earlier.begin(), earlier.end(),
              [](const EarlierDatabase& a, const EarlierDatabase& b) { return a.version > b.version; });

    // Only the newest readable file can be carried over. An older one was superseded when that
    // newer version first started (carried over then, or left behind): taking its work again
    // would settle its batch and send its reversals a second time.
    const EarlierDatabase* newest = nullptr;
    for (EarlierDatabase& candidate : earlier) {
        kvSQLiteReadOnlyFile file;
        std::string why;
        if (!Inspect(candidate, file, why)) {
            if (log)
                log->Log("Earlier batch database \"%s\" passed over: %s", candidate.path.c_str(),
                         why.c_str());
            continue;
        }
        if (newest == nullptr) {
            newest = &candidate;
        } else if (candidate.HoldsWork() && log) {
            log->Log(
                "Earlier batch database \"%s\" holds %lld open items and %lld reversal journal entries; "
                "\"%s\" supersedes it, so it is not carried over",
                candidate.path.c_str(), static_cast<long long>(candidate.openRows),
                static_cast<long long>(candidate.journalRows), newest->path.c_str());
        }
    }
    const EarlierDatabase* chosen = newest != nullptr && newest->HoldsWork() ? newest : nullptr;
    if (chosen == nullptr) return true;

    // Copied under a temporary name and renamed: a partial copy is never taken for this version's file.
    const std::string temporary = target + ".carry";
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::remove((temporary + suffix).c_str());
    kvSQLiteReadOnlyFile source;
    std::string why;
    if (!source.Open(chosen->path, why) || !source.CopyTo(temporary, why) ||
        std::rename(temporary.c_str(), target.c_str()) != 0) {
        if (why.empty()) why = "The copy could not be renamed.";
        std::remove(temporary.c_str());
        error = "Failed to carry over the batch database \"" + chosen->path + "\": " + why;
        return false;
    }
    SyncDirectory(directory);
    from = chosen->path;
    if (log) {
        log->Log("Batch database carried over from \"%s\" (%lld open items, %lld reversal journal entries)",
                 from.c_str(), static_cast<long long>(chosen->openRows),
                 static_cast<long long>(chosen->journalRows));
    }
    return true;
}

}  // namespace vendrix
