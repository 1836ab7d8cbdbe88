/*
 * Reads, checks and creates the deployment secrets file. LoadSecrets opens the file so that a FIFO
 * cannot block it. It refuses anything but a private regular file of bounded size, reads the file
 * whole and hands the text to ParseSecrets. ParseSecrets accepts exactly the four keys in kKeys,
 * once each, with valid values. CreateSecretsFile draws fresh values from RAND_bytes through
 * RandomText and writes them with WriteAll to a file it creates itself. Local strings that held
 * secret text are overwritten through Wipe before they are released.
 */
#include "crypto/Secrets.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "platform/Text.h"

namespace vendrix {

namespace {

// The largest file accepted; LoadSecrets reads one byte more than this, so a file that grew after
// fstat is still caught.
constexpr std::size_t kMaxSecretsFile = 64 * 1024;
constexpr std::size_t kGeneratedLength = 40;  // characters of a generated pass phrase

// The keys a secrets file must hold, each exactly once; ParseSecrets rejects any other key and
// reports any of these that is missing.
const char* const kKeys[] = {"passphrase_a", "passphrase_c", "stored_data_passphrase", "bdk"};

// This strerror_r is the variant that returns a char*, which may point into buf or at a static
// text, so its result is used rather than buf.
std::string Errno(int err) {
    char buf[256];
    const char* text = strerror_r(err, buf, sizeof buf);
    return text ? text : "unknown error";
}

// A pass phrase is non-empty printable ASCII (space to tilde) with no leading or trailing space.
bool IsPassPhrase(const std::string& v) {
    if (v.empty() || v.front() == ' ' || v.back() == ' ') return false;
    for (char c : v) {
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

// A BDK is exactly 32 hex digits in either case; ParseSecrets upper-cases it once the whole file
// has been accepted.
bool IsBdk(const std::string& v) {
    if (v.size() != 32) return false;
    for (char c : v) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
        if (!hex) return false;
    }
    return true;
}

// OPENSSL_cleanse overwrites the bytes in a way the compiler may not drop; clear then empties the
// string.
void Wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

// Uniform characters from `alphabet` (rejection sampling, so no character is favoured).
bool RandomText(const std::string& alphabet, std::size_t length, std::string& out) {
    out.clear();
    // Bytes at or above limit are dropped so that every character is picked by the same number of
    // byte values. With the 62-character alphabet, limit is 256 - 256 % 62 = 248, four values per
    // character. With the 16 hex digits, limit is 256 and no byte is dropped.
    const unsigned limit = 256 - (256 % alphabet.size());
    unsigned char buf[64];
    while (out.size() < length) {
        // A failing RAND_bytes ends the attempt with out emptied, so no partial value is ever
        // used.
        if (RAND_bytes(buf, sizeof buf) != 1) {
            Wipe(out);
            return false;
        }
        for (unsigned char b : buf) {
            // The length check keeps the last draw from overfilling out; the unused rest of buf is
            // cleansed after the loop.
            if (b < limit && out.size() < length) out.push_back(alphabet[b % alphabet.size()]);
        }
    }
    OPENSSL_cleanse(buf, sizeof buf);
    return true;
}

// Retries a write interrupted by a signal and continues after partial writes until all of text is
// out; any other error returns false with errno set by write.
bool WriteAll(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool LoadSecrets(const std::string& path, Secrets& out, std::string& error) {
    out = Secrets{};
    error.clear();
    const std::string where = "secrets file '" + path + "'";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);  // a FIFO must not hang us
    if (fd < 0) {
        int err = errno;
        error = "cannot open " + where + ": " + Errno(err);
        if (err == ENOENT) error += " (run 'vendrix init' to create it)";
        return false;
    }
    // The checks use the opened descriptor, so they describe the very file that is read below, not
    // a later lookup of the path.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = "cannot read " + where + ": " + Errno(errno);
        ::close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = where + " is not a regular file";
        ::close(fd);
        return false;
    }
    // Any permission bit for group or others is refused; a file with mode 0640 is reported as
    // "0640", and the printed four digits include any special bits.
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        error = where + " has mode " + mode +
                "; it must not be readable or writable by group or others (chmod 600 it)";
        ::close(fd);
        return false;
    }
    if (static_cast<std::size_t>(st.st_size) > kMaxSecretsFile) {
        error = where + " is too large";
        ::close(fd);
        return false;
    }
    // The buffer is one byte larger than the limit, so a completely filled buffer proves the file
    // is too large, even when fstat reported a smaller size.
    std::string text(kMaxSecretsFile + 1, '\0');
    std::size_t used = 0;
    for (;;) {
        ssize_t n = ::read(fd, text.data() + used, text.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = "cannot read " + where + ": " + Errno(errno);
            ::close(fd);
            Wipe(text);
            return false;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
        // Stops once the buffer is full; the size check after the loop then rejects the file.
        if (used == text.size()) break;
    }
    ::close(fd);
    if (used > kMaxSecretsFile) {
        error = where + " is too large";
        Wipe(text);
        return false;
    }
    text.resize(used);
    const bool ok = ParseSecrets(text, where, out, error);
    Wipe(text);
    return ok;
}

bool ParseSecrets(const std::string& text, const std::string& where, Secrets& out, std::string& error) {
    out = Secrets{};
    error.clear();
    // Messages name the file, the line and the key, never a value.
    std::map<std::string, std::string> values;
    std::size_t line_no = 0;
    std::size_t pos = 0;
    bool ok = true;
    while (ok && pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        // pos moves past the newline; for a last line without one, pos becomes size + 1 and the
        // loop ends with no extra empty line.
        pos = end + 1;
        ++line_no;
        // Accepts files with CRLF line ends.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string trimmed = Trim(line, " \t");
        Wipe(line);
        // Blank lines and lines whose first non-blank character is # are skipped but still
        // counted, so later messages name the right line.
        if (trimmed.empty() || trimmed[0] == '#') {
            Wipe(trimmed);
            continue;
        }
        // Only the first = splits, so a pass phrase may itself contain one: "passphrase_a = x=y"
        // gives the value "x=y".
        std::size_t eq = trimmed.find('=');
        const std::string at = where + " line " + std::to_string(line_no);
        if (eq == std::string::npos) {
            error = at + ": expected 'key = value'";
            ok = false;
        } else {
            std::string key = Trim(trimmed.substr(0, eq), " \t");
            std::string value = Trim(trimmed.substr(eq + 1), " \t");
            bool known = false;
            for (const char* k : kKeys) known = known || key == k;
            if (!known) {
                error = at + ": unknown key '" + key + "'";
                ok = false;
            } else if (values.count(key) != 0) {
                error = at + ": key '" + key + "' given twice";
                ok = false;
            } else if (key == "bdk" ? !IsBdk(value) : !IsPassPhrase(value)) {
                error = at + ": the value of '" + key + "' is not valid (" +
                        (key == "bdk" ? "32 hex digits expected" : "printable ASCII expected") + ")";
                ok = false;
            } else {
                values[key] = value;
            }
            Wipe(value);
        }
        Wipe(trimmed);
    }
    // Reached with ok set only when every line parsed; the first missing key in kKeys order is the
    // one reported.
    for (const char* k : kKeys) {
        if (ok && values.count(k) == 0) {
            error = where + " lacks the key '" + std::string(k) + "'";
            ok = false;
        }
    }
    // The BDK is stored upper-case, so a value written with a to f comes back with A to F.
    if (ok) {
        out.passphrase_a = values["passphrase_a"];
        out.passphrase_c = values["passphrase_c"];
        out.stored_data_passphrase = values["stored_data_passphrase"];
        out.bdk_hex = values["bdk"];
        for (char& c : out.bdk_hex) {
            if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
        }
    }
    // The map's copies are wiped whether or not parsing succeeded.
    for (auto& [k, v] : values) Wipe(v);
    return ok;
}

bool CreateSecretsFile(const std::string& path, std::string& error) {
    error.clear();
    const std::string where = "secrets file '" + path + "'";
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string a;
    std::string c;
    std::string stored;
    std::string bdk;
    // The three pass phrases are 40 letters and digits each; the BDK is 32 upper-case hex digits,
    // a form IsBdk accepts when the file is loaded.
    if (!RandomText(alphabet, kGeneratedLength, a) || !RandomText(alphabet, kGeneratedLength, c) ||
        !RandomText(alphabet, kGeneratedLength, stored) || !RandomText("0123456789ABCDEF", 32, bdk)) {
        error = "cannot create " + where + ": no random numbers available";
        Wipe(a);
        Wipe(c);
        Wipe(stored);
        Wipe(bdk);
        return false;
    }
    std::string text =
        "# Deployment secrets of this Vendrix installation. Keep the mode 0600.\n"
        "# POS lanes are provisioned with passphrase_a and passphrase_c.\n"
        "# Changing stored_data_passphrase makes stored card data unreadable.\n"
        "passphrase_a = " + a + "\n" +
        "passphrase_c = " + c + "\n" +
        "stored_data_passphrase = " + stored + "\n" +
        "bdk = " + bdk + "\n";
    Wipe(a);
    Wipe(c);
    Wipe(stored);
    Wipe(bdk);

    // O_EXCL: an existing file (or a link where the file would be) is never replaced.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        int err = errno;
        error = err == EEXIST ? where + " already exists; it is left unchanged"
                              : "cannot create " + where + ": " + Errno(err);
        Wipe(text);
        return false;
    }
    // fchmod sets exactly 0600 whatever the process umask removed at creation; fsync makes the
    // content durable before success is reported.
    bool ok = ::fchmod(fd, 0600) == 0 && WriteAll(fd, text) && ::fsync(fd) == 0;
    // errno is kept from the failing step before close can change it.
    int err = errno;
    // A close error counts only when every earlier step succeeded; otherwise the first error is
    // the one reported.
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    Wipe(text);
    if (!ok) {
        ::unlink(path.c_str());
        error = "cannot write " + where + ": " + Errno(err);
        return false;
    }
    return true;
}

}  // namespace vendrix
