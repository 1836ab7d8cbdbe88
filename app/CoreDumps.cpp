/*
 * Sets the soft and hard core size limits to 0, then clears the dumpable flag with prctl. The
 * first step that fails stops with strerror's text, and any earlier step stays applied.
 */
#include "app/CoreDumps.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace vendrix {

bool TurnOffCoreDumps(std::string& error) {
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0) {
        error = std::string("cannot set the core size limit to 0: ") + std::strerror(errno);
        return false;
    }
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        error = std::string("cannot mark the process not dumpable: ") + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace vendrix
