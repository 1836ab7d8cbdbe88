// The host's side of a dial exchange, byte by byte: frames, NAKs, bad LRCs and overlong bodies.
// A good frame's body must come back out of BuildDialFrame unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/DialFrame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vendrix::DialFrameReader reader;
    for (std::size_t i = 0; i < size; ++i) {
        const auto result = reader.Feed(static_cast<char>(data[i]));
        if (reader.Body().size() > vendrix::DialFrameReader::kMaxBody + 1) __builtin_trap();
        if (result == vendrix::DialFrameReader::Result::GoodFrame) {
            const std::string body = reader.Body();
            vendrix::DialFrameReader again;
            auto last = vendrix::DialFrameReader::Result::None;
            for (char c : vendrix::BuildDialFrame(body)) last = again.Feed(c);
            if (last != vendrix::DialFrameReader::Result::GoodFrame || again.Body() != body) __builtin_trap();
        }
    }
    return 0;
}
