/*
 * Converts between bytes and uppercase hex text. Decoding turns each character pair into one byte,
 * and reads anything outside 0-9 and A-F as 0.
 */
#include "crypto/Hex.h"

namespace vendrix {

namespace {

unsigned char Nibble(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
    return 0;  // lanes rely on anything else reading as 0 (lowercase included)
}

}  // namespace

std::string HexEncode(const unsigned char* data, std::size_t length) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    hex.resize(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        // High nibble first: the byte 0x3A becomes "3A".
        hex[2 * i] = kDigits[data[i] >> 4];
        hex[2 * i + 1] = kDigits[data[i] & 0x0F];
    }
    return hex;
}

std::string HexEncode(const std::string& bytes) {
    return HexEncode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

bool HexDecode(const std::string& hex, std::string& bytes) {
    bytes.clear();
    if (hex.size() % 2 != 0) return false;
    bytes.resize(hex.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Each pair gives one byte: "4G" decodes to 0x40 and "ab" to 0x00, since G and lowercase
        // letters read as 0.
        bytes[i] = static_cast<char>((Nibble(hex[2 * i]) << 4) | Nibble(hex[2 * i + 1]));
    }
    return true;
}

}  // namespace vendrix
