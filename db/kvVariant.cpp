/*
 * Reports which alternative a kvVariant holds and converts it on request to text, integer, double
 * or time. GetType maps the variant's index to Type, and each As accessor switches on that Type,
 * so Empty yields "" or zero.
 */
#include "db/kvVariant.h"

#include <cstdio>
#include <cstdlib>

#include "db/kvDate.h"

namespace vendrix {

kvVariant kvVariant::DateTime(std::time_t seconds) {
    kvVariant v;
    v.value_ = Time{seconds};
    return v;
}

kvVariant::Type kvVariant::GetType() const {
    // These indexes follow the order of the alternatives in value_: monostate, int64, double,
    // string, Time. Reordering that list breaks this mapping.
    switch (value_.index()) {
        case 1: return Type::Integer;
        case 2: return Type::Double;
        case 3: return Type::String;
        case 4: return Type::DateTime;
        default: return Type::Empty;
    }
}

std::string kvVariant::AsText() const {
    switch (GetType()) {
        case Type::Integer: return std::to_string(std::get<std::int64_t>(value_));
        case Type::Double: {
            char buf[64];
            // Fifteen significant digits are shown, so 0.1 prints as "0.1" and 1e20 as "1e+20".
            std::snprintf(buf, sizeof buf, "%.15g", std::get<double>(value_));
            return buf;
        }
        case Type::String: return std::get<std::string>(value_);
        case Type::DateTime: return kvDate::Format(std::get<Time>(value_).seconds);
        case Type::Empty: break;
    }
    return {};
}

std::int64_t kvVariant::AsInteger() const {
    switch (GetType()) {
        case Type::Integer: return std::get<std::int64_t>(value_);
        // The conversion truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
        case Type::Double: return static_cast<std::int64_t>(std::get<double>(value_));
        // strtoll skips leading whitespace, takes a sign and stops at the first non-digit. It
        // gives 0 when no number starts the text, and "42abc" gives 42.
        case Type::String: return std::strtoll(std::get<std::string>(value_).c_str(), nullptr, 10);
        case Type::DateTime: return static_cast<std::int64_t>(std::get<Time>(value_).seconds);
        case Type::Empty: break;
    }
    return 0;
}

double kvVariant::AsDouble() const {
    switch (GetType()) {
        case Type::Integer: return static_cast<double>(std::get<std::int64_t>(value_));
        case Type::Double: return std::get<double>(value_);
        // strtod reads the leading number in the same way, so "3.5kg" gives 3.5 and text with no
        // leading number gives 0.0.
        case Type::String: return std::strtod(std::get<std::string>(value_).c_str(), nullptr);
        case Type::DateTime: return static_cast<double>(std::get<Time>(value_).seconds);
        case Type::Empty: break;
    }
    return 0.0;
}

std::time_t kvVariant::AsTime() const {
    return GetType() == Type::DateTime ? std::get<Time>(value_).seconds : 0;
}

}  // namespace vendrix
