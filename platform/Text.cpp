/*
 * Trims by finding the first and last characters outside each end's set.
 */
#include "platform/Text.h"

namespace vendrix {

std::string Trim(std::string_view text, std::string_view leading, std::string_view trailing) {
    const std::size_t first = text.find_first_not_of(leading);
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(trailing);
    // Trim("ab", "a", "b") gives first 1 and last 0, so the result is empty.
    if (last == std::string_view::npos || last < first) return {};
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace vendrix
