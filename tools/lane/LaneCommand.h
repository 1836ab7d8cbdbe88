#pragma once
#include <ostream>
#include <string>
#include <vector>

namespace vendrix::lane {

// Exit statuses of vendrix-lane.
enum LaneExit : int {
    kExitOk = 0,
    kExitUsage = 1,     // bad command line or unreadable secrets/script
    kExitFailed = 2,    // connection, login or protocol failure
    kExitErrorReply = 3,  // every request answered, but at least one final reply is an error
};

// The whole vendrix-lane command: `args` without the program name. Reply documents go to `out`,
// one-line diagnostics to `err`. Reads no environment variables. Returns the exit status.
int RunLaneCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace vendrix::lane
