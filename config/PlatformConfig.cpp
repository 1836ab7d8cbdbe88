/*
 * Reads the platform settings file into a PlatformConfig through a table of keys.
 * LoadPlatformConfig checks the path with stat, reads the whole file and hands its text to
 * ParsePlatformConfig. The parser strips comments, splits each line at its first '=', finds the
 * key's row in kKeys and calls that row's apply function, which checks the value and writes one
 * member. Both functions start from a default-built PlatformConfig and stop at the first bad line,
 * so after a failure `out` holds the defaults plus whatever the earlier lines had already set.
 */
#include "config/PlatformConfig.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/Text.h"

namespace vendrix {

namespace {

// One row per key. `apply` checks the value and stores it; on a bad value it returns false
// with a short reason. A new setting is one more row (and a member with its default).
struct KeyRow {
    // Compared exactly, case included, with the trimmed key of a line.
    const char* key;
    // Every row leaves `out` untouched when it returns false, so a rejected line changes no
    // setting.
    bool (*apply)(const std::string& value, PlatformConfig& out, std::string& why);
};

// Accepts any text, empty included, so ca_file, the fixed hosts and metrics_file can be set back
// to empty.
bool ApplyText(std::string PlatformConfig::*member, const std::string& value, PlatformConfig& out) {
    out.*member = value;
    return true;
}

bool ApplyPort(const std::string& value, PlatformConfig& out, std::string& why) {
    long port = 0;
    // At most five digits keeps std::stol far from overflow before the range check: "08080" gives
    // 8080, while "0", "65536" and "+80" all fail.
    bool digits = !value.empty() && value.size() <= 5;
    for (char c : value) {
        if (c < '0' || c > '9') digits = false;
    }
    if (digits) port = std::stol(value);
    if (!digits || port < 1 || port > 65535) {
        why = "must be a port number from 1 to 65535";
        return false;
    }
    out.listen_port = static_cast<int>(port);
    return true;
}

bool ApplyDirectory(std::string PlatformConfig::*member, const std::string& value, PlatformConfig& out,
                    std::string& why) {
    // Only emptiness is checked; the path is not looked at on disk here.
    if (value.empty()) why = "must not be empty";
    return !value.empty() && ApplyText(member, value, out);
}

bool ApplyNumber(int PlatformConfig::*member, long low, long high, const std::string& value, PlatformConfig& out,
                 std::string& why) {
    // Six digits always fit a long. Text with any other character becomes -1, which lies below the
    // low bound of every row in the table (1), so it fails with the range message: for
    // start_retry_seconds, "030" gives 30 and "301" fails.
    bool digits = !value.empty() && value.size() <= 6;
    for (char c : value) {
        if (c < '0' || c > '9') digits = false;
    }
    const long number = digits ? std::stol(value) : -1;
    if (number < low || number > high) {
        why = "must be a whole number from " + std::to_string(low) + " to " + std::to_string(high);
        return false;
    }
    out.*member = static_cast<int>(number);
    return true;
}

bool ApplyLaneCiphers(const std::string& value, PlatformConfig& out, std::string& why) {
    bool rc4 = false;
    bool tdes = false;
    std::size_t start = 0;
    // The <= reads the text after the last comma as one more entry, so an empty value, a trailing
    // comma ("rc4,") or an empty entry ("rc4,,3des") gives an empty name and fails. Blanks and
    // case inside an entry are ignored, so " RC4 , 3Des" turns both on, and a name listed twice is
    // accepted.
    while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        std::string name;
        for (char c : value.substr(start, comma - start)) {
            if (c != ' ' && c != '\t') name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (name == "rc4") {
            rc4 = true;
        } else if (name == "3des") {
            tdes = true;
        } else {
            why = "must name rc4, 3des or both, comma separated";
            return false;
        }
        start = comma + 1;
    }
    // Both flags are replaced together, so "3des" alone turns RC4 off.
    out.lane_rc4 = rc4;
    out.lane_3des = tdes;
    return true;
}

bool ApplyYesNo(bool PlatformConfig::*member, const std::string& value, PlatformConfig& out, std::string& why) {
    if (value == "yes") {
        out.*member = true;
    } else if (value == "no") {
        out.*member = false;
    } else {
        why = "must be yes or no";
        return false;
    }
    return true;
}

const KeyRow kKeys[] = {
    {"listen_port", ApplyPort},
    {"ca_file", [](const std::string& v, PlatformConfig& o, std::string&) { return ApplyText(&PlatformConfig::ca_file, v, o); }},
    {"fixed_host_1",
     [](const std::string& v, PlatformConfig& o, std::string&) { return ApplyText(&PlatformConfig::fixed_host_1, v, o); }},
    {"fixed_host_2",
     [](const std::string& v, PlatformConfig& o, std::string&) { return ApplyText(&PlatformConfig::fixed_host_2, v, o); }},
    {"lock_dir",
     [](const std::string& v, PlatformConfig& o, std::string& why) {
         if (v.empty()) {
             why = "must not be empty";
             return false;
         }
         return ApplyText(&PlatformConfig::lock_dir, v, o);
     }},
    {"launcher_status_file",
     [](const std::string& v, PlatformConfig& o, std::string& why) {
         if (v.empty()) {
             why = "must not be empty";
             return false;
         }
         return ApplyText(&PlatformConfig::launcher_status_file, v, o);
     }},
    {"metrics_file",
     [](const std::string& v, PlatformConfig& o, std::string&) { return ApplyText(&PlatformConfig::metrics_file, v, o); }},
    {"pipe_dir", [](const std::string& v, PlatformConfig& o, std::string& why) {
         return ApplyDirectory(&PlatformConfig::pipe_dir, v, o, why);
     }},
    {"documents_dir", [](const std::string& v, PlatformConfig& o, std::string& why) {
         return ApplyDirectory(&PlatformConfig::documents_dir, v, o, why);
     }},
    {"modem_device",
     [](const std::string& v, PlatformConfig& o, std::string& why) {
         const auto network_with = [&v](const std::string& prefix) {
             return v.rfind(prefix, 0) == 0 && v.size() > prefix.size() && v.find(':', prefix.size()) != std::string::npos;
         };
         const bool network = network_with("rfc2217://") || network_with("rfc2217s://");
         // Besides the network forms, only an empty value or one starting with '/' passes, so
         // "COM1" or "ttyS0" is refused.
         if (!v.empty() && v[0] != '/' && !network) {
             why = "must be empty, an absolute device path, rfc2217://HOST:PORT or rfc2217s://HOST:PORT";
             return false;
         }
         return ApplyText(&PlatformConfig::modem_device, v, o);
     }},
    {"lane_ciphers", ApplyLaneCiphers},
    {"allow_core_dumps",
     [](const std::string& v, PlatformConfig& o, std::string& why) {
         return ApplyYesNo(&PlatformConfig::allow_core_dumps, v, o, why);
     }},
    {"log_retention_days",
     [](const std::string& v, PlatformConfig& o, std::string& why) {
         return ApplyNumber(&PlatformConfig::log_retention_days, 1, 36500, v, o, why);
     }},
    {"start_retry_seconds",
     [](const std::string& v, PlatformConfig& o, std::string& why) {
         return ApplyNumber(&PlatformConfig::start_retry_seconds, 1, 300, v, o, why);
     }},
};

}  // namespace

bool LoadPlatformConfig(const std::string& path, PlatformConfig& out, std::string& error) {
    // Reset first, so a missing file leaves exactly the defaults and no field from an earlier load
    // survives.
    out = PlatformConfig{};
    error.clear();
    struct stat st {};
    // errno is read right after stat, before any other call can change it.
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;  // no file: every setting at its default
        error = path + ": " + std::strerror(errno);
        return false;
    }
    // A directory or device at the path is an error, not an empty configuration.
    if (!S_ISREG(st.st_mode)) {
        error = path + ": not a regular file";
        return false;
    }
    std::ifstream file(path);
    if (!file) {
        error = path + ": cannot be opened";
        return false;
    }
    std::ostringstream text;
    text << file.rdbuf();
    // Only a hard read error on the file counts; an empty file gives empty text, which parses to
    // all defaults.
    if (file.bad()) {
        error = path + ": read error";
        return false;
    }
    return ParsePlatformConfig(text.str(), path, out, error);
}

bool ParsePlatformConfig(const std::string& text_in, const std::string& path, PlatformConfig& out,
                         std::string& error) {
    out = PlatformConfig{};
    error.clear();
    std::istringstream in(text_in);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const std::string where = path + " line " + std::to_string(number) + ": ";
        // Everything from the first '#' is dropped before the '=' split, so a value can never
        // contain '#'.
        const auto hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        const std::string text = Trim(line);
        if (text.empty()) continue;
        // The split is at the first '=', so in "fixed_host_1 = a=b" the value is "a=b".
        const auto eq = text.find('=');
        if (eq == std::string::npos) {
            error = where + "expected 'key = value'";
            return false;
        }
        const std::string key = Trim(text.substr(0, eq));
        const std::string value = Trim(text.substr(eq + 1));
        const KeyRow* row = nullptr;
        for (const KeyRow& k : kKeys) {
            if (key == k.key) row = &k;
        }
        if (!row) {
            error = where + "unknown key '" + key + "'";
            return false;
        }
        std::string why;
        // A key given again just runs its row again, so the last valid line for a key wins.
        if (!row->apply(value, out, why)) {
            error = where + key + " " + why;
            return false;
        }
    }
    return true;
}

}  // namespace vendrix
