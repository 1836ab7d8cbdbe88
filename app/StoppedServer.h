#pragma once
#include <string>

#include "app/InstanceGuard.h"

namespace vendrix {

// For commands that change the batch database and so need the server stopped (restore,
// settlement): reads vendrix.conf and takes the instance lock into `guard`, held until it goes.
// A lock directory that is not there (the service's runtime directory goes with the stopped
// service) holds no server's lock. kExitOk, or the exit status after one line on stderr naming
// `command`.
int HoldStoppedServer(const char* command, InstanceGuard& guard);

}  // namespace vendrix
