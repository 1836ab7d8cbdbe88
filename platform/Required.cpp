/*
 * Reports a missing collaborator on stderr, then aborts so the process stops at once.
 */
#include "platform/Required.h"

#include <cstdio>
#include <cstdlib>

namespace vendrix {

void RequiredMissing(const char* what) noexcept {
    std::fprintf(stderr, "vendrix: %s was not given\n", what);
    std::abort();
}

}  // namespace vendrix
