/*
 * Creates the directory with mkdtemp from a pattern under the system temporary directory, and on
 * destruction removes it with its contents, ignoring errors.
 */
#include "support/TempDir.h"

#include <stdlib.h>

namespace vendrix::test {

TempDir::TempDir(const std::string& tag) {
    std::string pattern = (std::filesystem::temp_directory_path() / ("vendrix-" + tag + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) {
        path_ = pattern;
        text_ = pattern;
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace vendrix::test
