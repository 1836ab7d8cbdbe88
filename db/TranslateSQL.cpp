/*
 * Rewrites a statement by plain text substitution in a fixed order. Nothing parses the SQL, so
 * each step matches its pattern wherever it appears. TranslateRight and DropTableQualifier carry
 * out the two steps that need more than a single replace.
 */
#include "db/TranslateSQL.h"

#include <cctype>

#include "db/kvText.h"

namespace vendrix {

namespace {

void TranslateRight(std::string& sql) {
    // The count is taken once. Each pass finds the first " right(" still left, because the ones
    // before it now read " substr(". For example, " RIGHT(code, 4)" becomes " substr(code, -4)".
    const std::size_t count = kvtext::CountNoCase(sql, " right(");
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t start = kvtext::FindNoCase(sql, " right(");
        if (start == std::string::npos) return;
        const std::size_t close = sql.find(')', start);
        if (close == std::string::npos) return;  // every later fragment lacks one too
        const std::string fragment = sql.substr(start, close - start + 1);
        std::string changed = fragment;
        kvtext::ReplaceAllNoCase(changed, "right(", "substr(");
        // Negate the length argument only; digits inside the column name stay as they are.
        const std::size_t comma = changed.find(',');
        if (comma != std::string::npos) {
            std::size_t digit = comma + 1;
            while (digit < changed.size() && changed[digit] == ' ') ++digit;
            if (digit < changed.size() && std::isdigit(static_cast<unsigned char>(changed[digit]))) {
                changed.insert(digit, "-");
            }
        }
        sql.replace(start, fragment.size(), changed);
    }
}

void DropTableQualifier(std::string& sql) {
    const bool isUpdate = kvtext::StartsWithNoCase(sql, "update ");
    const bool isDelete = kvtext::StartsWithNoCase(sql, "delete ");
    if (!isUpdate && !isDelete) return;
    std::size_t start = kvtext::FindNoCase(sql, " from ");
    // "update BATCH set BATCH.IsOpen = 0" has no " from ", so the table is the word starting at 7,
    // BATCH, and the statement becomes "update BATCH set IsOpen = 0".
    start = start != std::string::npos ? start + 6 : 7;  // "update " and "delete " are both 7 long
    const std::size_t end = sql.find(' ', start);
    const std::string table = sql.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!table.empty()) kvtext::ReplaceAllNoCase(sql, table + ".", "");
}

}  // namespace

std::string TranslateSQL(std::string_view statement, bool keepQualifiers) {
    std::string sql(statement);
    if (kvtext::ReplaceAll(sql, "{ ts ", "") > 0) kvtext::ReplaceAll(sql, " }", "");
    kvtext::ReplaceAll(sql, "+", "||");
    TranslateRight(sql);
    if (kvtext::ReplaceAll(sql, "[dbo].", "") == 0) kvtext::ReplaceAll(sql, "dbo.", "");
    if (!keepQualifiers) DropTableQualifier(sql);
    return sql;
}

}  // namespace vendrix
