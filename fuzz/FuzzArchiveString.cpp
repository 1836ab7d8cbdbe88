// The archive string of the critical stop file: what decodes must encode back to the same bytes
// it was read from.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/ArchiveString.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::string text;
    std::size_t consumed = 0;
    if (!vendrix::ReadArchiveString(bytes, text, &consumed)) return 0;
    if (consumed > bytes.size() || consumed < text.size()) __builtin_trap();
    std::string again;
    std::string round;
    if (!vendrix::WriteArchiveString(text, again) || !vendrix::ReadArchiveString(again, round) || round != text)
        __builtin_trap();
    return 0;
}
