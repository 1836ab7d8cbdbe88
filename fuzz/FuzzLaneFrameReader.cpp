// The lane tool's frame reader: the server's byte stream in pieces whose sizes come from the
// input, every frame taken off until more is needed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/lane/LaneFrameReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    vendrix::lane::LaneFrameReader reader(4096);
    // As the lane client does: frames are taken off until more is needed; a malformed one
    // ends the connection. Without an ETX the buffer never holds more than the limit and a piece.
    for (std::size_t at = 1; at < size; at += piece) {
        const std::size_t n = size - at < piece ? size - at : piece;
        reader.Append(reinterpret_cast<const char*>(data) + at, n);
        for (;;) {
            vendrix::lane::Frame frame;
            std::string error;
            const auto result = reader.Next(frame, error);
            if (result == vendrix::lane::LaneFrameReader::Result::NeedMore) break;
            if (result == vendrix::lane::LaneFrameReader::Result::Malformed) {
                if (error.empty()) __builtin_trap();
                return 0;
            }
            if (frame.kind != '0' && frame.kind != '2') __builtin_trap();
        }
        if (reader.Buffered() > 4096 + piece) __builtin_trap();
    }
    return 0;
}
