#pragma once
#include <string>

namespace vendrix {

// Platform settings from vendrix.conf ("key = value" lines, "#" comments). A missing file
// means all defaults; an unknown key or a bad value is an error naming the key and the line.
struct PlatformConfig {
    int listen_port = 9000;
    std::string ca_file;
    std::string fixed_host_1;
    std::string fixed_host_2;
    std::string lock_dir = "/run/lock";
};

// Reads `path` into `out`. False with a one-line `error` on a bad file.
bool LoadPlatformConfig(const std::string& path, PlatformConfig& out, std::string& error);

}  // namespace vendrix
