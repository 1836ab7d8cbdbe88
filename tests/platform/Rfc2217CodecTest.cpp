/*
 * Tests the Telnet framing used for RFC 2217 serial ports over a network and the helpers that
 * check serial settings. The encoders wrap option 44 commands in IAC SB … IAC SE and double any
 * 0xFF in a value. TelnetDecoder keeps its state between Feed calls and splits incoming bytes into
 * plain data and negotiation or subnegotiation events. The settings tests fix which line settings
 * are accepted, which device strings name network ports, and which network ports warn.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Rfc2217Codec.h"
#include "platform/SerialPort.h"

namespace vendrix {
namespace {

using namespace rfc2217;

// Builds a byte string from ints so bytes above 0x7F can be written as plain numbers.
std::string B(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += static_cast<char>(b);
    return s;
}

TEST(Rfc2217CodecTest, CommandsAsExactBytes) {
    // 19200 is 0x4B00, sent as four big-endian bytes after the option and command bytes.
    EXPECT_EQ(SetBaudRate(19200), B({0xFF, 0xFA, 44, 1, 0x00, 0x00, 0x4B, 0x00, 0xFF, 0xF0}));
    EXPECT_EQ(ComPortCommand(kSetParity, kParityEven), B({0xFF, 0xFA, 44, 3, 3, 0xFF, 0xF0}));
    EXPECT_EQ(ComPortCommand(kSetControl, kControlDtrOff), B({0xFF, 0xFA, 44, 5, 9, 0xFF, 0xF0}));
    // 0xFF inside a value is doubled.
    EXPECT_EQ(ComPortCommand(kSetModemStateMask, std::uint8_t{0xFF}), B({0xFF, 0xFA, 44, 11, 0xFF, 0xFF, 0xFF, 0xF0}));
    EXPECT_EQ(Negotiation(WILL, kOptionComPort), B({0xFF, 0xFB, 44}));
    EXPECT_EQ(EscapeData(B({'a', 0xFF, 'b'})), B({'a', 0xFF, 0xFF, 'b'}));
}

TEST(Rfc2217CodecTest, DecoderSplitsDataFromOptionsAcrossAnyCut) {
    const std::string stream = B({'O', 'K', 0xFF, 0xFF, 0xFF, 0xFD, 44}) +
                               B({0xFF, 0xFA, 44, 107, 0xB0, 0xFF, 0xF0}) + B({'\r', '\n', 0xFF, 0xF1, 'x'});
    // Splitting the stream at every point from 0 to its full length checks that a cut inside an
    // escape, a negotiation or a subnegotiation is resumed on the next Feed.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        TelnetDecoder decoder;
        std::string data;
        std::vector<TelnetEvent> events;
        decoder.Feed(stream.data(), cut, data, events);
        decoder.Feed(stream.data() + cut, stream.size() - cut, data, events);
        // The doubled 0xFF comes out as a single data byte; the DO and subnegotiation bytes leave
        // the data stream entirely.
        EXPECT_EQ(data, B({'O', 'K', 0xFF, '\r', '\n', 'x'}));  // NOP (0xF1) carries nothing
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].kind, TelnetEvent::Kind::Negotiation);
        EXPECT_EQ(events[0].verb, DO);
        EXPECT_EQ(events[0].option, kOptionComPort);
        EXPECT_EQ(events[1].kind, TelnetEvent::Kind::Subnegotiation);
        EXPECT_EQ(events[1].option, kOptionComPort);
        EXPECT_EQ(events[1].body, B({107, 0xB0}));
    }
}

TEST(Rfc2217CodecTest, OverlongSubnegotiationIsCut) {
    // The 1000-byte body is cut to kMaxSubnegotiation, yet the closing IAC SE is still found and
    // the 'd' after it is delivered as data.
    std::string stream = B({0xFF, 0xFA, 44});
    stream += std::string(1000, 'z');
    stream += B({0xFF, 0xF0, 'd'});
    TelnetDecoder decoder;
    std::string data;
    std::vector<TelnetEvent> events;
    decoder.Feed(stream.data(), stream.size(), data, events);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].body.size(), TelnetDecoder::kMaxSubnegotiation);
    EXPECT_EQ(data, "d");
}

TEST(SerialSettingsTest, AcceptsOnlyThePortsSettings) {
    SerialSettings s;
    // A lowercase parity is accepted and stored uppercase; data and stop bits arrive as characters
    // and are stored as numbers.
    ASSERT_TRUE(ParseSerialSettings(19200, 'e', '7', '1', s));
    EXPECT_EQ(s.parity, 'E');
    EXPECT_EQ(s.data_bits, 7);
    EXPECT_EQ(s.stop_bits, 1);
    for (std::uint32_t baud : {300u, 1200u, 2400u, 9600u, 19200u, 115200u})
        EXPECT_TRUE(ParseSerialSettings(baud, 'N', '8', '2', s)) << baud;
    // 4800 is refused even though 2400 and 9600 are accepted, so only listed rates pass.
    EXPECT_FALSE(ParseSerialSettings(4800, 'E', '7', '1', s));
    EXPECT_FALSE(ParseSerialSettings(19200, 'M', '7', '1', s));
    EXPECT_FALSE(ParseSerialSettings(19200, 'E', '6', '1', s));
    EXPECT_FALSE(ParseSerialSettings(19200, 'E', '7', '3', s));
}

TEST(SerialSettingsTest, ModemDeviceFromSettingOrComPort) {
    // With no device set, COM port n maps to /dev/ttyS(n-1); a set device wins over the port
    // number.
    EXPECT_EQ(ModemDevicePath("", 1), "/dev/ttyS0");
    EXPECT_EQ(ModemDevicePath("", 4), "/dev/ttyS3");
    EXPECT_EQ(ModemDevicePath("/dev/ttyUSB0", 4), "/dev/ttyUSB0");
    EXPECT_TRUE(IsNetworkSerialDevice("rfc2217://10.0.0.5:2001"));
    EXPECT_TRUE(IsNetworkSerialDevice("rfc2217s://ts1.store.example:2001"));
    EXPECT_FALSE(IsNetworkSerialDevice("/dev/ttyS0"));
}

// Card data in clear may only stay on the machine: any other plain network port warns.
TEST(SerialSettingsTest, PlainNetworkPortOffTheMachineWarns) {
    const struct {
        const char* device;
        bool warns;
    } cases[] = {
        {"rfc2217://10.0.0.5:2001", true},
        {"rfc2217://ts1.store.example:2001", true},
        {"rfc2217://[fe80::1]:2001", true},
        {"rfc2217://127.0.0.1:2001", false},
        {"rfc2217://127.3.4.5:2001", false},
        {"rfc2217://localhost:2001", false},
        {"rfc2217://[::1]:2001", false},
        {"rfc2217s://10.0.0.5:2001", false},
        {"/dev/ttyS0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        // Only plain rfc2217 to a host off the machine warns. Any 127.x address, localhost and
        // [::1] count as local, and rfc2217s and local device paths never warn.
        const std::string warning = MakeSerialPort(c.device)->SecurityWarning();
        EXPECT_EQ(!warning.empty(), c.warns) << warning;
        if (c.warns) {
            EXPECT_NE(warning.find("card data"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace vendrix
