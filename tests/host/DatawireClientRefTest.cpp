/*
 * Checks ClientRefGenerator, which reads time through a callback and returns fourteen-character
 * refs from Next(): a seven-digit counter followed by a fixed V000500. The expected values show
 * the counter starting each new day at day-of-year × 100000 plus the seconds since midnight,
 * stepping by one per call, and wrapping past 999999 back to 1.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/ClientRefGenerator.h"

namespace vendrix {
namespace {

// Builds a local time_t. A tm_isdst of -1 lets mktime decide whether daylight saving applies.
std::time_t LocalTime(int year, int month, int day, int h, int m, int s) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

TEST(DatawireClientRef, FirstCallOfTheDayFollowsTheTimeOfDay) {
    // 2000-01-04 is day 3 (no daylight-saving change in the first days of January).
    std::time_t now = LocalTime(2000, 1, 4, 10, 0, 0);
    ClientRefGenerator gen([&] { return now; });
    // Day 3 at 10:00 gives 300000 + 36000 = 336000, and even the first call steps it, returning
    // 336001.
    EXPECT_EQ(gen.Next(), "0336001V000500");
    EXPECT_EQ(gen.Next(), "0336002V000500");
    now = LocalTime(2000, 1, 4, 23, 0, 0);  // same day: the counter goes on
    EXPECT_EQ(gen.Next(), "0336003V000500");
    now = LocalTime(2000, 1, 5, 0, 0, 7);  // day 4 restarts from the formula
    EXPECT_EQ(gen.Next(), "0400008V000500");
}

TEST(DatawireClientRef, CounterWrapsFrom999999ToOne) {
    // Day 9 at 23:59:59 starts at 986399; 13 600 calls later the counter passes 999999.
    const std::time_t now = LocalTime(2000, 1, 10, 23, 59, 59);
    ClientRefGenerator gen([&] { return now; });
    std::string ref;
    for (int i = 0; i < 13600; ++i) ref = gen.Next();
    EXPECT_EQ(ref, "0999999V000500");
    EXPECT_EQ(gen.Next(), "0000001V000500");
    EXPECT_EQ(gen.Next(), "0000002V000500");
}

// Four threads take 500 refs each from one generator. 2000 distinct values mean no number was
// handed out twice.
TEST(DatawireClientRef, ThreadsNeverShareANumber) {
    const std::time_t now = LocalTime(2000, 1, 4, 10, 0, 0);
    ClientRefGenerator gen([&] { return now; });
    std::vector<std::vector<std::string>> got(4);
    std::vector<std::thread> threads;
    for (auto& g : got)
        threads.emplace_back([&gen, &g] {
            for (int i = 0; i < 500; ++i) g.push_back(gen.Next());
        });
    for (auto& t : threads) t.join();
    std::set<std::string> all;
    for (auto& g : got) all.insert(g.begin(), g.end());
    EXPECT_EQ(all.size(), 2000u);
}

}  // namespace
}  // namespace vendrix
