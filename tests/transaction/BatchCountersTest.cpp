/*
 * Checks the batch counters: open and held sequence numbers drawn from the values given to
 * SetSequences and formatted as five-digit record numbers, an open-item count that reports each
 * change to its listener, and sequence draws from several threads that never repeat.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "transaction/BatchCounters.h"

namespace vendrix {
namespace {

TEST(BatchCounters, SequencesAndRecordNumbers) {
    BatchCounters c;
    c.SetSequences(41, 0);  // no held rows yet: held numbers start above 10000
    EXPECT_EQ(c.LastHeldSequence(), 10000);
    // 41 was the last open number, so the next record is 42, padded to five digits.
    EXPECT_EQ(c.NextOpenRecordNo(), "00042");
    EXPECT_EQ(c.NextHeldRecordNo(), "10001");
    c.SetSequences(0, 10007);
    EXPECT_EQ(c.NextOpenRecordNo(), "00001");
    EXPECT_EQ(c.NextHeldSequence(), 10008);
}

TEST(BatchCounters, OpenItemsPublishEveryChange) {
    BatchCounters c;
    std::vector<std::int32_t> published;
    c.SetOpenItemsListener([&](std::int32_t v) { published.push_back(v); });
    c.SetOpenItems(974);
    EXPECT_EQ(c.IncrementOpenItems(), 975);
    EXPECT_EQ(c.OpenItems(), 975);
    EXPECT_EQ(published, (std::vector<std::int32_t>{974, 975}));
}

TEST(BatchCounters, ConcurrentDrawsAreUnique) {
    BatchCounters c;
    std::vector<std::vector<std::int32_t>> got(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i) {
                got[t].push_back(c.NextOpenSequence());
                c.IncrementOpenItems();
            }
        });
    for (auto& th : threads) th.join();
    // Four threads draw 1000 each: all 4000 values must be distinct and within 1..4000, and no
    // increment may be lost.
    std::vector<bool> seen(4001, false);
    for (const auto& list : got)
        for (std::int32_t v : list) {
            ASSERT_TRUE(v >= 1 && v <= 4000);
            EXPECT_FALSE(seen[v]);
            seen[v] = true;
        }
    EXPECT_EQ(c.OpenItems(), 4000);
}

}  // namespace
}  // namespace vendrix
