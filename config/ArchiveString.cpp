/*
 * Encodes and decodes strings with a length prefix that grows through 0xFF escapes.
 * WriteArchiveString picks the shortest prefix that can hold the length, and ReadArchiveString
 * follows the escapes back to it. Both keep no state and share only the two little-endian byte
 * helpers.
 */
#include "config/ArchiveString.h"

#include <cstdint>

namespace vendrix {

namespace {

// Appends the low `bytes` bytes of `value`, least significant first. For example, 300 with 2 bytes
// gives 0x2C 0x01.
void PutLe(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The caller must keep `pos + bytes` within `data`. ReadArchiveString does this by checking with
// `have` before each call.
std::uint64_t GetLe(const std::string& data, std::size_t pos, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[pos + static_cast<std::size_t>(i)])) << (8 * i);
    }
    return value;
}

}  // namespace

bool WriteArchiveString(const std::string& text, std::string& out) {
    const std::uint64_t length = text.size();
    out.clear();
    if (length < 0xFF) {
        PutLe(out, length, 1);
    } else if (length < 0xFFFE) {
        out += '\xFF';
        PutLe(out, length, 2);
    } else if (length < 0xFFFFFFFFull) {
        out += "\xFF\xFF\xFF";
        PutLe(out, length, 4);
    } else {
        return false;
    }
    out += text;
    return true;
}

bool ReadArchiveString(const std::string& data, std::string& text, std::size_t* consumed) {
    text.clear();
    std::size_t pos = 0;
    auto have = [&](std::size_t n) { return data.size() - pos >= n; };
    if (!have(1)) return false;
    std::uint64_t length = GetLe(data, pos, 1);
    pos += 1;
    if (length == 0xFF) {
        if (!have(2)) return false;
        length = GetLe(data, pos, 2);
        pos += 2;
        if (length == 0xFFFE) return false;  // wide-character marker: never written here
        if (length == 0xFFFF) {
            if (!have(4)) return false;
            length = GetLe(data, pos, 4);
            pos += 4;
            if (length == 0xFFFFFFFFull) return false;  // 64-bit lengths are never written here
        }
    }
    if (data.size() - pos < length) return false;
    text.assign(data, pos, static_cast<std::size_t>(length));
    if (consumed) *consumed = pos + static_cast<std::size_t>(length);
    return true;
}

}  // namespace vendrix
