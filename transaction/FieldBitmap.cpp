#include "transaction/FieldBitmap.h"

namespace vendrix {

namespace {

constexpr unsigned char kEmptyByte = 0x40;
constexpr unsigned char kExtensionBit = 0x01;
constexpr int kBasicBytes = 4;

// Byte index and bit mask of a field, or false when it cannot be marked.
bool Locate(int number, int& byte_index, unsigned char& mask) {
    if (number < 1) return false;
    const int position = number - 1;
    byte_index = position / 8;
    const int bit = position % 8;
    if (byte_index > FieldBitmap::kBytes - 1 || bit < 2) return false;
    // Bit 0x01 of byte 3 is the extension flag, so field 32 has no place of its own.
    if (number == 32) return false;
    mask = static_cast<unsigned char>(0x80u >> bit);
    return true;
}

}  // namespace

FieldBitmap::FieldBitmap() { bytes_.fill(kEmptyByte); }

bool FieldBitmap::Mark(int number) {
    int index = 0;
    unsigned char mask = 0;
    if (!Locate(number, index, mask)) return false;
    if (index >= kBasicBytes) {
        bytes_[kBasicBytes - 1] |= kExtensionBit;
        extended_ = true;
    }
    bytes_[static_cast<std::size_t>(index)] |= mask;
    return true;
}

bool FieldBitmap::IsMarked(int number) const {
    int index = 0;
    unsigned char mask = 0;
    if (!Locate(number, index, mask)) return false;
    return (bytes_[static_cast<std::size_t>(index)] & mask) != 0;
}

std::string FieldBitmap::Text() const {
    const std::size_t length = extended_ ? kBytes : kBasicBytes;
    return std::string(reinterpret_cast<const char*>(bytes_.data()), length);
}

}  // namespace vendrix
