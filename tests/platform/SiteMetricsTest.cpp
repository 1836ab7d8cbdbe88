/*
 * Tests SiteMetrics counters with an injected clock, so recorded times are exact values of g_now.
 * Threads report exchanges, host results, operations and batch closes, and Take returns a Snapshot
 * of them.
 */
#include "platform/SiteMetrics.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vendrix {
namespace {

// Shared by every test through FakeNow; the close test moves it to 2000 and nothing sets it back.
std::int64_t g_now = 1000;
std::int64_t FakeNow() {
    return g_now;
}

TEST(SiteMetricsTest, ExchangesFallIntoTheFirstBucketThatHoldsThem) {
    SiteMetrics metrics(&FakeNow);
    // Bucket bounds are inclusive. 0 and 100 ms fall in the first bucket, 101 in the second, 60000
    // in the last finite one and 60001 in +Inf. The sum is 0+100+101+60000+60001 = 120202.
    for (std::uint32_t ms : {0u, 100u, 101u, 60000u, 60001u}) metrics.ExchangeTook(ms);
    const SiteMetrics::Snapshot s = metrics.Take();
    EXPECT_EQ(s.latency_buckets[0], 2u);  // le 0.1 s, bound included
    EXPECT_EQ(s.latency_buckets[1], 1u);
    EXPECT_EQ(s.latency_buckets[SiteMetrics::kLatencyBoundsMs.size() - 1], 1u);
    EXPECT_EQ(s.latency_buckets.back(), 1u);  // +Inf
    EXPECT_EQ(s.latency_count, 5u);
    EXPECT_EQ(s.latency_sum_ms, 120202u);
}

// Each name keeps one slot however many threads report it at once; names beyond the table are
// dropped rather than mixed into another host's times.
TEST(SiteMetricsTest, HostsKeepTheirOwnSlotsUnderConcurrentReports) {
    SiteMetrics metrics(&FakeNow);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&metrics, t] {
            for (int i = 0; i < 200; ++i) {
                // i % kHostSlots cycles through exactly kHostSlots names, filling the table
                // without overflowing it.
                metrics.HostResult("host-" + std::to_string(i % SiteMetrics::kHostSlots), true);
                metrics.Count(SiteMetrics::Operation::Sale, SiteMetrics::Outcome::Approved);
                if (t == 0 && i == 0) metrics.HostResult("host-0", false);
            }
        });
    }
    for (auto& t : threads) t.join();
    // The table is already full, so this new name is dropped and the snapshot keeps exactly
    // kHostSlots entries.
    metrics.HostResult("one-too-many", false);
    const SiteMetrics::Snapshot s = metrics.Take();
    ASSERT_EQ(s.hosts.size(), static_cast<std::size_t>(SiteMetrics::kHostSlots));
    for (const SiteMetrics::Host& h : s.hosts) {
        EXPECT_EQ(h.name.rfind("host-", 0), 0u) << h.name;
        EXPECT_EQ(h.last_ok, 1000);
        EXPECT_EQ(h.last_failure, h.name == "host-0" ? 1000 : 0) << h.name;
    }
    // 4 threads × 200 approved sales give 800 in the first operation and outcome cell.
    EXPECT_EQ(s.operations[0][0], 800u);
}

TEST(SiteMetricsTest, TheLastCloseIsTheOneReported) {
    SiteMetrics metrics(&FakeNow);
    EXPECT_EQ(metrics.Take().close_time, 0);
    // The close time comes from the clock at the call, and a later close overwrites every field of
    // an earlier one.
    metrics.BatchCloseEnded(4, false, 4003);
    g_now = 2000;
    metrics.BatchCloseEnded(4, true, 1000);
    const SiteMetrics::Snapshot s = metrics.Take();
    EXPECT_EQ(s.close_time, 2000);
    EXPECT_EQ(s.close_batch, 4);
    EXPECT_TRUE(s.close_ok);
    EXPECT_EQ(s.close_code, 1000);
}

}  // namespace
}  // namespace vendrix
