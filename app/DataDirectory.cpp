/*
 * Reports the working directory as the data directory and checks that the effective user owns it.
 */
#include "app/DataDirectory.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vendrix {

std::string DataDirectory::Path() {
    char buffer[4096];
    // A failing getcwd, such as one for a path longer than the 4096-byte buffer, falls back to
    // ".".
    if (::getcwd(buffer, sizeof buffer) == nullptr) return ".";
    return buffer;
}

bool DataDirectory::CheckOwner(const std::string& command, std::string& refusal) {
    struct stat st {};
    if (::stat(".", &st) != 0) {
        refusal = "cannot examine the working directory: " + std::string(std::strerror(errno));
        return false;
    }
    if (st.st_uid == ::geteuid()) return true;
    std::string owner = std::to_string(st.st_uid);
    passwd entry{};
    passwd* found = nullptr;
    char names[4096];
    // Without a passwd entry, the numeric uid is named instead.
    if (::getpwuid_r(st.st_uid, &entry, names, sizeof names, &found) == 0 && found != nullptr) owner = found->pw_name;
    refusal = Path() + " belongs to " + owner + "; run this as that user: runuser -u " + owner + " -- " + command;
    return false;
}

}  // namespace vendrix
