// Greeting and login of a lane against a real listener on loopback, with the real key container.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "client/ClientSessionTestSupport.h"

namespace vendrix {
namespace {

using sessiontest::DC1;
using sessiontest::DC2;
using sessiontest::Element;
using sessiontest::ETX;
using sessiontest::FS;
using sessiontest::Hex;
using sessiontest::Lane;
using sessiontest::Md5;
using sessiontest::RandomBytes;
using sessiontest::Rc4;
using sessiontest::Rig;
using sessiontest::RS;
using sessiontest::SharedCrypto;
using sessiontest::TestSecrets;
using sessiontest::US;

// Both passphrases come from the shared test secrets. GoodC sends the selector "M" with kKeyC, and
// every other builder uses kKeyA with an empty selector.
const std::string kKeyA = TestSecrets().passphrase_a;
const std::string kKeyC = TestSecrets().passphrase_c;

// Two lanes on one rig each read a greeting. Only the first greeting is parsed, but both
// challenges are compared, so each connection must draw a challenge of its own.
TEST(ClientSessionLoginTest, GreetingCarriesPublicKeyAndAFreshChallenge) {
    Rig rig;
    ASSERT_TRUE(rig.Start());
    Lane first;
    Lane second;
    ASSERT_TRUE(first.Connect(rig.Port()));
    ASSERT_TRUE(second.Connect(rig.Port()));

    std::string doc;
    ASSERT_TRUE(first.ReadGreeting(&doc));
    ASSERT_TRUE(second.ReadGreeting());
    // The greeting is a success document from the server with an empty trace, because the lane has
    // sent nothing to echo yet.
    EXPECT_EQ(Element(doc, "ResponseOrigin"), "Server");
    EXPECT_EQ(Element(doc, "KLTXReturnCode"), "000000");
    EXPECT_EQ(Element(doc, "CmdStatus"), "Success");
    EXPECT_EQ(Element(doc, "UserTraceData"), "");
    // The text response carries the prompt, the public key text, then RS, the lane's challenge in
    // hex and a closing US.
    EXPECT_EQ(Element(doc, "TextResponse"), "CONNECTED to KLT_IP! -- Password ?" + SharedCrypto().PublicKeyText() + RS +
                                                Hex(first.Challenge()) + US);
    EXPECT_NE(first.Challenge(), second.Challenge());

    // The listener logs each accepted connection with its loopback peer address.
    const std::string log = rig.LogText();
    EXPECT_NE(log.find("Socket Connect from 127.0.0.1:"), std::string::npos);
}

// One row of the login table. An empty password setting leaves the rig without a password. The
// builder gets the connected lane (for its challenge) and the hex of a fresh client challenge. An
// empty text skips the text check.
struct LoginCase {
    const char* name;
    std::string password_setting;  // empty: passwords not in use
    // Builds the login from the lane's challenge.
    std::string (*message)(const Lane& lane, const std::string& client_challenge_hex);
    std::string code;
    std::string text;  // checked when not empty
};

// The builders that call Lane::LoginText pass it a key selector, the answer to the server's
// challenge computed with a passphrase, the client challenge hex and a trailing password, in that
// order.
std::string GoodA(const Lane& lane, const std::string& cc) { return Lane::LoginText("", lane.Answer(kKeyA), cc, ""); }
std::string GoodC(const Lane& lane, const std::string& cc) { return Lane::LoginText("M", lane.Answer(kKeyC), cc, ""); }
std::string GoodWithPassword(const Lane& lane, const std::string& cc) {
    return Lane::LoginText("", lane.Answer(kKeyA), cc, "PASS1234");
}
std::string WrongPassword(const Lane& lane, const std::string& cc) {
    return Lane::LoginText("", lane.Answer(kKeyA), cc, "PASS1235");
}
// The password alone before the ETX (position 8), everything else after it in the same send.
std::string EtxTooEarly(const Lane& lane, const std::string& cc) {
    // "PASS1234" is 8 characters, so the ETX lands at index 8. The table expects 002009 here even
    // though the password characters are right.
    std::string text = "PASS1234";
    text += ETX;
    text += Lane::LoginText("", lane.Answer(kKeyA), cc, "");
    return text;
}
// One character more before the password: ETX at position 9 is enough.
std::string EtxJustLateEnough(const Lane& lane, const std::string& cc) {
    // The extra "X" moves the ETX to index 9, one past the password length, and the table expects
    // 002000.
    std::string text = "XPASS1234";
    text += ETX;
    text += Lane::LoginText("", lane.Answer(kKeyA), cc, "");
    return text;
}
std::string AnswerWithWrongKey(const Lane& lane, const std::string& cc) {
    return Lane::LoginText("", lane.Answer(kKeyC), cc, "");
}
std::string NoAnswer(const Lane&, const std::string& cc) {
    // Has a client challenge between DC1 and DC2 but no RS/US answer field. The proof check fails
    // with 002010 whatever the password setting.
    std::string text = "LANE";
    text += FS;
    text += DC1 + cc + DC2;
    text += ETX;
    return text;
}
std::string NoClientChallenge(const Lane& lane, const std::string&) {
    // The trailing false is the only difference from the good builders. With a password set and a
    // correct answer, the table expects 002020.
    return Lane::LoginText("", lane.Answer(kKeyA), "", "PASS1234", false);
}
std::string NoClientChallengeWrongAnswer(const Lane& lane, const std::string&) {
    // With the wrong key and no client challenge the result is 002010, not 002020, so a bad answer
    // outranks the missing client challenge.
    return Lane::LoginText("", lane.Answer(kKeyC), "", "", false);
}

// Each case gets its own rig and lane, so a password setting or a connection the server closed
// cannot carry over to the next case.
TEST(ClientSessionLoginTest, LoginOutcomes) {
    const LoginCase cases[] = {
        {"key A", "", GoodA, "002000", ""},
        {"key C", "", GoodC, "002000", ""},
        {"password right", "PASS1234", GoodWithPassword, "002000", ""},
        {"password wrong", "PASS1234", WrongPassword, "002009", "Password Failed!(Client/Server) -- Disconnecting."},
        {"password missing", "PASS1234", GoodA, "002009", ""},
        {"ETX at the password length", "PASS1234", EtxTooEarly, "002009", ""},
        {"ETX one past the password length", "PASS1234", EtxJustLateEnough, "002000", ""},
        {"answer with the other key", "", AnswerWithWrongKey, "002010",
         "Password Failed!(Challenge/Response) -- Disconnecting."},
        {"no answer", "", NoAnswer, "002010", ""},
        {"no client challenge", "PASS1234", NoClientChallenge, "002020",
         "Requires VUZUvuduzO Upgrade to 3.xx or Above. - Failed! -- Disconnecting."},
        {"no client challenge, wrong answer", "", NoClientChallengeWrongAnswer, "002010", ""},
    };
    for (const LoginCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        if (!c.password_setting.empty()) rig.UsePassword(c.password_setting);
        ASSERT_TRUE(rig.Start());
        Lane lane;
        ASSERT_TRUE(lane.Connect(rig.Port()));
        ASSERT_TRUE(lane.ReadGreeting());
        // 16 raw random bytes go out as hex. On success the server's proof is checked against RC4
        // of these raw bytes under the MD5 of the passphrase.
        const std::string client_challenge = RandomBytes(16);
        ASSERT_TRUE(lane.Send(c.message(lane, Hex(client_challenge))));
        char mode = '?';
        // Every login reply is expected in mode '0', success or failure, with an empty trace.
        const std::string doc = lane.ReadDocument({}, &mode);
        EXPECT_EQ(mode, '0');
        EXPECT_EQ(Element(doc, "KLTXReturnCode"), c.code);
        EXPECT_EQ(Element(doc, "UserTraceData"), "");
        if (!c.text.empty()) {
            EXPECT_EQ(Element(doc, "TextResponse"), c.text);
        }
        if (c.code == "002000") {
            EXPECT_EQ(Element(doc, "CmdStatus"), "Success");
            // The server proves the same key by encrypting the lane's own challenge.
            const std::string key = std::string(c.name) == "key C" ? kKeyC : kKeyA;
            EXPECT_EQ(Element(doc, "TextResponse"), "Login Verified." + std::string(1, RS) +
                                                        Hex(Rc4(Md5(key), client_challenge)) + US);
            // A good login keeps the connection open; 150 ms without a close is taken as proof of
            // that.
            EXPECT_FALSE(lane.ClosedByServer(150));
        } else {
            EXPECT_EQ(Element(doc, "CmdStatus"), "Error");
            EXPECT_TRUE(lane.ClosedByServer());
        }
    }
}

// A login split into 10-byte sends 15 ms apart must be gathered up to its ETX and then judged as
// one message.
TEST(ClientSessionLoginTest, LoginArrivingInPiecesIsCollectedUntilItsEtx) {
    Rig rig;
    ASSERT_TRUE(rig.Start());
    Lane lane;
    ASSERT_TRUE(lane.Connect(rig.Port()));
    ASSERT_TRUE(lane.ReadGreeting());
    const std::string login = Lane::LoginText("", lane.Answer(kKeyA), Hex(RandomBytes(8)), "");
    // For example, a 45-character login goes out as four 10-character pieces and one of 5.
    for (std::size_t at = 0; at < login.size(); at += 10) {
        ASSERT_TRUE(lane.Send(login.substr(at, 10)));
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    EXPECT_EQ(Element(lane.ReadDocument(), "KLTXReturnCode"), "002000");
}

TEST(ClientSessionLoginTest, IncompleteLoginFailsAtTheDeadlineAndIsLoggedAsWarning) {
    Rig rig;
    ASSERT_TRUE(rig.Start());
    Lane lane;
    ASSERT_TRUE(lane.Connect(rig.Port()));
    ASSERT_TRUE(lane.ReadGreeting());
    // The text has no ETX, so the login can only end at the deadline.
    ASSERT_TRUE(lane.Send("LANE" + std::string(1, FS) + RS));  // no ETX
    EXPECT_EQ(lane.ReadFrame(200), "");                          // nothing before the deadline
    // The deadline runs on the rig's tick source, not wall time. Advancing one tick past
    // login_deadline_ms is what triggers the failure.
    rig.ticks.Advance(rig.timings.login_deadline_ms + 1);

    const std::string doc = lane.ReadDocument();
    EXPECT_EQ(Element(doc, "KLTXReturnCode"), "002002");
    EXPECT_EQ(Element(doc, "CmdStatus"), "Error");  // the lane sees the real status
    EXPECT_EQ(Element(doc, "TextResponse"), "Login Failed! -- Disconnecting.");
    EXPECT_TRUE(lane.ClosedByServer());

    const std::string log = rig.LogText();
    // The lane is told Error, but the log records this timeout as Warning and nowhere as Error.
    EXPECT_NE(log.find("<CmdStatus>Warning</CmdStatus>"), std::string::npos);
    EXPECT_EQ(log.find("<CmdStatus>Error</CmdStatus>"), std::string::npos);
}

TEST(ClientSessionLoginTest, LoginWithoutEtxIsJudgedOnceItReachesTheMessageLimit) {
    Rig rig;
    ASSERT_TRUE(rig.Start());
    Lane lane;
    ASSERT_TRUE(lane.Connect(rig.Port()));
    ASSERT_TRUE(lane.ReadGreeting());
    // No ETX ever comes; the server stops collecting at the limit instead of buffering on.
    ASSERT_TRUE(lane.Send(std::string(32767, 'A')));
    EXPECT_EQ(Element(lane.ReadDocument(), "KLTXReturnCode"), "002010");
    EXPECT_TRUE(lane.ClosedByServer());
}

TEST(ClientSessionLoginTest, CriticalStopRefusesAGoodLogin) {
    Rig rig;
    // The critical stop is requested before Start, so a login with a correct proof is refused with
    // 002022.
    rig.Critical().Request("test reason\r\ndatabase failed");
    ASSERT_TRUE(rig.Start());
    Lane lane;
    ASSERT_TRUE(lane.Connect(rig.Port()));
    ASSERT_TRUE(lane.ReadGreeting());
    ASSERT_TRUE(lane.Send(Lane::LoginText("", lane.Answer(kKeyA), Hex(RandomBytes(16)), "")));
    const std::string doc = lane.ReadDocument();
    EXPECT_EQ(Element(doc, "KLTXReturnCode"), "002022");
    EXPECT_EQ(Element(doc, "TextResponse"), "Critical Stop Condition Detected -- Failed.");
    EXPECT_TRUE(lane.ClosedByServer());
}

TEST(ClientSessionLoginTest, OverTheLimitAGoodLoginIsRefused) {
    Rig rig;
    // Start(1) allows one logged-in lane. The second lane's correct proof gets 002006, while the
    // third lane's wrong key gets 002010, so the proof is judged before the limit.
    ASSERT_TRUE(rig.Start(1));
    Lane first;
    ASSERT_TRUE(first.Connect(rig.Port()));
    ASSERT_TRUE(first.LogIn());

    Lane second;
    ASSERT_TRUE(second.Connect(rig.Port()));
    ASSERT_TRUE(second.ReadGreeting());
    ASSERT_TRUE(second.Send(Lane::LoginText("", second.Answer(kKeyA), Hex(RandomBytes(16)), "")));
    const std::string refused = second.ReadDocument();
    EXPECT_EQ(Element(refused, "KLTXReturnCode"), "002006");
    EXPECT_EQ(Element(refused, "TextResponse"), "REFUSED - Max Connections (Failed)");
    EXPECT_TRUE(second.ClosedByServer());

    // A refused session with a bad proof gets the ordinary login failure.
    Lane third;
    ASSERT_TRUE(third.Connect(rig.Port()));
    ASSERT_TRUE(third.ReadGreeting());
    ASSERT_TRUE(third.Send(Lane::LoginText("", third.Answer(kKeyC), Hex(RandomBytes(16)), "")));
    EXPECT_EQ(Element(third.ReadDocument(), "KLTXReturnCode"), "002010");

    // The first lane is still served.
    EXPECT_FALSE(first.ClosedByServer(100));
}

TEST(ClientSessionLoginTest, GoingOffLineTellsNewAndLoggedInLanes) {
    Rig rig;
    ASSERT_TRUE(rig.Start());
    Lane lane;
    ASSERT_TRUE(lane.Connect(rig.Port()));
    ASSERT_TRUE(lane.LogIn());

    // The lane receives 002003 first and 002004 second, in that order, and then the connection
    // closes.
    rig.StopServer();  // sets the going-off-line flag and waits for the session
    EXPECT_EQ(Element(lane.ReadDocument(), "KLTXReturnCode"), "002003");
    const std::string last = lane.ReadDocument();
    EXPECT_EQ(Element(last, "KLTXReturnCode"), "002004");
    EXPECT_EQ(Element(last, "TextResponse"), "****Disconnecting****");
    EXPECT_TRUE(lane.ClosedByServer());
}

TEST(ClientSessionLoginTest, NewConnectionWhileGoingOffLineIsToldAtOnce) {
    Rig rig;
    ASSERT_TRUE(rig.Start());
    // Set before the lane connects, so 002003 arrives in place of the greeting; the test reads it
    // without ReadGreeting.
    rig.Server().SetGoingOffLine();
    Lane lane;
    ASSERT_TRUE(lane.Connect(rig.Port()));
    const std::string doc = lane.ReadDocument();
    EXPECT_EQ(Element(doc, "KLTXReturnCode"), "002003");
    EXPECT_EQ(Element(doc, "TextResponse"), "System going off line - please try again later...");
    EXPECT_TRUE(lane.ClosedByServer());
}

}  // namespace
}  // namespace vendrix
