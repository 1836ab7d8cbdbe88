#pragma once
#include <string>

namespace vendrix {

// The product's names as the operator sees them.
inline constexpr const char* kProductText = "Vendrix 5.20";
inline constexpr const char* kVersionText = "CT 5.20";

// The first field of the start-up log line: the product text followed directly by the last
// seven characters of the version text.
inline std::string StartupProductField() {
    const std::string version = kVersionText;
    return std::string(kProductText) + (version.size() > 7 ? version.substr(version.size() - 7) : version);
}

}  // namespace vendrix
