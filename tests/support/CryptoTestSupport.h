#pragma once
// Helpers shared by the crypto and lane tests: files, test secrets and a log capture (and the
// temporary directory). The "independent" helpers deliberately avoid the product's own code.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/Secrets.h"
#include "support/TempDir.h"

namespace vendrix::test {

inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), mode);
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline mode_t FileMode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Fixed values for tests only; a deployment gets random ones from `vendrix init`.
inline Secrets TestSecrets() {
    Secrets s;
    s.passphrase_a = "test pass phrase A";
    s.passphrase_c = "test pass phrase C";
    s.stored_data_passphrase = "test stored-data text";
    s.bdk_hex = "0123456789ABCDEFFEDCBA9876543210";  // the published DUKPT test key
    return s;
}

// Collects the lines a CryptoContext logs.
class LogCapture {
public:
    void Add(const std::string& line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
    }
    std::vector<std::string> Lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    bool Contains(const std::string& text) {
        std::lock_guard lock(mutex_);
        for (const auto& l : lines_) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Plain hex written here rather than with the product's helpers.
inline std::string ToHex(const unsigned char* p, std::size_t n) {
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s.push_back(d[p[i] >> 4]);
        s.push_back(d[p[i] & 15]);
    }
    return s;
}
inline std::string ToHex(const std::string& b) {
    return ToHex(reinterpret_cast<const unsigned char*>(b.data()), b.size());
}
inline std::string FromHex(const std::string& h) {
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace vendrix::test
