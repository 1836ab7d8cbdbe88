#pragma once
#include <array>
#include <string>

namespace vendrix {

// Presence map of a host request message. Eight bytes, each starting as "@" (0x40) and carrying
// six fields in its bits 0x20 down to 0x01, so every byte stays printable.
// Fields 1-2, 9-10, 17-18, ... (bit positions 0 and 1 of each byte), field 32 (its bit is the
// extension flag) and fields above 64 cannot be marked. Marking any field from 35 up sets the extension bit (0x01 of byte 3) and makes the
// text eight characters long instead of four. A value type; not thread-safe.
class FieldBitmap {
public:
    static constexpr int kBytes = 8;

    FieldBitmap();

    // Marks field `number` (counted from 1). Returns false, changing nothing, when the number
    // has no place in the map.
    bool Mark(int number);
    bool IsMarked(int number) const;
    bool Extended() const { return extended_; }

    // Four characters, or all eight when the extension is in use.
    std::string Text() const;

private:
    std::array<unsigned char, kBytes> bytes_;
    bool extended_ = false;
};

}  // namespace vendrix
