/*
 * Small file helpers for the config tests: ReadAll returns a file's bytes and WriteAll replaces a
 * file's contents, both in binary mode so CR LF endings pass through unchanged.
 */
#pragma once
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/TempDir.h"

namespace vendrix::testing_support {

// The config tests' name for the shared temporary directory.
using ScratchDir = test::TempDir;

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void WriteAll(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

}  // namespace vendrix::testing_support
