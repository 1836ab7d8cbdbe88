/*
 * Reads, writes and locks the one-line parameter record file. Load resets a ParameterStore, gets
 * the text from ReadRecord and parses it, and can save the defaults over a record that does not
 * parse. Save caps the record length and writes it through WriteFileAtomically. LockChanges takes
 * an exclusive flock on the directory so that a read, change and save can run as one sequence.
 */
#include "config/ParameterFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/FileDescriptor.h"

namespace vendrix {

namespace {

// Nothing valid comes near this; a larger file is not a parameter record.
constexpr std::size_t kMaxFileSize = 64 * 1024;

// Formats an errno as, for example, "cannot open vendrix.params: Permission denied".
std::string ErrnoText(const std::string& what, const std::string& path, int err) {
    return what + " " + path + ": " + std::strerror(err);
}

}  // namespace

ParameterFile::ParameterFile(std::string path) : path_(std::move(path)) {}

bool ParameterFile::ReadRecord(std::string& record, bool& exists, std::string& error) const {
    record.clear();
    exists = false;
    FileDescriptor fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) {
        // A missing file is not an error: the result is true with `exists` false and an empty
        // record.
        if (errno == ENOENT) return true;
        exists = true;
        error = ErrnoText("cannot open", path_, errno);
        return false;
    }
    exists = true;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "cannot read " + path_ + ": not a regular file";
        return false;
    }
    std::vector<char> buf(4096);
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            error = ErrnoText("cannot read", path_, errno);
            return false;
        }
        if (n == 0) break;
        record.append(buf.data(), static_cast<std::size_t>(n));
        // The size is checked after each append, so up to one buffer beyond the limit is read
        // before giving up.
        if (record.size() > kMaxFileSize) {
            error = "cannot read " + path_ + ": file too large";
            return false;
        }
    }
    // One line: the line end is not part of the record.
    if (!record.empty() && record.back() == '\n') record.pop_back();
    // Only one line end is removed. "abc\r\n" gives "abc", but "abc\n\n" gives "abc\n".
    if (!record.empty() && record.back() == '\r') record.pop_back();
    return true;
}

ParameterFile::LoadStatus ParameterFile::Load(ParameterStore& store, std::string& error,
                                              bool replace_unparsable) const {
    error.clear();
    store.ResetToDefaults();
    std::string record;
    bool exists = false;
    if (!ReadRecord(record, exists, error)) return LoadStatus::Unreadable;
    if (!exists) return LoadStatus::Missing;
    if (store.Parse(record)) return LoadStatus::Loaded;
    store.ResetToDefaults();
    if (replace_unparsable) {
        int code = 0;
        // A failed save leaves its reason in `error`, but the status stays Replaced.
        Save(store.Serialize(), code, error);
    }
    return LoadStatus::Replaced;
}

bool ParameterFile::Save(const std::string& record, int& code, std::string& error) const {
    code = 0;
    error.clear();
    // The limit applies to the record itself, without the line end appended below.
    if (record.size() > ParameterStore::kMaxRecordLength) {
        code = kOverflowCode;
        error = kOverflowText;
        return false;
    }
    return WriteFileAtomically(path_, record + "\n", S_IRUSR | S_IWUSR, error);
}

FileDescriptor ParameterFile::LockChanges() const {
    FileDescriptor dir(::open(DirectoryOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() >= 0) {
        // The wait is retried only when a signal interrupts it. Any other failure leaves the loop,
        // and the descriptor is returned without the lock.
        while (::flock(dir.Get(), LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    return dir;
}

}  // namespace vendrix
