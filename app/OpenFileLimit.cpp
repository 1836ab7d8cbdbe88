#include "app/OpenFileLimit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace vendrix {

// Reads the open-file limits and raises the soft one to the hard one. When the two are already
// equal it returns true without calling setrlimit.
bool RaiseOpenFileLimit(std::string& error) {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) {
        error = std::string("cannot read the open-file limit: ") + std::strerror(errno);
        return false;
    }
    if (files.rlim_cur == files.rlim_max) return true;
    files.rlim_cur = files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) {
        error = std::string("cannot raise the open-file limit: ") + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace vendrix
