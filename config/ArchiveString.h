#pragma once
#include <cstddef>
#include <string>

namespace vendrix {

// The archive string format of the critical stop file: a length prefix, then the bytes with no
// terminator. The prefix is one byte for a length below 255; otherwise 0xFF and a 16-bit
// little-endian length; for 65534 or more, 0xFF, 0xFFFF and a 32-bit little-endian length.
// Pure functions; any thread.

// Encodes `text`. False when it is too long for the format (4 GiB or more).
bool WriteArchiveString(const std::string& text, std::string& out);

// Decodes one string from the front of `data` into `text`; `consumed` gets the bytes used.
// False (and `text` empty) when the prefix is incomplete, unknown, or promises more bytes than
// `data` holds.
bool ReadArchiveString(const std::string& data, std::string& text, std::size_t* consumed = nullptr);

}  // namespace vendrix
