/*
 * Encodes and decodes the Telnet layer of an RFC 2217 serial link: outgoing data has IAC bytes
 * doubled, negotiations and com-port subnegotiations are framed as byte strings, and TelnetDecoder
 * splits an incoming stream into plain data and events. The decoder keeps its parse state and a
 * partly built subnegotiation between Feed calls, so a command split across reads is still
 * recognised. Feed appends to the caller's data and events rather than replacing them.
 */
#include "platform/Rfc2217Codec.h"

#include <algorithm>

namespace vendrix::rfc2217 {

namespace {
char Byte(std::uint8_t b) { return static_cast<char>(b); }
}  // namespace

std::string EscapeData(std::string_view data) {
    std::string out;
    // Sized at once: a reallocation would free a partial copy of the data (card data) unwiped.
    out.reserve(data.size() + static_cast<std::size_t>(std::count(data.begin(), data.end(), static_cast<char>(IAC))));
    // Each IAC byte in the data is written twice, so the receiver reads it as data and not as a
    // command.
    for (char c : data) {
        out += c;
        if (static_cast<std::uint8_t>(c) == IAC) out += c;
    }
    return out;
}

std::string Negotiation(std::uint8_t verb, std::uint8_t option) {
    return std::string{Byte(IAC), Byte(verb), Byte(option)};
}

std::string ComPortCommand(std::uint8_t command, std::string_view value) {
    // Frame: IAC SB, the com-port option, the command byte, the escaped value, then IAC SE;
    // escaping the value keeps an IAC inside it from ending the frame early.
    std::string out{Byte(IAC), Byte(SB), Byte(kOptionComPort), Byte(command)};
    out += EscapeData(value);
    out += Byte(IAC);
    out += Byte(SE);
    return out;
}

std::string ComPortCommand(std::uint8_t command, std::uint8_t value) {
    const char v = Byte(value);
    return ComPortCommand(command, std::string_view(&v, 1));
}

std::string SetBaudRate(std::uint32_t baud, std::uint8_t command) {
    // The baud rate goes as four bytes, most significant first: 9600 is 0x00002580, sent as 00 00
    // 25 80.
    const char value[4] = {Byte(static_cast<std::uint8_t>(baud >> 24)), Byte(static_cast<std::uint8_t>(baud >> 16)),
                           Byte(static_cast<std::uint8_t>(baud >> 8)), Byte(static_cast<std::uint8_t>(baud))};
    return ComPortCommand(command, std::string_view(value, 4));
}

void TelnetDecoder::Feed(const char* bytes, std::size_t length, std::string& data, std::vector<TelnetEvent>& events) {
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t b = static_cast<std::uint8_t>(bytes[i]);
        switch (state_) {
            case State::Data:
                // Any byte but IAC is data; an IAC is held back until the next byte says what it
                // starts.
                if (b == IAC)
                    state_ = State::Iac;
                else
                    data += bytes[i];
                break;
            case State::Iac:
                if (b == IAC) {
                    data += bytes[i];  // an escaped 0xFF
                    state_ = State::Data;
                } else if (b == DO || b == DONT || b == WILL || b == WONT) {
                    verb_ = b;
                    state_ = State::Verb;
                } else if (b == SB) {
                    state_ = State::SbOption;
                } else {
                    // Other command bytes after IAC are dropped and produce neither data nor an
                    // event.
                    state_ = State::Data;  // NOP, GA and the like carry nothing here
                }
                break;
            case State::Verb: {
                // The byte after DO, DONT, WILL or WONT is the option; the pair becomes one
                // negotiation event.
                TelnetEvent e;
                e.kind = TelnetEvent::Kind::Negotiation;
                e.verb = verb_;
                e.option = b;
                events.push_back(std::move(e));
                state_ = State::Data;
                break;
            }
            case State::SbOption:
                // The first byte after IAC SB is the option, and the body starts empty.
                sb_ = TelnetEvent{};
                sb_.kind = TelnetEvent::Kind::Subnegotiation;
                sb_.option = b;
                state_ = State::Sb;
                break;
            case State::Sb:
                if (b == IAC)
                    state_ = State::SbIac;
                else if (sb_.body.size() < kMaxSubnegotiation)
                    sb_.body += bytes[i];
                break;
            case State::SbIac:
                if (b == SE) {
                    // The finished subnegotiation is moved to the caller and sb_ cleared for the
                    // next one.
                    events.push_back(std::move(sb_));
                    sb_ = TelnetEvent{};
                    state_ = State::Data;
                } else {
                    // IAC IAC is an escaped 0xFF; anything else is kept as sent.
                    if (sb_.body.size() < kMaxSubnegotiation) sb_.body += bytes[i];
                    state_ = State::Sb;
                }
                break;
        }
    }
}

}  // namespace vendrix::rfc2217
