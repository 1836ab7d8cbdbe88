/*
 * Reads the lane's passphrases from a small key = value file into a LaneSecrets, whose destructor
 * wipes them. LoadLaneSecrets refuses the file unless it is a regular file with no group or other
 * permission bits and at most kMaxFile bytes. It then parses each line, storing only passphrase_a
 * and passphrase_c and accepting stored_data_passphrase and bdk without keeping them. Intermediate
 * copies of the text are wiped as the parse moves on, and any failure wipes both outputs, so a
 * false return leaves no passphrase behind. Error messages name the file, line and key, never a
 * value.
 */
#include "tools/lane/LaneSecrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/Text.h"
#include "tools/lane/LaneCrypto.h"

namespace vendrix::lane {

namespace {

constexpr std::size_t kMaxFile = 64 * 1024;

// Rejects empty values and any byte outside printable ASCII; where char is signed, bytes 0x80 and
// above are negative and fail the first test.
bool Printable(const std::string& v) {
    if (v.empty()) return false;
    for (char c : v) {
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

// A file descriptor closed on every path out.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

LaneSecrets::~LaneSecrets() {
    Wipe(passphrase_a);
    Wipe(passphrase_c);
}

bool LoadLaneSecrets(const std::string& path, bool need_alternate, LaneSecrets& out, std::string& error) {
    Wipe(out.passphrase_a);
    Wipe(out.passphrase_c);
    const std::string where = "secrets file '" + path + "'";
    // O_NONBLOCK stops open from waiting on a FIFO or device, which the S_ISREG check then
    // refuses; O_CLOEXEC keeps the descriptor out of child processes.
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (file.fd < 0) {
        error = "cannot open " + where + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = where + " is not a regular file";
        return false;
    }
    // Any of the 077 bits fails: mode 0640 is refused, while 0600 and 0400 pass.
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        error = where + " has mode " + mode + "; it must not be readable or writable by group or others (chmod 600 it)";
        return false;
    }
    if (static_cast<std::size_t>(st.st_size) > kMaxFile) {
        error = where + " is too large";
        return false;
    }
    // One byte more than the limit is read, so a file that grew after fstat is still caught as too
    // large instead of being cut short.
    std::string text(kMaxFile + 1, '\0');
    std::size_t used = 0;
    for (;;) {
        const ssize_t n = ::read(file.fd, text.data() + used, text.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "cannot read " + where + ": " + std::strerror(errno);
            Wipe(text);
            return false;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
        if (used == text.size()) break;
    }
    if (used > kMaxFile) {
        error = where + " is too large";
        Wipe(text);
        return false;
    }
    text.resize(used);

    bool ok = true;
    bool seen_a = false;
    bool seen_c = false;
    std::size_t pos = 0;
    std::size_t line_no = 0;
    while (ok && pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        ++line_no;
        // CRLF line ends are accepted by dropping the trailing CR.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string trimmed = Trim(line, " \t");
        Wipe(line);
        const std::string at = where + " line " + std::to_string(line_no);
        const std::size_t eq = trimmed.find('=');
        if (trimmed.empty() || trimmed[0] == '#') {
            // comment or blank
        } else if (eq == std::string::npos) {
            error = at + ": expected 'key = value'";
            ok = false;
        } else {
            const std::string key = Trim(trimmed.substr(0, eq), " \t");
            std::string value = Trim(trimmed.substr(eq + 1), " \t");
            if (key == "passphrase_a" || key == "passphrase_c") {
                bool& seen = key == "passphrase_a" ? seen_a : seen_c;
                if (seen) {
                    error = at + ": key '" + key + "' given twice";
                    ok = false;
                } else if (!Printable(value)) {
                    error = at + ": the value of '" + key + "' is not valid (printable ASCII expected)";
                    ok = false;
                } else {
                    seen = true;
                    (key == "passphrase_a" ? out.passphrase_a : out.passphrase_c) = value;
                }
            } else if (key != "stored_data_passphrase" && key != "bdk") {
                error = at + ": unknown key '" + key + "'";
                ok = false;
            }
            Wipe(value);
        }
        Wipe(trimmed);
    }
    Wipe(text);
    // Only the passphrase for the chosen key must be present; the other one is optional.
    const char* needed = need_alternate ? "passphrase_c" : "passphrase_a";
    if (ok && !(need_alternate ? seen_c : seen_a)) {
        error = where + " lacks the key '" + needed + "'";
        ok = false;
    }
    if (!ok) {
        Wipe(out.passphrase_a);
        Wipe(out.passphrase_c);
    }
    return ok;
}

}  // namespace vendrix::lane
