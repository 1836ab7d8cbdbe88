/*
 * Reports a call from the wrong thread on standard error, then aborts the process.
 */
#include "platform/ThreadOwner.h"

#include <cstdio>
#include <cstdlib>

namespace vendrix {

void ThreadOwner::Fail(const char* owner_name) noexcept {
    std::fprintf(stderr, "vendrix: called off its owning thread (%s only)\n", owner_name);
    std::abort();
}

}  // namespace vendrix
