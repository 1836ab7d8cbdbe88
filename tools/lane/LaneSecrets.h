#pragma once
#include <string>

namespace vendrix::lane {

// The pass phrases a lane is provisioned with. Never logged, never printed.
struct LaneSecrets {
    std::string passphrase_a;
    std::string passphrase_c;
    ~LaneSecrets();
};

// Reads a secrets file in the server's format (lines "key = value", "#" comments). Only
// passphrase_a and passphrase_c are used; the server's other keys are accepted and ignored, so a
// lane may be given a copy of the server's file. Like the server, refuses a file that is not a
// regular file or that group or others may read or write. `need_alternate` says which pass
// phrase must be present (C when true, A otherwise). Messages name the file, line and key, never
// a value.
bool LoadLaneSecrets(const std::string& path, bool need_alternate, LaneSecrets& out, std::string& error);

}  // namespace vendrix::lane
