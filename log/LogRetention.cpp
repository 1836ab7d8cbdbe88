/*
 * Finds daily log files by the date their names carry and deletes those older than a day limit.
 * DayOfName parses <prefix>MMDDYYYY.log or <prefix>MMDDYYYY_ALT.log into a day number through
 * DaysFromCivil, and RemoveOld compares it with the same day number for the local date of `now`.
 */
#include "log/LogRetention.h"

#include <filesystem>
#include <system_error>

namespace vendrix {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
long DaysFromCivil(long y, unsigned m, unsigned d) {
    // January and February count as months of the previous year, so the leap day falls last;
    // 1970-01-01 gives era 4, doe 135080 and 584388 + 135080 - 719468 = 0.
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long>(doe) - 719468;
}

bool Digits(const std::string& s) {
    // Checked before std::stoul, which would accept a sign or leading blanks and throw when no
    // digit is found.
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

bool LogRetention::DayOfName(const std::string& name, const std::string& prefix, long& day) {
    if (name.rfind(prefix, 0) != 0) return false;
    std::string rest = name.substr(prefix.size());
    for (const char* suffix : {"_ALT.log", ".log"}) {
        const std::string s = suffix;
        // The remainder must be exactly eight characters plus the suffix: "KLT03152024.log" with
        // prefix "KLT" leaves "03152024", that is month 3, day 15, year 2024.
        if (rest.size() == 8 + s.size() && rest.compare(8, s.size(), s) == 0) {
            const std::string date = rest.substr(0, 8);
            if (!Digits(date)) return false;
            const unsigned month = static_cast<unsigned>(std::stoul(date.substr(0, 2)));
            const unsigned mday = static_cast<unsigned>(std::stoul(date.substr(2, 2)));
            const long year = std::stol(date.substr(4, 4));
            if (month < 1 || month > 12 || mday < 1 || mday > 31) return false;
            day = DaysFromCivil(year, month, mday);
            return true;
        }
    }
    return false;
}

LogRetention::Result LogRetention::RemoveOld(const std::string& directory, const std::string& prefix, int days,
                                             std::time_t now) {
    Result result;
    std::tm local{};
    localtime_r(&now, &local);
    const long today = DaysFromCivil(local.tm_year + 1900L, static_cast<unsigned>(local.tm_mon + 1),
                                     static_cast<unsigned>(local.tm_mday));
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
        long day = 0;
        // A file is kept while its age is at most `days`: with 30, a file 30 days old stays and
        // one 31 days old goes.
        if (!DayOfName(entry.path().filename().string(), prefix, day) || today - day <= days) continue;
        std::error_code removed;
        if (!entry.is_regular_file(removed)) continue;
        if (std::filesystem::remove(entry.path(), removed)) {
            ++result.removed;
        } else if (result.error.empty()) {
            result.error = entry.path().string() + ": " + removed.message();
        }
    }
    return result;
}

}  // namespace vendrix
