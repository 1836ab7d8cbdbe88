/*
 * Replaces a file so that a reader sees either the old content or the whole new content. The bytes
 * go to a unique temporary next to the target, are flushed and closed, and are then renamed over
 * the target, after which the directory is synced. Any failing step removes the temporary, fills
 * `error` and leaves errno as that step set it.
 */
#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/FileDescriptor.h"

namespace vendrix {

namespace {

std::string ErrnoText(const std::string& what, const std::string& path, int err) {
    return what + " " + path + ": " + std::strerror(err);
}

}  // namespace

std::string DirectoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    // "log.txt" gives ".", "/x" gives "/" and "a/b/c" gives "a/b".
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool SyncDirectory(const std::string& directory) {
    FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir.Get() >= 0 && ::fsync(dir.Get()) == 0;
}

bool WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t mode, std::string& error) {
    std::string temp = path + ".XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    FileDescriptor fd(::mkostemp(name.data(), O_CLOEXEC));
    if (fd.Get() < 0) {
        error = ErrnoText("cannot create", temp, errno);
        return false;
    }
    temp = name.data();
    auto fail = [&](const char* what) {
        const int err = errno;
        error = ErrnoText(what, temp, err);
        fd.Close();
        ::unlink(temp.c_str());
        errno = err;  // the caller may report the failing step's own reason
        return false;
    };
    // mkostemp creates the file with mode 0600, so the wanted mode is set before any byte is
    // written.
    if (::fchmod(fd.Get(), mode) != 0) return fail("cannot set the mode of");
    if (!WriteAll(fd.Get(), bytes.data(), bytes.size())) return fail("cannot write");
    if (::fsync(fd.Get()) != 0) return fail("cannot flush");
    // A failed close can still report a lost write, so it counts as a failure.
    if (fd.Close() != 0) return fail("cannot close");
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        error = ErrnoText("cannot replace", path, err);
        ::unlink(temp.c_str());
        errno = err;
        return false;
    }
    // Its result is ignored: the rename has already taken effect.
    SyncDirectory(DirectoryOf(path));
    return true;
}

}  // namespace vendrix
