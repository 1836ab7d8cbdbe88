#pragma once
#include <string>

namespace vendrix {

// The working directory as the data directory: who may write it, and whether it is one.
// Any thread (they only read the file system).
class DataDirectory {
public:
    // The files that make a directory a data directory: the secrets (`vendrix init`) and the
    // merchant parameters (`vendrix params set`). vendrix.conf is optional (all defaults).
    static constexpr const char* kSecretsFile = "vendrix.secrets";
    static constexpr const char* kParameterFile = "vendrix.params";

    // True when the effective user owns the working directory. Otherwise false with `refusal`:
    // one line naming the directory, its owner and how to run `command` (e.g. "vendrix init")
    // as that user. A file written by another user (root included) is one the server,
    // running as the owner, may not be able to read.
    static bool CheckOwner(const std::string& command, std::string& refusal);

    // The absolute path of the working directory ("." when it cannot be found).
    static std::string Path();
};

}  // namespace vendrix
