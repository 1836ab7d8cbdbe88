/*
 * Builds and checks dial-link frames. BuildDialFrame wraps a message as STX, body, ETX and LRC.
 * DialFrameReader::Feed runs a three-state machine over received bytes: it collects the body
 * between STX and ETX, then compares the byte after ETX with DialLrc of that body.
 */
#include "host/DialFrame.h"

#include "platform/ControlChars.h"

namespace vendrix {

std::uint8_t DialLrc(std::string_view body) {
    // Starting from ETX folds the trailing ETX into the XOR, so callers pass only the body.
    std::uint8_t lrc = static_cast<std::uint8_t>(ctl::ETX);
    for (char c : body) lrc ^= static_cast<std::uint8_t>(c);
    return lrc;
}

std::string BuildDialFrame(std::string_view message) {
    std::string frame;
    frame.reserve(message.size() + 3);
    frame += ctl::STX;
    frame += message;
    frame += ctl::ETX;
    frame += static_cast<char>(DialLrc(message));
    return frame;
}

DialFrameReader::Result DialFrameReader::Feed(char byte) {
    switch (state_) {
        case State::Outside:
            if (byte == ctl::STX) {
                body_.clear();
                state_ = State::Inside;
            } else if (byte == ctl::NAK) {
                return Result::Nak;
            }
            return Result::None;
        case State::Inside:
            if (byte == ctl::ETX) {
                state_ = State::Lrc;
            } else if (body_.size() >= kMaxBody) {
                body_.clear();
                state_ = State::Outside;
                return Result::BadFrame;
            } else {
                body_ += byte;
            }
            return Result::None;
        case State::Lrc:
            state_ = State::Outside;
            // On a good frame body_ is kept for Body(); on a bad one it is cleared.
            if (static_cast<std::uint8_t>(byte) == DialLrc(body_)) return Result::GoodFrame;
            body_.clear();
            return Result::BadFrame;
    }
    return Result::None;
}

}  // namespace vendrix
