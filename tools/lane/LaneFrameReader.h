#pragma once
#include <cstddef>
#include <string>

namespace vendrix::lane {

// One server-to-lane frame: FS, kind ("0" clear, "2" encrypted), "00", STX, payload, ETX.
struct Frame {
    char kind = 0;
    std::string payload;
};

// Cuts the byte stream from the server into frames. Bytes may arrive in any pieces; a frame is
// complete at its ETX. Not thread-safe: one reader per connection, used by one thread.
class LaneFrameReader {
public:
    enum class Result { Frame, NeedMore, Malformed };

    explicit LaneFrameReader(std::size_t max_frame = 1024 * 1024) : max_frame_(max_frame) {}

    void Append(const char* data, std::size_t length) { buffer_.append(data, length); }

    // Takes the next complete frame off the buffer. Malformed: the bytes before the next ETX do
    // not form a frame, or no ETX came within `max_frame` bytes; `error` says which.
    Result Next(Frame& frame, std::string& error);

    std::size_t Buffered() const { return buffer_.size(); }

private:
    std::string buffer_;
    std::size_t max_frame_;
};

}  // namespace vendrix::lane
