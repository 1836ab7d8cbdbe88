#pragma once
#include <string>
#include <utility>
#include <vector>

#include "transaction/FieldBitmap.h"

namespace vendrix {

// The numbered fields of one host request, kept in ascending field number. A field added with
// a number already present goes after the earlier ones (adding order is kept among equals).
// A value type; not thread-safe.
class HostFieldList {
public:
    struct Field {
        int number = 0;
        std::string value;
    };

    HostFieldList() = default;
    HostFieldList(const HostFieldList&) = default;
    HostFieldList(HostFieldList&&) = default;
    HostFieldList& operator=(const HostFieldList&) = default;
    HostFieldList& operator=(HostFieldList&&) = default;
    ~HostFieldList();  // the values hold card data: wiped

    void Add(int number, std::string value);
    bool Has(int number) const;
    // Value of the first field with this number; empty when absent.
    std::string Value(int number) const;
    const std::vector<Field>& Fields() const { return fields_; }

    // value + FS of every field, in order (built without reallocating, so no partial copy of
    // the card data is freed along the way).
    std::string Text() const;
    // Presence map marking every field number in the list.
    FieldBitmap Bitmap() const;

private:
    std::vector<Field> fields_;
};

}  // namespace vendrix
