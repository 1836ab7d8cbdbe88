#include <cstdio>

#include "app/Commands.h"

namespace vendrix {

int RunParamsCommand(int, char**) {
    std::fputs("vendrix: this command is not available yet\n", stderr);
    return 2;
}

}  // namespace vendrix
