// The pure pieces of the session: login message fields, the proof and password checks, and the
// amount arithmetic of the batch totals.
#include <gtest/gtest.h>

#include <string>

#include "client/LoginMessage.h"

namespace vendrix {
namespace {

const std::string FS = "\x1C";
const std::string RS = "\x1E";
const std::string US = "\x1F";
const std::string DC1 = "\x11";
const std::string DC2 = "\x12";

TEST(LoginMessageTest, FieldsAreFoundByTheirMarkers) {
    struct Case {
        const char* name;
        std::string text;
        bool has_answer;
        std::string answer;
        bool alternate;
        bool has_client;
        std::string client;
    };
    const Case cases[] = {
        {"full, key A", "LANE" + FS + RS + "AB12" + US + DC1 + "C0DE" + DC2 + "pw", true, "AB12", false, true, "C0DE"},
        {"selector M picks key C", "X" + FS + "M" + RS + "AB" + US + DC1 + DC2, true, "AB", true, true, ""},
        {"selector other than exactly M", FS + "MM" + RS + "AB" + US, true, "AB", false, false, ""},
        {"no FS before RS", RS + "AB" + US + FS + "M", true, "AB", false, false, ""},
        {"US before RS is no answer", US + "AB" + RS + "CD", false, "", false, false, ""},
        {"RS without US", FS + RS + "ABCD", false, "", false, false, ""},
        {"DC2 before DC1 is no client challenge", RS + US + DC2 + "AA" + DC1, true, "", false, false, ""},
        {"empty text", "", false, "", false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LoginMessage m = ParseLoginMessage(c.text);
        EXPECT_EQ(m.has_answer, c.has_answer);
        EXPECT_EQ(m.answer, c.answer);
        EXPECT_EQ(m.use_alternate_key, c.alternate);
        EXPECT_EQ(m.has_client_challenge, c.has_client);
        EXPECT_EQ(m.client_challenge, c.client);
    }
}

TEST(LoginMessageTest, ChallengeAnswerMustBeTheExactBytes) {
    const std::string expected("\x01\xAB\xFF\x00", 4);
    EXPECT_TRUE(ChallengeAnswerMatches("01ABFF00", expected));
    EXPECT_FALSE(ChallengeAnswerMatches("01ABFF01", expected));
    EXPECT_FALSE(ChallengeAnswerMatches("01abff00", expected));  // lower case reads as 0
    EXPECT_FALSE(ChallengeAnswerMatches("01ABFF0", expected));   // odd length
    EXPECT_FALSE(ChallengeAnswerMatches("01ABFF0000", expected));
    EXPECT_FALSE(ChallengeAnswerMatches("", expected));
    // At most 256 characters, even when the bytes would match.
    const std::string long_expected(129, '\0');
    EXPECT_FALSE(ChallengeAnswerMatches(std::string(258, '0'), long_expected));
    EXPECT_TRUE(ChallengeAnswerMatches(std::string(256, '0'), std::string(128, '\0')));
}

TEST(LoginMessageTest, PasswordIsTheTextJustBeforeTheEtx) {
    const std::string pw = "PASS1234";
    // ETX at position 9: one character before the password, accepted.
    EXPECT_TRUE(LoginPasswordMatches("XPASS1234\x03", 9, pw));
    // ETX at position 8 or earlier fails even when the characters match.
    EXPECT_FALSE(LoginPasswordMatches("PASS1234\x03", 8, pw));
    EXPECT_FALSE(LoginPasswordMatches("\x03", 0, pw));
    EXPECT_FALSE(LoginPasswordMatches("XPASS1235\x03", 9, pw));
    EXPECT_FALSE(LoginPasswordMatches("Xpass1234\x03", 9, pw));  // case-sensitive
    EXPECT_FALSE(LoginPasswordMatches("XPASS1234", 12, pw));     // position past the text
}

TEST(LoginMessageTest, ClientChallengeDecodesUpTo511EvenCharacters) {
    EXPECT_EQ(DecodeClientChallenge("00FF7A"), std::string("\x00\xFF\x7A", 3));
    EXPECT_EQ(DecodeClientChallenge("zz1G"), std::string("\x00\x10", 2));  // non-hex counts as 0
    EXPECT_EQ(DecodeClientChallenge("ABC"), "");
    EXPECT_EQ(DecodeClientChallenge(std::string(510, 'A')).size(), 255u);
    EXPECT_EQ(DecodeClientChallenge(std::string(512, 'A')), "");
}

}  // namespace
}  // namespace vendrix
