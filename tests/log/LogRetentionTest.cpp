#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "log/LogRetention.h"
#include "support/TempDir.h"

namespace vendrix {
namespace {

namespace fs = std::filesystem;

// 2026-03-10 12:00 local time.
std::time_t Noon() {
    std::tm t{};
    t.tm_year = 126;
    t.tm_mon = 2;
    t.tm_mday = 10;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

TEST(LogRetentionTest, RemovesDailyFilesPastTheLimitByTheDateInTheName) {
    test::TempDir dir("retention");
    const char* names[] = {
        "KLT03102026.log",     // today
        "KLT02082026.log",     // 30 days back: kept
        "KLT02072026_ALT.log", // 31 days back: removed
        "KLT02072026.log",     // removed
        "KLT12312025.log",     // removed (across the year)
        "KLT13012020.log",     // no such month: not a daily log, kept
        "notes.txt",           // kept
        "KLT0207202.log",      // kept
        "ABC02072020.log",     // another prefix: kept
    };
    for (const char* name : names) std::ofstream(dir.File(name)) << "x";
    const LogRetention::Result result = LogRetention::RemoveOld(dir.Str(), "KLT", 30, Noon());
    EXPECT_EQ(result.removed, 3);
    EXPECT_EQ(result.error, "");
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.Path())) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"KLT03102026.log", "KLT02082026.log", "KLT13012020.log", "notes.txt",
                                           "KLT0207202.log", "ABC02072020.log"}));
}

}  // namespace
}  // namespace vendrix
