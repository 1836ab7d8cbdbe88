/*
 * Runs TranslateSQL over a table of inputs and requires each output to match exactly. The cases
 * cover the { ts '...' } timestamp escape, RIGHT rewritten as substr with a negated length, +
 * turned into || (inside literals as well), dropped dbo schema prefixes, and Table.Column
 * qualifiers stripped from UPDATE and DELETE when keepQualifiers is false.
 */
#include "db/TranslateSQL.h"

#include <gtest/gtest.h>


namespace vendrix {
namespace {

struct TranslateCase {
    const char* name;
    const char* input;
    // Passed unchanged as TranslateSQL's second argument. With true, qualifiers stay even in
    // UPDATE, as the "qualifiers kept" case shows.
    bool keepQualifiers;
    const char* expected;
};

TEST(TranslateSQLTest, TranslatesTheServerDialect) {
    // In the first case, 'CLEARED...' + RIGHT(BATCH.eAccount,4) becomes 'CLEARED...' ||
    // substr(eAccount,-4): the qualifier goes, + becomes ||, and 4 becomes -4 so that substr
    // counts from the end.
    const TranslateCase cases[] = {
        {"delete holds statement",
         "UPDATE BATCH SET BATCH.IsOpen = 0, BATCH.IsHeld = 0, BATCH.Status = 'D', BATCH.eAccount = 'CLEARED...' + "
         "RIGHT(BATCH.eAccount,4) , BATCH.eExpiration = 'XXXX', BATCH.PostTime = { ts '2024-03-05 14:07:09' }, "
         "BATCH.PostDate = { ts '2024-03-05 00:00:00' } WHERE BATCH.IsHeld = 1",
         false,
         "UPDATE BATCH SET IsOpen = 0, IsHeld = 0, Status = 'D', eAccount = 'CLEARED...' || substr(eAccount,-4) , "
         "eExpiration = 'XXXX', PostTime = '2024-03-05 14:07:09', PostDate = '2024-03-05 00:00:00' WHERE IsHeld = 1"},
        {"lone closing brace stays without a timestamp escape", "SELECT Memo FROM BATCH WHERE Memo = 'a }'", true,
         "SELECT Memo FROM BATCH WHERE Memo = 'a }'"},
        {"digits in the column name are not negated", "SELECT RIGHT(Track2,2) FROM T", true,
         "SELECT substr(Track2,-2) FROM T"},
        {"two right fragments", "SELECT RIGHT(a,4), right(b, 12) FROM T", true,
         "SELECT substr(a,-4), substr(b, -12) FROM T"},
        {"right without closing parenthesis stays", "SELECT RIGHT(a,4 FROM T", true, "SELECT RIGHT(a,4 FROM T"},
        {"right without a comma", "SELECT RIGHT(a) FROM T", true, "SELECT substr(a) FROM T"},
        {"plus becomes concatenation, in literals too", "SELECT 'a+b' + Memo FROM T", true,
         "SELECT 'a||b' || Memo FROM T"},
        {"bracketed schema prefix", "SELECT * FROM [dbo].[BATCH] WHERE dbo.x = 1", true,
         "SELECT * FROM [BATCH] WHERE dbo.x = 1"},
        {"plain schema prefix", "SELECT * FROM dbo.BATCH", true, "SELECT * FROM BATCH"},
        {"qualifiers kept when asked", "UPDATE BATCH SET BATCH.IsOpen = 0", true, "UPDATE BATCH SET BATCH.IsOpen = 0"},
        {"delete takes the table after from", "DELETE from VERSION where version.Name = 'DB_SCRATCH'", false,
         "DELETE from VERSION where Name = 'DB_SCRATCH'"},
        {"select statements keep qualifiers", "SELECT BATCH.Id FROM BATCH", false, "SELECT BATCH.Id FROM BATCH"},
    };
    for (const auto& c : cases) {
        // All twelve cases share one test, so c.name is streamed into the failure message to say
        // which case failed.
        EXPECT_EQ(TranslateSQL(c.input, c.keepQualifiers), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace vendrix
