/*
 * Pads the SQLite text of a money value to at least two decimals and strips leading plus signs:
 * "12.5" becomes "12.50", and "+7" becomes "7.00".
 */
#include "db/MoneyText.h"

namespace vendrix {

std::string NormalizeMoney(std::string_view value) {
    std::string text(value);
    if (text.empty()) return "0.00";
    const std::size_t point = text.find('.');
    if (point == std::string::npos) {
        text += ".00";
    } else {
        const std::size_t decimals = text.size() - point - 1;
        if (decimals < 2) text.append(2 - decimals, '0');
    }
    const std::size_t first = text.find_first_not_of('+');
    return first == std::string::npos ? std::string() : text.substr(first);
}

}  // namespace vendrix
