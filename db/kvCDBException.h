#pragma once
#include <exception>
#include <string>

namespace vendrix {

// The one exception that crosses a module boundary in this system: every database failure met
// by kvCDatabase or kvCRecordset reaches the caller as a kvCDBException whose m_strError is
// SQLite's message (or the layer's own text). Thrown by value; callers catch it by const
// reference, log their own message with m_strError inserted and turn it into a return code.
// Error texts never carry bound parameter values (card data travels only as parameters).
class kvCDBException : public std::exception {
public:
    explicit kvCDBException(std::string error) : m_strError(std::move(error)) {}
    const char* what() const noexcept override { return m_strError.c_str(); }

    std::string m_strError;
};

}  // namespace vendrix
