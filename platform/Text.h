#pragma once
#include <string>
#include <string_view>

namespace vendrix {

// White space as the C locale's isspace sees it.
inline constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// `text` without its leading characters found in `leading` and its trailing ones found in
// `trailing`. Pure; any thread.
std::string Trim(std::string_view text, std::string_view leading, std::string_view trailing);

// The same set taken off both ends (white space unless told otherwise).
inline std::string Trim(std::string_view text, std::string_view blanks = kWhiteSpace) {
    return Trim(text, blanks, blanks);
}

}  // namespace vendrix
