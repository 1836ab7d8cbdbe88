#pragma once
#include <ctime>
#include <string>

namespace vendrix {

// Retention of the daily log files: removes those (<prefix>MMDDYYYY.log and
// <prefix>MMDDYYYY_ALT.log) whose date in the name lies more than `days` days before the local
// date of `now`. The date comes from the name, not the file time: a file copied back or touched
// keeps the day it holds. Other files in the directory are never touched.
//
// Any thread; the server calls it at start and once a day on its control thread.
class LogRetention {
public:
    struct Result {
        int removed = 0;
        std::string error;  // the first removal that failed, empty when none
    };

    static Result RemoveOld(const std::string& directory, const std::string& prefix, int days, std::time_t now);

    // The date a daily log's file name holds, as days since 1970-01-01; false for any other name.
    static bool DayOfName(const std::string& name, const std::string& prefix, long& day);
};

}  // namespace vendrix
