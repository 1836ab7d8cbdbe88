#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/kvVariant.h"

namespace vendrix {

// One fetched row: values in result-column order, each under its column name as SQLite reports
// it. Names are looked up ignoring case, as SQL does. A value type.
class kvStructure {
public:
    void Clear() { items_.clear(); }
    void Add(std::string name, kvVariant value) { items_.emplace_back(std::move(name), std::move(value)); }
    std::size_t Size() const { return items_.size(); }
    bool Empty() const { return items_.empty(); }
    const std::string& NameAt(std::size_t i) const { return items_[i].first; }
    const kvVariant& ValueAt(std::size_t i) const { return items_[i].second; }
    // The first column of that name (brackets not stripped here); nullptr when there is none.
    const kvVariant* Find(std::string_view name) const;

private:
    std::vector<std::pair<std::string, kvVariant>> items_;
};

}  // namespace vendrix
