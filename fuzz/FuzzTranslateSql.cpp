// The SQL dialect translation, with and without qualifier removal.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "db/TranslateSQL.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    vendrix::TranslateSQL(text, false);
    vendrix::TranslateSQL(text, true);
    return 0;
}
