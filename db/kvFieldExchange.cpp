/*
 * Each RFX_ function only appends the column name and a pointer to its member to the exchange, in
 * call order. RFX_Text discards its length and type.
 */
#include "db/kvFieldExchange.h"

namespace vendrix {

void RFX_Text(kvFieldExchange* pFX, const char* column, std::string& value, int /*maxLength*/, int /*columnType*/) {
    pFX->Add({column, &value});
}

void RFX_Long(kvFieldExchange* pFX, const char* column, std::int32_t& value) { pFX->Add({column, &value}); }

void RFX_Byte(kvFieldExchange* pFX, const char* column, std::uint8_t& value) { pFX->Add({column, &value}); }

void RFX_Date(kvFieldExchange* pFX, const char* column, std::time_t& value) { pFX->Add({column, &value}); }

}  // namespace vendrix
