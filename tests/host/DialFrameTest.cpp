/*
 * Checks the dial frame format and the byte-at-a-time frame reader. BuildDialFrame produces STX,
 * the message, ETX and an LRC that XORs every byte after STX, ETX included. A table of byte
 * streams is then fed one byte at a time into a fresh DialFrameReader. The test compares the
 * sequence of non-None results and, after a final GoodFrame, the body.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/DialFrame.h"

namespace vendrix {
namespace {

using R = DialFrameReader::Result;

TEST(DialFrameTest, FrameIsStxMessageEtxAndXorOfEverythingAfterStx) {
    // 'A' 0x41 ^ 'B' 0x42 ^ ETX 0x03 = 0x00; "1" 0x31 ^ FS 0x1C ^ ETX = 0x2E.
    EXPECT_EQ(BuildDialFrame("AB"), std::string("\x02" "AB\x03\x00", 5));
    EXPECT_EQ(BuildDialFrame("1\x1C"), std::string("\x02" "1\x1C\x03\x2E", 5));
    // An empty message leaves only ETX in the XOR, so the LRC equals 0x03.
    EXPECT_EQ(BuildDialFrame(""), std::string("\x02\x03\x03", 3));
    // DialLrc includes ETX in the XOR even though ETX is not part of its argument.
    EXPECT_EQ(DialLrc("E.123"), 0x03 ^ 'E' ^ '.' ^ '1' ^ '2' ^ '3');
}

struct ReaderCase {
    const char* name;
    std::string bytes;
    std::vector<R> results;  // one per byte that gave anything but None, in order
    std::string body;        // after the last GoodFrame
};

TEST(DialFrameTest, ReaderTable) {
    const std::string good = BuildDialFrame("0\x1COK0000001");
    std::string bad = good;
    // Flipping the lowest bit of the LRC byte makes the check fail while the frame shape stays
    // intact.
    bad.back() = static_cast<char>(bad.back() ^ 0x01);
    // STX followed by one byte more than kMaxBody and no ETX. The single BadFrame expected means
    // the reader reports the overflow without waiting for an end byte.
    const std::string overlong = std::string(1, '\x02') + std::string(DialFrameReader::kMaxBody + 1, 'x');
    const ReaderCase cases[] = {
        {"good frame", good, {R::GoodFrame}, "0\x1COK0000001"},
        {"noise, ACK and ENQ before the frame are ignored", "zz\x06\x05" + good, {R::GoodFrame}, "0\x1COK0000001"},
        {"wrong LRC", bad, {R::BadFrame}, ""},
        {"bad then good", bad + good, {R::BadFrame, R::GoodFrame}, "0\x1COK0000001"},
        {"NAK outside a frame", "\x15", {R::Nak}, ""},
        {"NAK inside a frame is body", std::string("\x02\x15\x03") + static_cast<char>(0x15 ^ 0x03), {R::GoodFrame},
         "\x15"},
        {"a second STX inside is body", BuildDialFrame("a\x02" "b"), {R::GoodFrame}, "a\x02" "b"},
        {"overlong body is a bad frame", overlong, {R::BadFrame}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DialFrameReader reader;
        std::vector<R> got;
        for (char b : c.bytes) {
            const R r = reader.Feed(b);
            if (r != R::None) got.push_back(r);
        }
        EXPECT_EQ(got, c.results);
        // The body is compared only when the last result is GoodFrame.
        if (!got.empty() && got.back() == R::GoodFrame) {
            EXPECT_EQ(reader.Body(), c.body);
        }
    }
}

}  // namespace
}  // namespace vendrix
