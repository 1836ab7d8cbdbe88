/*
 * Tests Trim, which removes characters of the leading set from the front and characters of the
 * trailing set from the back, leaving everything between them.
 */
#include "platform/Text.h"

#include <gtest/gtest.h>

#include <string>

namespace vendrix {
namespace {

TEST(TextTest, TrimTakesOnlyTheGivenBlanksOffEachEnd) {
    struct Case {
        const char* name;
        std::string text;
        std::string leading;
        std::string trailing;
        std::string want;
    };
    const std::string ws(kWhiteSpace);
    const Case cases[] = {
        {"white space both ends", " \t\r\n\f\vkey = v\v\f\n\r\t ", ws, ws, "key = v"},
        {"inner blanks kept", "  a  b  ", " ", " ", "a  b"},
        {"empty", "", ws, ws, ""},
        {"only blanks", " \t \r\n", ws, ws, ""},
        {"CR not in the set stays", "\r value \r", " \t", " \t", "\r value \r"},
        {"ends trimmed by their own set", "\r\t value\t\r", " \t", " \t\r", "\r\t value"},
        {"a lone leading-only blank", "\r", " \t", " \t\r", ""},
        {"nothing to take", "abc", ws, ws, "abc"},
        {"NUL is not a blank", std::string("\0 x \0", 5), ws, ws, std::string("\0 x \0", 5)},
    };
    for (const Case& c : cases) {
        // In the case "ends trimmed by their own set", the leading set lacks CR, so the front
        // "\r\t" stays. In "a lone leading-only blank", the single "\r" is taken by the trailing
        // set alone.
        EXPECT_EQ(Trim(c.text, c.leading, c.trailing), c.want) << c.name;
        // The one-set overload is checked only where both sets are equal, since it applies one set
        // to both ends.
        if (c.leading == c.trailing) {
            EXPECT_EQ(Trim(c.text, c.leading), c.want) << c.name;
        }
    }
    // With no sets given, kWhiteSpace is used on both ends.
    EXPECT_EQ(Trim(" \tx\n"), "x") << "white space by default";
}

}  // namespace
}  // namespace vendrix
