#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <variant>
#include <vector>

namespace vendrix {

// Values that mean "no value" in a bound member: AddNew sets them, Update leaves such members
// out of an INSERT (the column takes its schema default) and writes NULL for them in an UPDATE.
inline constexpr std::int32_t kvNullLong = 0x4A4D4120;
inline constexpr std::uint8_t kvNullByte = 255;
inline constexpr std::time_t kvNullDate = 0;
// Text: the empty string.

enum class kvFieldKind { Text, Long, Byte, Date };

// One bound member: the column as the table class declares it ("[Account]") and where its value
// lives. Member pointers belong to the recordset object that declared them.
struct kvBoundField {
    std::string column;
    std::variant<std::string*, std::int32_t*, std::uint8_t*, std::time_t*> member;

    kvFieldKind Kind() const { return static_cast<kvFieldKind>(member.index()); }
};

// Collects the bindings a table class declares in DoFieldExchange.
class kvFieldExchange {
public:
    void Add(kvBoundField field) { fields_.push_back(std::move(field)); }
    const std::vector<kvBoundField>& Fields() const { return fields_; }

private:
    std::vector<kvBoundField> fields_;
};

// The four bindings, called once per column from DoFieldExchange in the table's column order.
// Money columns are bound with RFX_Text. Maximum length and column type are accepted for the
// table classes' sake; SQLite ignores them.
void RFX_Text(kvFieldExchange* pFX, const char* column, std::string& value, int maxLength = 255, int columnType = 12);
void RFX_Long(kvFieldExchange* pFX, const char* column, std::int32_t& value);
void RFX_Byte(kvFieldExchange* pFX, const char* column, std::uint8_t& value);
void RFX_Date(kvFieldExchange* pFX, const char* column, std::time_t& value);  // local time, seconds

}  // namespace vendrix
