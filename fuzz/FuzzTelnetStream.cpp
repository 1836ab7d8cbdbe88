// A network serial port's Telnet stream from the terminal server: data, negotiations and
// Com Port Control subnegotiations, fed in two pieces cut anywhere. Escaped data must decode to
// itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Rfc2217Codec.h"

using namespace vendrix::rfc2217;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    TelnetDecoder decoder;
    std::string out;
    std::vector<TelnetEvent> events;
    decoder.Feed(bytes, cut, out, events);
    decoder.Feed(bytes + cut, size - cut, out, events);
    if (out.size() > size) __builtin_trap();
    for (const TelnetEvent& event : events) {
        if (event.body.size() > TelnetDecoder::kMaxSubnegotiation) __builtin_trap();
    }

    const std::string plain(bytes, size);
    TelnetDecoder round;
    std::string back;
    std::vector<TelnetEvent> none;
    const std::string escaped = EscapeData(plain);
    round.Feed(escaped.data(), escaped.size(), back, none);
    if (back != plain || !none.empty()) __builtin_trap();
    return 0;
}
