#pragma once
#include <exception>
#include <string>

namespace vendrix {

// Base of the exceptions the record-access layer throws internally. Thrown by value; never leaves
// the layer: kvCDatabase and kvCRecordset turn every kvException into a kvCDBException.
class kvException : public std::exception {
public:
    explicit kvException(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& Message() const { return message_; }

private:
    std::string message_;
};

}  // namespace vendrix
