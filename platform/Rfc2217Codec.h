#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vendrix::rfc2217 {

// The Telnet bytes and the Com Port Control option of a network serial port. Pure functions
// and a stream decoder, shared by the port and the modem simulator.
constexpr std::uint8_t IAC = 255;
constexpr std::uint8_t DONT = 254;
constexpr std::uint8_t DO = 253;
constexpr std::uint8_t WONT = 252;
constexpr std::uint8_t WILL = 251;
constexpr std::uint8_t SB = 250;
constexpr std::uint8_t SE = 240;

constexpr std::uint8_t kOptionBinary = 0;
constexpr std::uint8_t kOptionSga = 3;
constexpr std::uint8_t kOptionComPort = 44;

// Com Port Control commands, client to server; the server answers with the command + 100.
enum Command : std::uint8_t {
    kSetBaudRate = 1,
    kSetDataSize = 2,
    kSetParity = 3,
    kSetStopSize = 4,
    kSetControl = 5,
    kNotifyLineState = 6,
    kNotifyModemState = 7,
    kFlowControlSuspend = 8,
    kFlowControlResume = 9,
    kSetLineStateMask = 10,
    kSetModemStateMask = 11,
    kPurgeData = 12,
};
constexpr std::uint8_t kServerOffset = 100;

// Values of the commands.
constexpr std::uint8_t kParityNone = 1, kParityOdd = 2, kParityEven = 3;
constexpr std::uint8_t kControlNoFlow = 1, kControlHardwareFlow = 3;
constexpr std::uint8_t kControlDtrOn = 8, kControlDtrOff = 9, kControlRtsOn = 11, kControlRtsOff = 12;
constexpr std::uint8_t kPurgeReceive = 1, kPurgeTransmit = 2, kPurgeBoth = 3;

// Modem state bits of NOTIFY-MODEMSTATE.
constexpr std::uint8_t kModemCarrier = 0x80;
constexpr std::uint8_t kModemRing = 0x40;
constexpr std::uint8_t kModemDsr = 0x20;
constexpr std::uint8_t kModemCts = 0x10;

// Data bytes with every 0xFF doubled.
std::string EscapeData(std::string_view data);
// IAC verb option.
std::string Negotiation(std::uint8_t verb, std::uint8_t option);
// IAC SB 44 command value IAC SE (0xFF in the value doubled).
std::string ComPortCommand(std::uint8_t command, std::string_view value);
std::string ComPortCommand(std::uint8_t command, std::uint8_t value);
// SET-BAUDRATE with the rate as four bytes in network order (add kServerOffset for an answer).
std::string SetBaudRate(std::uint32_t baud, std::uint8_t command = kSetBaudRate);

// What the decoder found besides data.
struct TelnetEvent {
    enum class Kind { Negotiation, Subnegotiation };
    Kind kind = Kind::Negotiation;
    std::uint8_t verb = 0;    // DO, DONT, WILL, WONT (negotiation)
    std::uint8_t option = 0;  // the option of either kind
    std::string body;         // a subnegotiation's bytes after the option, unescaped
};

// Splits a Telnet stream into data bytes and events. Input is outside bytes: any sequence is
// accepted, a subnegotiation longer than kMaxSubnegotiation keeps only its first bytes, and a
// sequence cut between two Feed calls is continued by the next.
class TelnetDecoder {
public:
    static constexpr std::size_t kMaxSubnegotiation = 64;

    void Feed(const char* bytes, std::size_t length, std::string& data, std::vector<TelnetEvent>& events);
    void Reset() { *this = TelnetDecoder(); }

private:
    enum class State { Data, Iac, Verb, SbOption, Sb, SbIac };
    State state_ = State::Data;
    std::uint8_t verb_ = 0;
    TelnetEvent sb_;
};

}  // namespace vendrix::rfc2217
