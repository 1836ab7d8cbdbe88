/*
 * Table-driven test of CleanLogLine. The cases cover replacing an FS-started frame with "
 * Encrypted Msg ]" up to " sent to" or " received from", dropping a frame to the end of the line
 * when no label follows, and removing only the first closed DC1/DC2 span and RS/US spans. They
 * also cover deleting the administrative marker with its separator, and leaving plain lines
 * unchanged.
 */
#include "log/LineCleaner.h"

#include <gtest/gtest.h>

namespace vendrix {
namespace {

struct CleanCase {
    const char* what;
    std::string line;
    std::string expected;
};

TEST(CleanLogLine, CleansEveryKindOfLine) {
    // FS is a std::string so it can be joined with + to the literals that surround it.
    const std::string fs = "\x1C";
    // Literals such as "\x02" "0A1B" are split so the hex escape does not absorb the hex digits
    // that follow. The case order does not matter, because each case is checked on its own.
    const CleanCase cases[] = {
        {"encrypted frame up to sent to", "[12:00:00][" + fs + "2\x02" "0A1B2C3D\x03] sent to Lane 7 (10.0.0.5)",
         "[12:00:00][ Encrypted Msg ] sent to Lane 7 (10.0.0.5)"},
        {"FS 1 wins over an earlier FS 2", "a" + fs + "2x" + fs + "1frame sent to b", "a" + fs + "2x Encrypted Msg ] sent to b"},
        {"received from when no sent to", "[" + fs + "2FRAME] received from Lane 1", "[ Encrypted Msg ] received from Lane 1"},
        {"sent to before the frame is not the end of it", "sent to x [" + fs + "1FRAME] received from y",
         "sent to x [ Encrypted Msg ] received from y"},
        {"frame without a label is dropped to the end", "head" + fs + "2SECRETFRAME", "head Encrypted Msg ] "},
        {"greeting spans removed", "Greeting [\x11" "0602ABCD\x12][\x1E" "CHALLENGE\x1F] sent",
         "Greeting [][] sent"},
        {"only the first DC1 span", "a\x11x\x12" "b\x11y\x12" "c", "ab\x11y\x12" "c"},
        {"unclosed span kept", "a\x11xyz", "a\x11xyz"},
        {"administrative marker and its separator", "Request ->[TStream=Admin" + fs + "TranType=Administrative" + fs +
                                                        "TranCode=BatchSummary] from L1",
         "Request ->[TStream=Admin" + fs + "TranCode=BatchSummary] from L1"},
        {"administrative marker at the very end", "x TranType=Administrative", "x "},
        {"plain line untouched", "[01:02:03]Socket Connect from 127.0.0.1", "[01:02:03]Socket Connect from 127.0.0.1"},
        {"frame wins over spans (spans stay)", "\x11k\x12" + fs + "1f sent to z", "\x11k\x12 Encrypted Msg ] sent to z"},
    };
    // Each case's description is printed when it fails, to show which rule broke.
    for (const auto& c : cases) EXPECT_EQ(CleanLogLine(c.line), c.expected) << c.what;
}

}  // namespace
}  // namespace vendrix
