#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <variant>

namespace vendrix {

// A typed value as it travels between the record-access layer and SQLite: a fetched column or
// a statement parameter. Empty stands for SQL NULL. A value type; copy freely.
class kvVariant {
public:
    enum class Type { Empty, Integer, Double, String, DateTime };

    kvVariant() = default;
    kvVariant(int value) : value_(static_cast<std::int64_t>(value)) {}
    kvVariant(std::int64_t value) : value_(value) {}
    kvVariant(double value) : value_(value) {}
    kvVariant(std::string value) : value_(std::move(value)) {}
    kvVariant(const char* value) : value_(std::string(value)) {}
    // Calendar time in seconds (local time); bound and shown as "%Y-%m-%d %H:%M:%S".
    static kvVariant DateTime(std::time_t seconds);

    Type GetType() const;
    bool IsEmpty() const { return GetType() == Type::Empty; }

    // Text form: "" for Empty, decimal for numbers ("%.15g" for Double), the local date-time text
    // for DateTime.
    std::string AsText() const;
    // Integer form: 0 for Empty; text is read by its leading decimal number (as SQLite would).
    std::int64_t AsInteger() const;
    double AsDouble() const;
    std::time_t AsTime() const;  // DateTime only; 0 otherwise

    bool operator==(const kvVariant& other) const = default;

private:
    struct Time {
        std::time_t seconds;
        bool operator==(const Time&) const = default;
    };
    std::variant<std::monostate, std::int64_t, double, std::string, Time> value_;
};

}  // namespace vendrix
