/*
 * Checks the site status file and the reports built from it. A rendered status must parse back to
 * the same fields. JudgeStatus turns the state, process liveness and file age into a monitoring
 * code and summary, which the text and JSON reports then carry. Every test starts from UpStatus, a
 * serving site on a fixed clock, and changes only the fields it is about.
 */
#include "app/SiteStatus.h"

#include <gtest/gtest.h>

#include <string>

namespace vendrix {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;

SiteStatus UpStatus() {
    SiteStatus s;
    s.pid = 4242;
    s.written = kNow - 2;
    s.started = kNow - 600;
    s.mode = "service";
    s.state = "up";
    s.listen_port = 9000;
    s.listening = true;
    s.lanes = 3;
    s.batch = 12;
    s.batch_items = 5;
    s.batch_total = "-12.50";
    // The second host's name holds a colon and spaces, so parsing must not split it at either.
    s.hosts = {{"10.1.1.1:443", kNow - 5, 0}, {"odd name: with spaces", 0, kNow - 9}};
    s.close_time = kNow - 100;
    s.close_batch = 11;
    s.close_result = "failed (code 4003)";
    return s;
}

TEST(SiteStatusTest, TheFileReadsBackAsWritten) {
    SiteStatus s = UpStatus();
    s.detail = "line one\nline two";
    SiteStatus back;
    ASSERT_TRUE(ParseStatusFile(RenderStatusFile(s), back));
    // A newline in detail comes back as a space, so the expected status is changed the same way
    // before both are rendered and compared.
    s.detail = "line one line two";  // kept on one line
    EXPECT_EQ(RenderStatusFile(back), RenderStatusFile(s));
    ASSERT_EQ(back.hosts.size(), 2u);
    EXPECT_EQ(back.hosts[1].name, "odd name: with spaces");
    EXPECT_EQ(back.hosts[1].last_failure, kNow - 9);
    // A file carrying only a state, or nothing at all, is refused.
    EXPECT_FALSE(ParseStatusFile("state=up\n", back));
    EXPECT_FALSE(ParseStatusFile("", back));
}

struct JudgeCase {
    const char* name;
    const char* state;
    bool running;
    std::int64_t age;
    int reversals;
    bool listening;
    int code;
    const char* summary_start;
};

TEST(SiteStatusTest, VerdictsFollowTheMonitoringCodes) {
    const JudgeCase cases[] = {
        {"serving", "up", true, 2, 0, true, kStatusOk, "up, 3 lanes"},
        {"reversals waiting", "up", true, 2, 2, true, kStatusWarning, "up, 3 lanes, 2 reversals waiting"},
        {"no listener", "up", true, 2, 0, false, kStatusWarning, "up, 3 lanes, the lane listener"},
        {"starting", "starting", true, 2, 0, false, kStatusWarning, "starting"},
        {"retrying", "retrying", true, 2, 0, false, kStatusWarning, "start-up failed, retrying"},
        {"critical stop", "critical_stop", true, 2, 0, false, kStatusCritical, "critical stop"},
        {"interfaces stopped", "stopped", true, 2, 0, false, kStatusCritical, "interfaces stopped"},
        // A dead process is not running whatever its file says, however fresh.
        {"process gone", "up", false, 1, 0, true, kStatusCritical, "not running"},
        // A live pid with an old file: a hung server, or the pid reused by another program.
        {"stale file", "up", true, kStatusStaleSeconds + 1, 0, true, kStatusUnknown, "status not refreshed"},
        {"fresh enough", "up", true, kStatusStaleSeconds, 0, true, kStatusOk, "up"},
    };
    // Each case overrides state, file age, waiting reversals and the listener, with age counted
    // back from kNow. An age of kStatusStaleSeconds is still judged fresh; one second more gives
    // kStatusUnknown.
    for (const JudgeCase& c : cases) {
        SiteStatus s = UpStatus();
        s.state = c.state;
        s.written = kNow - c.age;
        s.reversals_waiting = c.reversals;
        s.reversals_oldest = c.reversals ? kNow - 60 : 0;
        s.listening = c.listening;
        const StatusVerdict v = JudgeStatus(s, c.running, kNow);
        EXPECT_EQ(v.code, c.code) << c.name << ": " << v.summary;
        // rfind from position 0 can only match at the start, so this checks that the summary
        // begins with the expected text.
        EXPECT_EQ(v.summary.rfind(c.summary_start, 0), 0u) << c.name << ": " << v.summary;
        // Lanes and the listener are only told of a live process.
        const std::string text = StatusReportText(&s, v);
        EXPECT_EQ(text.find("lanes connected") != std::string::npos, c.running) << c.name << "\n" << text;
        EXPECT_NE(StatusReportJson(&s, v).find("\"code\":" + std::to_string(c.code) + ","),
                  std::string::npos);
    }
}

TEST(SiteStatusTest, JsonEscapesWhatTheServerWasTold) {
    SiteStatus s = UpStatus();
    s.state = "retrying";
    s.detail = "host \"a\\b\"\t";
    const std::string json = StatusReportJson(&s, JudgeStatus(s, true, kNow));
    EXPECT_NE(json.find("\"detail\":\"host \\\"a\\\\b\\\"\\u0009\""), std::string::npos) << json;
}

TEST(SiteStatusTest, HistogramBucketsAreCumulative) {
    SiteMetrics metrics;
    // The sum 90.350 is 50 + 300 + 90000 divided by 1000, so durations are in milliseconds. 50
    // falls within 0.1 s and 300 within 0.5 s, so the 0.5 s bucket counts 2. 90000 exceeds 60 s,
    // so the 60 bucket still reads 2 and only +Inf reaches 3.
    metrics.ExchangeTook(50);
    metrics.ExchangeTook(300);
    metrics.ExchangeTook(90000);
    const std::string text = RenderMetrics(UpStatus(), metrics.Take());
    for (const char* line :
         {"vendrix_host_exchange_seconds_bucket{le=\"0.1\"} 1\n",
          "vendrix_host_exchange_seconds_bucket{le=\"0.5\"} 2\n",
          "vendrix_host_exchange_seconds_bucket{le=\"60\"} 2\n",
          "vendrix_host_exchange_seconds_bucket{le=\"+Inf\"} 3\n",
          "vendrix_host_exchange_seconds_sum 90.350\n", "vendrix_host_exchange_seconds_count 3\n",
          "vendrix_open_batch_total -12.50\n", "vendrix_lanes_connected 3\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }
}

}  // namespace
}  // namespace vendrix
