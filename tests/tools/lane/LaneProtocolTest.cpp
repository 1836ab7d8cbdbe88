// Exact bytes of the lane's messages and the parsing of what the server sends.
#include <gtest/gtest.h>

#include "tools/lane/LaneFrameReader.h"
#include "tools/lane/LaneProtocol.h"

namespace vendrix::lane {
namespace {

TEST(LaneProtocolTest, LoginMessageLaysOutFieldsByPosition) {
    EXPECT_EQ(LaneProtocol::BuildLoginMessage(false, "A1B2", "C3D4", ""),
              std::string("\x1C\x1E" "A1B2\x1F\x11" "C3D4\x12\x03"));
    // Alternate key: "M" between FS and RS; the password is the last text before ETX.
    EXPECT_EQ(LaneProtocol::BuildLoginMessage(true, "A1B2", "C3D4", "secret12"),
              std::string("\x1CM\x1E" "A1B2\x1F\x11" "C3D4\x12" "secret12\x03"));
}

TEST(LaneProtocolTest, RequestAndAbortEnvelopes) {
    EXPECT_EQ(LaneProtocol::BuildRequestMessage("", "0102", "ABCD"),
              std::string("\x1C" "2\x11" "0102\x12\x02" "ABCD\x03"));
    EXPECT_EQ(LaneProtocol::BuildRequestMessage("lane7", "01", "AB"), std::string("lane7\x1C" "2\x11" "01\x12\x02" "AB\x03"));
    EXPECT_EQ(LaneProtocol::BuildAbortMessage(""), std::string("\x1C" "A\x02\x03"));
    EXPECT_FALSE(LaneProtocol::ValidTrace(std::string("a\x1C" "b")));
}

TEST(LaneProtocolTest, ItemListRefusesItemsThatWouldChangeTheList) {
    std::string list;
    std::string error;
    ASSERT_TRUE(LaneProtocol::BuildItemList({{"TStream", "Transaction"}, {"Memo", "a=b"}}, list, error));
    EXPECT_EQ(list, "TStream=Transaction\x1CMemo=a=b");

    const std::vector<std::vector<Item>> bad = {
        {{"AcctNo", std::string("4111\x1C" "TranCode=Return")}},  // FS would add an item
        {{"Tran=Code", "Sale"}},
        {{"", "x"}},
        {{std::string("A\x03"), "x"}},
    };
    for (const auto& items : bad) {
        EXPECT_FALSE(LaneProtocol::BuildItemList(items, list, error));
        EXPECT_EQ(error.find("4111"), std::string::npos) << "a value must not reach the message: " << error;
    }
}

TEST(LaneProtocolTest, HexIsStrictOnInput) {
    std::string bytes;
    EXPECT_EQ(LaneProtocol::HexEncode(std::string("\x00\xAB\x7f", 3)), "00AB7F");
    EXPECT_TRUE(LaneProtocol::HexDecode("00ab7F", bytes));
    EXPECT_EQ(bytes, std::string("\x00\xAB\x7F", 3));
    EXPECT_FALSE(LaneProtocol::HexDecode("ABC", bytes));
    EXPECT_FALSE(LaneProtocol::HexDecode("G0", bytes));
}

TEST(LaneProtocolTest, GreetingNeedsKeyAndChallenge) {
    const std::string challenge = "00112233445566778899AABBCCDDEEFF";
    Greeting g;
    std::string error;
    ASSERT_TRUE(LaneProtocol::ParseGreeting("<T>CONNECTED\x11" "0602\x12\x1E" + challenge + "\x1F</T>", g, error));
    EXPECT_EQ(g.public_key_blob, std::string("\x06\x02", 2));
    EXPECT_EQ(g.challenge.size(), 16u);

    const std::vector<std::string> bad = {
        "no key \x1E" + challenge + "\x1F",
        "\x11" "0602\x12 no challenge",
        "\x11" "0602\x12\x1E" + challenge.substr(2) + "\x1F",  // 30 digits
        "\x11" "06X2\x12\x1E" + challenge + "\x1F",
        "\x11\x12\x1E" + challenge + "\x1F",
        "\x1E" + challenge + "\x1F\x11" "0602\x12",  // challenge before the key
    };
    for (const auto& text : bad) EXPECT_FALSE(LaneProtocol::ParseGreeting(text, g, error)) << error;
}

TEST(LaneProtocolTest, ReplyFieldsAndQueuedAcknowledgement) {
    const std::string doc =
        "<?xml version=\"1.0\"?>\r\n<RStream>\r\n\t<CmdResponse>\r\n\t\t<ResponseOrigin>Server</ResponseOrigin>\r\n"
        "\t\t<KLTXReturnCode>000000</KLTXReturnCode>\r\n\t\t<CmdStatus>Success</CmdStatus>\r\n"
        "\t\t<TextResponse>Queued:045:002</TextResponse>\r\n\t\t<UserTraceData></UserTraceData>\r\n"
        "\t</CmdResponse>\r\n</RStream>\r\n";
    ReplyFields r = LaneProtocol::ParseReply(doc);
    EXPECT_TRUE(r.found);
    EXPECT_EQ(r.origin, "Server");
    EXPECT_EQ(r.return_code, "000000");
    EXPECT_EQ(r.text, "Queued:045:002");
    EXPECT_TRUE(LaneProtocol::IsQueuedReply(r));
    r.status = "Approved";
    EXPECT_FALSE(LaneProtocol::IsQueuedReply(r));
    EXPECT_FALSE(LaneProtocol::ParseReply("garbage").found);

    std::string answer;
    EXPECT_TRUE(LaneProtocol::LoginAnswer("Login Verified.\x1E" "ABCD\x1F", answer));
    EXPECT_EQ(answer, "ABCD");
    EXPECT_FALSE(LaneProtocol::LoginAnswer("Login Verified.", answer));
}

TEST(LaneFrameReaderTest, FramesArriveInAnyPieces) {
    LaneFrameReader reader;
    Frame f;
    std::string error;
    const std::string two = std::string("\x1C" "000\x02<a/>\x03\x1C" "200\x02" "ABCD\x03\x1C" "0");
    reader.Append(two.data(), 3);
    EXPECT_EQ(reader.Next(f, error), LaneFrameReader::Result::NeedMore);
    reader.Append(two.data() + 3, two.size() - 3);
    ASSERT_EQ(reader.Next(f, error), LaneFrameReader::Result::Frame);
    EXPECT_EQ(f.kind, '0');
    EXPECT_EQ(f.payload, "<a/>");
    ASSERT_EQ(reader.Next(f, error), LaneFrameReader::Result::Frame);
    EXPECT_EQ(f.kind, '2');
    EXPECT_EQ(f.payload, "ABCD");
    EXPECT_EQ(reader.Next(f, error), LaneFrameReader::Result::NeedMore);
    EXPECT_EQ(reader.Buffered(), 2u);
}

TEST(LaneFrameReaderTest, MalformedFramesAndRunawayInput) {
    const std::vector<std::string> bad = {
        std::string("\x1C" "100\x02x\x03"),   // unknown kind
        std::string("\x1C" "0\x02x\x03"),     // no "00"
        std::string("X\x1C" "000\x02x\x03"),  // junk before FS
        std::string("\x1C\x03"),              // too short
    };
    for (const auto& bytes : bad) {
        LaneFrameReader reader;
        reader.Append(bytes.data(), bytes.size());
        Frame f;
        std::string error;
        EXPECT_EQ(reader.Next(f, error), LaneFrameReader::Result::Malformed);
    }
    LaneFrameReader small(16);
    const std::string runaway(17, 'A');
    small.Append(runaway.data(), runaway.size());
    Frame f;
    std::string error;
    EXPECT_EQ(small.Next(f, error), LaneFrameReader::Result::Malformed);
}

}  // namespace
}  // namespace vendrix::lane
