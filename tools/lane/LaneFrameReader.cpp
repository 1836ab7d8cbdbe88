/*
 * Next looks for the first ETX in the buffered bytes. Without one it waits for more data, unless
 * the buffer already exceeds max_frame_, which is reported as Malformed. With one, it removes the
 * frame and its ETX from the buffer before checking the prefix, so a malformed frame is dropped
 * and the next call starts just after it.
 */
#include "tools/lane/LaneFrameReader.h"

#include "platform/ControlChars.h"
#include "tools/lane/LaneProtocol.h"

namespace vendrix::lane {

LaneFrameReader::Result LaneFrameReader::Next(Frame& frame, std::string& error) {
    frame = Frame{};
    const std::size_t etx = buffer_.find(ctl::ETX);
    if (etx == std::string::npos) {
        if (buffer_.size() > max_frame_) {
            error = "the server sent " + std::to_string(buffer_.size()) + " bytes without an ETX";
            return Result::Malformed;
        }
        return Result::NeedMore;
    }
    std::string text = buffer_.substr(0, etx);
    buffer_.erase(0, etx + 1);
    // Example: FS, "2", "00", STX, "abc", ETX gives kind '2' and payload "abc".
    if (text.size() < 5 || text[0] != ctl::FS || (text[1] != '0' && text[1] != '2') || text[2] != '0' ||
        text[3] != '0' || text[4] != ctl::STX) {
        error = "the server sent a frame that is not FS, kind, \"00\", STX, payload, ETX";
        return Result::Malformed;
    }
    frame.kind = text[1];
    frame.payload = text.substr(5);
    return Result::Frame;
}

}  // namespace vendrix::lane
