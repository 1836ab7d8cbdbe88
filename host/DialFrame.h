#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace vendrix {

// The dial link's frames: STX + message + ETX + LRC, where the LRC is the exclusive-or of every
// byte after STX up to and including ETX. Pure functions.
std::uint8_t DialLrc(std::string_view body);  // XOR of body bytes and ETX
std::string BuildDialFrame(std::string_view message);

// Reads the host's side of a framed exchange one byte at a time. Outside a frame STX starts a
// body, NAK asks for a resend, and ACK or any other byte is ignored; inside, ETX ends the body
// and the next byte is the LRC. A body longer than kMaxBody is cut off as a bad frame: outside
// bytes never grow it without bound.
class DialFrameReader {
public:
    static constexpr std::size_t kMaxBody = 4096;

    enum class Result {
        None,      // nothing to act on yet
        Nak,       // the host asks for the frame again
        GoodFrame, // Body() holds the answer
        BadFrame,  // wrong LRC (or an overlong body): answer NAK
    };

    Result Feed(char byte);
    const std::string& Body() const { return body_; }
    void Reset() { *this = DialFrameReader(); }

private:
    enum class State { Outside, Inside, Lrc };
    State state_ = State::Outside;
    std::string body_;
};

}  // namespace vendrix
