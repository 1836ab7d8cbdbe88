/*
 * Checks how CRequest::SetRequest reads a lane's envelope: trace text, FS, a mode character, a hex
 * key blob between DC1 and DC2, then STX and the hex payload. The first test needs no key
 * container and covers how the envelope itself is refused, with its return code and echoed trace.
 * SealedRequestTest starts one CryptoContext for the whole suite, wraps a fixed RC4 session key
 * with its public RSA key, and seals item lists as a lane would. Round trips, reply encryption,
 * DUKPT-encrypted card blocks and random garbage then go through SetRequest and the reply
 * builders.
 */
#include "support/TestLane.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/CryptoContext.h"
#include "crypto/Dukpt.h"
#include "crypto/Secrets.h"
#include "log/ServerLog.h"
#include "transaction/CRequest.h"
#include "transaction/RequestItems.h"

namespace vendrix {
namespace {

using test::CreditSale;
using test::ItemMap;
using test::JoinItems;
using test::With;
using test::Without;

// FS ends the trace, DC1 and DC2 enclose the key blob, and STX starts the payload.
const std::string kFS = "\x1C";
const std::string kSTX = "\x02";
const std::string kDC1 = "\x11";
const std::string kDC2 = "\x12";

// For example, Envelope("TR", "0", "00", "00") gives TR, FS, 0, DC1, 00, DC2, STX, 00.
std::string Envelope(const std::string& trace, const std::string& mode, const std::string& keyHex,
                     const std::string& payloadHex) {
    return trace + kFS + mode + kDC1 + keyHex + kDC2 + kSTX + payloadHex;
}

// Envelope handling that needs no key container.
TEST(RequestEnvelope, UnopenedEnvelopes) {
    // Rows with no FS, no STX or nothing usable as a mode give 4010. A readable mode 2 or M with a
    // missing DC marker, a bad key or no key container gives 4011. The modes 0, 1 and E get 4005,
    // 4006 and 4004. The trace is kept only when both FS and STX are present; a card number in it
    // is masked and its CR LF dropped.
    struct {
        const char* what;
        std::string text;
        RequestKind kind;
        std::int32_t code;
        std::string trace;
    } cases[] = {
        {"empty text", "", RequestKind::Rejected, 4010, ""},
        // Without FS or STX it is no envelope: nothing of it is echoed.
        {"no FS", "TRACE only" + kSTX + "ABCD", RequestKind::Rejected, 4010, ""},
        {"FS without STX", "TR" + kFS + "2" + kDC1 + "00" + kDC2, RequestKind::Rejected, 4010, ""},
        {"too short after FS", "TR" + kFS + kSTX, RequestKind::Rejected, 4010, "TR"},
        {"only a mode", "TR" + kFS + "2", RequestKind::Rejected, 4010, ""},
        {"card number and controls in the trace", "4111111111111111\r\nT" + kFS + "2" + kSTX,
         RequestKind::Rejected, 4011, "XXXXXXXXXXXX1111T"},
        {"clear text", Envelope("TR", "0", "00", "00"), RequestKind::Rejected, 4005, "TR"},
        {"old client", Envelope("TR", "1", "00", "00"), RequestKind::Rejected, 4006, "TR"},
        {"weak encryption", Envelope("TR", "E", "00", "00"), RequestKind::Rejected, 4004, "TR"},
        {"unknown mode", Envelope("TR", "Z", "00", "00"), RequestKind::Rejected, 4010, "TR"},
        {"STX as mode", "TR" + kFS + kSTX + "ABCD", RequestKind::Rejected, 4010, "TR"},
        {"no DC2", "TR" + kFS + "2" + kDC1 + "0011" + kSTX + "AB", RequestKind::Rejected, 4011, "TR"},
        {"no DC1", "TR" + kFS + "2" + kDC2 + kSTX + "AB", RequestKind::Rejected, 4011, "TR"},
        {"empty key", Envelope("TR", "2", "", "AB"), RequestKind::Rejected, 4011, "TR"},
        {"odd key", Envelope("TR", "M", "ABC", "AB"), RequestKind::Rejected, 4011, "TR"},
        {"no key container", Envelope("TR", "2", "0102", "AB"), RequestKind::Rejected, 4011, "TR"},
    };
    for (const auto& c : cases) {
        CRequest r;
        // An empty RequestContext has no crypto, so even a well-formed mode-2 envelope stops at
        // 4011 and no items are read, leaving tranCodeId None.
        r.SetRequest(c.text, RequestContext{});
        EXPECT_EQ(r.kind, c.kind) << c.what;
        EXPECT_EQ(r.returnCode, c.code) << c.what;
        EXPECT_EQ(r.traceText, c.trace) << c.what;
        EXPECT_EQ(r.tranCodeId, TranCodeId::None) << c.what;
    }

    // An abort carries no items, and is not turned into a rejection.
    CRequest abort;
    // Mode A needs no key blob: the trace is kept and the payload is not parsed, so tStream stays
    // empty.
    abort.SetRequest(Envelope("LANE7", "A", "", "TStream=Transaction"), RequestContext{});
    EXPECT_EQ(abort.kind, RequestKind::Abort);
    EXPECT_EQ(abort.traceText, "LANE7");
    EXPECT_EQ(abort.tStream, "");
}

// Requests sealed by a lane with a real key container.
class SealedRequestTest : public ::testing::Test {
protected:
    // Runs once for the suite. The CryptoContext writes vendrix.key into a directory named after
    // the process id, and started_ records whether Start succeeded so each test's SetUp fails with
    // an assertion rather than using a context that did not start.
    static void SetUpTestSuite() {
        dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                         ("vendrix-request-" + std::to_string(::getpid())));
        std::filesystem::create_directories(*dir_);
        Secrets s;
        s.passphrase_a = "test pass phrase A";
        s.passphrase_c = "test pass phrase C";
        s.stored_data_passphrase = "test stored-data text";
        s.bdk_hex = "0123456789ABCDEFFEDCBA9876543210";  // the published DUKPT test key
        // The empty lambda is CryptoContext's callback and discards whatever it is given.
        crypto_ = new CryptoContext([](const std::string&) {});
        std::string error;
        started_ = crypto_->Start((*dir_ / "vendrix.key").string(), s, &error);
        log_ = new ServerLog((*dir_ / "logs").string());
    }
    // Objects are deleted in reverse order of creation, and the directory goes last because the
    // logs and key file live in it.
    static void TearDownTestSuite() {
        delete log_;
        delete crypto_;
        std::filesystem::remove_all(*dir_);
        delete dir_;
    }
    // Each test reads the RSA public key from the running context and wraps the 16-byte session
    // key with it; blobHex_ is the hex a lane puts between DC1 and DC2.
    void SetUp() override {
        ASSERT_TRUE(started_);
        ctx_.crypto = crypto_;
        ctx_.log = log_;
        ctx_.merchantId = "M123";
        ctx_.terminalId = "T001";
        ctx_.merchantCategory = "0";
        rsa_ = test::ReadPublicKey(crypto_->PublicKeyText());
        ASSERT_TRUE(rsa_);
        sessionKey_ = std::string("0123456789abcdef", 16);
        blobHex_ = test::Hex(test::WrapRc4Key(rsa_.get(), sessionKey_));
    }

    // Mode 2 with the items RC4-encrypted under sessionKey_ and hex-encoded behind the wrapped-key
    // blob.
    std::string Seal(const std::string& items, const std::string& trace = "TRACE01") const {
        return Envelope(trace, "2", blobHex_, test::Hex(test::Rc4(sessionKey_, items)));
    }

    // Decrypts an encrypted framed reply the way the lane does.
    std::string OpenReply(const std::string& framed) const {
        // An encrypted reply must start with 200 after FS, end in ETX, and be at least 6
        // characters long. The middle is hex of RC4 ciphertext, so it is unhexed and decrypted
        // with the same session key. Any other frame yields a marker that no expected document
        // equals.
        if (framed.size() < 6 || framed.compare(0, 5, "\x1C" "200\x02") != 0 || framed.back() != '\x03') return "<bad frame>";
        return test::Rc4(sessionKey_, test::Unhex(framed.substr(5, framed.size() - 6)));
    }

    // Static raw pointers, created in SetUpTestSuite and deleted in TearDownTestSuite, so they
    // outlive every test in the suite.
    static std::filesystem::path* dir_;
    static CryptoContext* crypto_;
    static ServerLog* log_;
    static bool started_;
    RequestContext ctx_;
    test::RsaPtr rsa_;
    std::string sessionKey_;
    std::string blobHex_;
};

std::filesystem::path* SealedRequestTest::dir_ = nullptr;
CryptoContext* SealedRequestTest::crypto_ = nullptr;
ServerLog* SealedRequestTest::log_ = nullptr;
bool SealedRequestTest::started_ = false;

// A valid sealed sale is read back item for item. returnCode 1003 is what a successful read leaves
// here, and sessionKey keeps the hex blob for encrypting the reply. RenderForLog prints the items
// with an FS after each.
TEST_F(SealedRequestTest, SaleRoundTrip) {
    CRequest r;
    r.SetRequest(Seal(JoinItems(CreditSale())), ctx_);
    ASSERT_EQ(r.kind, RequestKind::Encrypted);
    ASSERT_EQ(r.tranCodeId, TranCodeId::Sale) << r.returnCode;
    EXPECT_EQ(r.returnCode, 1003);
    EXPECT_EQ(r.traceText, "TRACE01");
    EXPECT_EQ(r.sessionKey, blobHex_);
    EXPECT_EQ(r.requestText, JoinItems(CreditSale()));
    EXPECT_EQ(r.RenderForLog(), JoinItems(CreditSale()) + kFS);

    CRequest odd;
    // RenderForLog drops pieces with no equals sign as well as empty pieces, so junk and the
    // doubled FS vanish.
    odd.SetRequest(Seal("A=1" + kFS + "junk" + kFS + kFS + "Track2=4111"), ctx_);
    EXPECT_EQ(odd.RenderForLog(), "A=1" + kFS + "Track2=4111" + kFS);
    // An envelope that was not opened is logged as received.
    CRequest raw;
    raw.SetRequest("no envelope", ctx_);
    EXPECT_EQ(raw.RenderForLog(), "no envelope");

    // The reply goes back encrypted with the same session key.
    r.approved = true;
    r.hostAuthCode = "123456";
    // With a usable session key the request stays Encrypted, and its reply decrypts to exactly
    // BuildReplyDocument's text.
    const std::string framed = r.BuildReply("", ctx_);
    EXPECT_EQ(framed, r.GetReply());
    EXPECT_EQ(OpenReply(framed), r.BuildReplyDocument(ctx_));
    EXPECT_EQ(r.kind, RequestKind::Encrypted);
}

// A three-digit ExpDate fails the item checks with 100205. The error reply is clear-framed, and
// the trace still comes back because the envelope was opened.
TEST_F(SealedRequestTest, InvalidRequestIsRejectedWithItsCode) {
    CRequest r;
    r.SetRequest(Seal(JoinItems(With(CreditSale(), "ExpDate", "125"))), ctx_);
    EXPECT_EQ(r.kind, RequestKind::Rejected);
    EXPECT_EQ(r.returnCode, 100205);
    const std::string reply = r.BuildErrorReply(ctx_);
    EXPECT_EQ(reply.substr(0, 5), std::string("\x1C" "000\x02"));
    EXPECT_NE(reply.find("<TextResponse>Invalid Field - Expiration Date</TextResponse>"), std::string::npos);
    EXPECT_NE(reply.find("<UserTraceData>TRACE01</UserTraceData>"), std::string::npos);

    // A BatchClose admin request is read as Exclusive rather than Encrypted.
    CRequest close;
    close.SetRequest(Seal(JoinItems(test::Admin("BatchClose"))), ctx_);
    EXPECT_EQ(close.kind, RequestKind::Exclusive);
    EXPECT_EQ(close.tranCodeId, TranCodeId::BatchClose);
}

// Each row keeps a usable mode and all markers, so the failure comes from unwrapping the key or
// decoding the payload, and it is reported as 4011.
TEST_F(SealedRequestTest, UndecryptableEnvelopes) {
    const std::string payload = test::Hex(test::Rc4(sessionKey_, JoinItems(CreditSale())));
    struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"key blob of garbage", Envelope("T", "2", "0102030405060708", payload)},
        {"truncated key blob", Envelope("T", "2", blobHex_.substr(0, 40), payload)},
        {"odd payload", Envelope("T", "2", blobHex_, payload.substr(1))},
        {"wrapping algorithm changed", Envelope("T", "2", blobHex_.substr(0, 16) + "0000" + blobHex_.substr(20), payload)},
    };
    for (const auto& c : cases) {
        CRequest r;
        r.SetRequest(c.text, ctx_);
        EXPECT_EQ(r.kind, RequestKind::Rejected) << c.what;
        EXPECT_EQ(r.returnCode, 4011) << c.what;
    }

    // A key that decrypts to something other than an item list: read, and refused by the checks.
    CRequest wrongKey;
    // Unlike the rows above, this blob unwraps, so only the item checks can catch the wrong key;
    // no particular return code is asserted.
    const std::string other = test::Hex(test::WrapRc4Key(rsa_.get(), std::string(16, 'k')));
    wrongKey.SetRequest(Envelope("T", "2", other, payload), ctx_);
    EXPECT_EQ(wrongKey.kind, RequestKind::Rejected);
    EXPECT_EQ(wrongKey.tranCodeId, TranCodeId::None);
}

// The envelope is read with the real key, then sessionKey is replaced by a blob that cannot be
// unwrapped. Encryption therefore fails at reply time, and BuildReply falls back to the clear 4020
// reply carrying the request's trace.
TEST_F(SealedRequestTest, ReplyFallsBackTo4020WhenTheKeyCannotBeUsed) {
    CRequest r;
    r.SetRequest(Seal(JoinItems(CreditSale())), ctx_);
    ASSERT_EQ(r.tranCodeId, TranCodeId::Sale);
    r.sessionKey = "0102";
    const std::string reply = r.BuildReply("", ctx_);
    EXPECT_EQ(r.kind, RequestKind::Rejected);
    EXPECT_EQ(reply,
              std::string("\x1C" "000\x02") +
                  "<?xml version=\"1.0\"?>\r\n<RStream>\r\n\t<CmdResponse>\r\n\t\t<ResponseOrigin>Server</ResponseOrigin>\r\n"
                  "\t\t<KLTXReturnCode>004020</KLTXReturnCode>\r\n\t\t<CmdStatus>Error</CmdStatus>\r\n"
                  "\t\t<TextResponse>Internal Server Error! Could Not Encrypt Response CALL PROVIDER.</TextResponse>\r\n"
                  "\t\t<UserTraceData>TRACE01</UserTraceData>\r\n\t</CmdResponse>\r\n</RStream>\r\n\x03");
}

// Builds an EncryptedBlock the way a reader with the test key would for `clear`.
std::string ReaderBlock(const std::string& ksnHex, std::string clear) {
    Dukpt::Key bdk{};
    const std::string bdkBytes = test::Unhex("0123456789ABCDEFFEDCBA9876543210");
    std::copy(bdkBytes.begin(), bdkBytes.end(), bdk.begin());
    Dukpt::Ksn ksn{};
    const std::string ksnBytes = test::Unhex(ksnHex);
    std::copy(ksnBytes.begin(), ksnBytes.end(), ksn.begin());
    Dukpt::Key ipek{}, tk{}, dk{};
    EXPECT_TRUE(Dukpt::InitialKey(nullptr, bdk, ksn, ipek));
    EXPECT_TRUE(Dukpt::TransactionKey(nullptr, ipek, ksn, tk));
    EXPECT_TRUE(Dukpt::DataKey(nullptr, tk, dk));
    // Pads with zero bytes to a multiple of the 8-byte block; the 60-character track text below
    // becomes (60 + 7) / 8 * 8 = 64 bytes.
    clear.resize((clear.size() + 7) / 8 * 8, '\0');
    return test::Hex(test::TdesCbcEncrypt(dk.data(), clear));
}

// The block holds both tracks. The account and card type come from it, the track's 2512 comes out
// as expiry 1225, and the request is marked swiped.
TEST_F(SealedRequestTest, EncryptedCardBlock) {
    const std::string ksn = "FFFF9876543210E00001";
    ItemMap base = Without(Without(CreditSale(), "AcctNo"), "ExpDate");
    base["EncryptedFormat"] = "UniMagIIKlt";
    base["EncryptedKey"] = ksn;
    base["EncryptedBlock"] = ReaderBlock(ksn, "%B4111111111111111^TEST/CARD^2512?;4111111111111111=2512101?");
    // Clear card items sent alongside the block are discarded.
    base["AcctNo"] = "5500000000000004";
    base["ExpDate"] = "0199";

    CRequest r;
    r.SetRequest(Seal(JoinItems(base)), ctx_);
    ASSERT_EQ(r.tranCodeId, TranCodeId::Sale) << r.returnCode;
    EXPECT_TRUE(r.swiped);
    EXPECT_TRUE(r.accountNumber == "4111111111111111");
    EXPECT_EQ(r.expiry, "1225");
    EXPECT_EQ(r.cardType, "VISA");

    // Each broken variant changes one item of base. Track text without both sentinels yields no
    // Track2, reported as 100204. A KSN of 19 characters or with counter 0 gives 100255, a block
    // of 199 or 202 characters gives 100254, and a debit request whose block holds no track gives
    // 100212.
    struct {
        const char* what;
        ItemMap items;
        std::int32_t code;
    } cases[] = {
        {"no sentinels: no Track2", With(base, "EncryptedBlock", ReaderBlock(ksn, "4111111111111111=2512101")), 100204},
        {"no end sentinel", With(base, "EncryptedBlock", ReaderBlock(ksn, ";4111111111111111=2512101")), 100204},
        {"KSN of 19", With(base, "EncryptedKey", ksn.substr(1)), 100255},
        {"KSN counter 0", With(base, "EncryptedKey", "FFFF9876543210E00000"), 100255},
        {"block of 202", With(base, "EncryptedBlock", std::string(202, '0')), 100254},
        {"block of 199", With(base, "EncryptedBlock", std::string(199, '0')), 100254},
        {"debit without sentinels",
         With(With(With(With(base, "TranType", "Debit"), "PINBlock", "0123456789ABCDEF"), "DervdKey", ksn),
              "EncryptedBlock", ReaderBlock(ksn, "no track here")),
         100212},
    };
    for (const auto& c : cases) {
        CRequest bad;
        bad.SetRequest(Seal(JoinItems(c.items)), ctx_);
        EXPECT_EQ(bad.returnCode, c.code) << c.what;
        EXPECT_EQ(bad.kind, RequestKind::Rejected) << c.what;
    }
}

// Whatever a lane sends, reading it neither crashes nor reads past the text (run under the
// sanitizers to make that visible).
TEST_F(SealedRequestTest, MalformedInputIsHandled) {
    const std::string good = Seal(JoinItems(CreditSale()));
    // A fixed seed makes the random inputs the same on every run, so a failure can be reproduced.
    std::mt19937 rng(12345);
    std::vector<std::string> inputs;
    // Prefixes of a valid envelope, every 7 characters from empty to whole, end the text inside
    // each of its fields.
    for (std::size_t cut = 0; cut <= good.size(); cut += 7) inputs.push_back(good.substr(0, cut));
    inputs.push_back(good + std::string(5000, 'A'));
    inputs.push_back(Envelope("T", "2", std::string(4096, 'F'), "00"));
    inputs.push_back(Envelope("T", "2", blobHex_, std::string(32766, '0')));
    inputs.push_back(std::string("\x1C\x1C\x1C\x11\x11\x12\x12\x02\x02", 9));
    for (int i = 0; i < 200; ++i) {
        std::string s(static_cast<std::size_t>(rng() % 300), '\0');
        for (char& c : s) c = static_cast<char>(rng() % 256);
        // Half of the random strings are wrapped in FS, mode 2, DC1, DC2 and STX, so they reach
        // key and payload handling instead of stopping at the layout checks.
        if (i % 2 == 0) s = "X\x1C" "2\x11" + s.substr(0, s.size() / 2) + "\x12\x02" + s.substr(s.size() / 2);
        inputs.push_back(s);
    }
    // Sealed item lists of random bytes and of odd shapes.
    for (int i = 0; i < 50; ++i) {
        std::string items(static_cast<std::size_t>(rng() % 200), '\0');
        for (char& c : items) c = static_cast<char>(rng() % 256);
        inputs.push_back(Seal(items));
    }
    // Hand-made item lists: empty, a bare equals sign, a lone FS, a stream with nothing else,
    // empty values, and a debit sale with an all-equals Track2 and a negative-zero CashBack.
    for (const char* items : {"", "=", "\x1C", "TStream=Transaction", "TStream=Admin\x1CMerchantID\x1C",
                              "TStream=Transaction\x1CMerchantID=\x1C" "ClientID=\x1CTranType=Credit\x1CInvoiceNo=\x1C"
                              "RefNo=\x1CTranCode=Sale\x1CTrack2=\x1CPurchase=",
                              "TStream=Transaction\x1CMerchantID=1\x1C" "ClientID=1\x1CTranType=Debit\x1CInvoiceNo=1\x1C"
                              "RefNo=1\x1CTranCode=Sale\x1CTrack2==========\x1CPurchase=1.00\x1C" "CashBack=-0.00"}) {
        inputs.push_back(Seal(items));
    }
    for (const std::string& in : inputs) {
        CRequest r;
        r.SetRequest(in, ctx_);
        // A request left without a tran code must be Rejected or an Abort, and a rejected one must
        // still produce a clear-framed error reply. Anything that was read goes through
        // BuildReply, so the reply path also runs on it.
        if (r.tranCodeId == TranCodeId::None) {
            EXPECT_TRUE(r.kind == RequestKind::Rejected || r.kind == RequestKind::Abort);
            if (r.kind == RequestKind::Rejected) {
                const std::string reply = r.BuildErrorReply(ctx_);
                EXPECT_EQ(reply.substr(0, 5), std::string("\x1C" "000\x02"));
            }
        } else {
            r.BuildReply("", ctx_);
        }
    }
}

}  // namespace
}  // namespace vendrix
