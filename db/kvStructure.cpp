/*
 * Finds a column's value by a linear, case-insensitive scan in which the first matching name wins.
 */
#include "db/kvStructure.h"

#include "db/kvText.h"

namespace vendrix {

const kvVariant* kvStructure::Find(std::string_view name) const {
    for (const auto& [n, v] : items_) {
        if (kvtext::EqualsNoCase(n, name)) return &v;
    }
    return nullptr;
}

}  // namespace vendrix
