#pragma once
#include <string>
#include <string_view>

namespace vendrix {

// Turns a statement written in the server-database dialect the rest of the system uses into
// SQLite's. Pure; any thread. In order:
//  1. every "{ ts " is removed and, when there was one, every " }" too (timestamp escapes
//     become plain quoted text);
//  2. every "+" becomes "||" (string concatenation; this applies everywhere, literals included,
//     so statements must not use "+" for arithmetic or inside quoted text);
//  3. each " right(x,n)" (any case) becomes " substr(x,-n)": only the length after the first
//     comma is negated; a fragment without a closing ")" is left as it is;
//  4. every "[dbo]." is removed, or failing that every "dbo.";
//  5. unless keepQualifiers: in a statement starting with "update " or "delete ", the qualifier
//     "<table>." is removed everywhere (SQLite refuses "SET BATCH.IsOpen = 0"); the table is the
//     word after the first " from ", else after "update "/"delete ".
std::string TranslateSQL(std::string_view statement, bool keepQualifiers);

}  // namespace vendrix
