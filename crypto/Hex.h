#pragma once
#include <cstddef>
#include <string>

namespace vendrix {

// Hex helpers shared by the protocol code: uppercase out; on input only 0-9 and A-F count,
// any other character is 0. HexDecode refuses an odd length. Pure; any thread.
std::string HexEncode(const std::string& bytes);
std::string HexEncode(const unsigned char* data, std::size_t length);
bool HexDecode(const std::string& hex, std::string& bytes);

}  // namespace vendrix
