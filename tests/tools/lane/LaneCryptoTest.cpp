// The lane's cryptography against the product's key container: the lane wraps and encrypts,
// the container opens; the container seals, the lane opens; login keys agree.
#include <gtest/gtest.h>

#include "FakeLaneServer.h"
#include "tools/lane/LaneCrypto.h"
#include "tools/lane/LaneProtocol.h"

namespace vendrix::lane {
namespace {

class LaneCryptoTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { context_ = new test::StartedContext(); }
    static void TearDownTestSuite() {
        delete context_;
        context_ = nullptr;
    }
    static CryptoContext& Server() { return context_->Get(); }

    // The public key blob of the greeting, decoded.
    static std::string Blob() {
        const std::string text = Server().PublicKeyText();
        std::string blob;
        EXPECT_TRUE(LaneProtocol::HexDecode(text.substr(1, text.size() - 2), blob));
        return blob;
    }

    LaneCrypto lane_;
    static test::StartedContext* context_;
};

test::StartedContext* LaneCryptoTest::context_ = nullptr;

TEST_F(LaneCryptoTest, RequestsAndRepliesRoundTripForEveryCipher) {
    ASSERT_TRUE(lane_.Ok()) << lane_.Error();
    ServerPublicKey key;
    ASSERT_TRUE(lane_.ParsePublicKeyBlob(Blob(), key));
    EXPECT_EQ(key.Bits(), 2048);
    const std::string items = "TStream=Transaction\x1CTranCode=Sale\x1CPurchase=10.00";
    for (SessionAlgorithm alg : {SessionAlgorithm::Rc4, SessionAlgorithm::TripleDes, SessionAlgorithm::TripleDes112}) {
        SCOPED_TRACE(static_cast<unsigned>(alg));
        std::string session_key;
        std::string blob;
        std::string cipher;
        ASSERT_TRUE(lane_.Random(SessionKeyLength(alg), session_key));
        ASSERT_TRUE(lane_.WrapSessionKey(key, alg, session_key, blob));
        ASSERT_TRUE(lane_.SessionCipher(alg, session_key, true, items, cipher));
        std::string plain;
        ASSERT_TRUE(Server().DecryptWithBlob(blob, LaneProtocol::HexEncode(cipher), plain));
        EXPECT_EQ(plain, items);

        std::string reply_hex;
        ASSERT_TRUE(Server().EncryptWithBlob(blob, "<RStream>reply</RStream>\r\n", reply_hex));
        std::string reply_cipher;
        std::string reply;
        ASSERT_TRUE(LaneProtocol::HexDecode(reply_hex, reply_cipher));
        ASSERT_TRUE(lane_.SessionCipher(alg, session_key, false, reply_cipher, reply));
        EXPECT_EQ(reply, "<RStream>reply</RStream>\r\n");
    }
}

TEST_F(LaneCryptoTest, LoginKeysMatchTheContainers) {
    const std::string challenge = "0123456789abcdef";
    const auto secrets = vendrix::test::TestSecrets();
    for (bool alternate : {false, true}) {
        std::string key;
        std::string mine;
        ASSERT_TRUE(lane_.LoginKey(alternate ? secrets.passphrase_c : secrets.passphrase_a, key));
        ASSERT_TRUE(lane_.Rc4(key, challenge, mine));
        std::string theirs = challenge;
        std::size_t n = theirs.size();
        auto* p = reinterpret_cast<unsigned char*>(theirs.data());
        ASSERT_TRUE(alternate ? Server().EncryptC(p, n, n) : Server().EncryptA(p, n, n));
        EXPECT_EQ(mine, theirs) << (alternate ? "key C" : "key A");
    }
}

TEST_F(LaneCryptoTest, PublicKeyBlobIsCheckedBeforeUse) {
    const std::string good = Blob();
    ServerPublicKey key;
    auto with = [&](std::size_t at, char c) {
        std::string b = good;
        b[at] = c;
        return b;
    };
    const std::vector<std::string> bad = {
        good.substr(0, good.size() - 1),  // modulus one byte short
        good + "X",                       // one byte too many
        with(0, '\x07'),                  // not a PUBLICKEYBLOB
        with(5, '\xA5'),                  // wrong algorithm
        with(8, 'X'),                     // not "RSA1"
        with(12, '\x01'),                 // bit length not a multiple of 8
        good.substr(0, 19),
        std::string(),
    };
    for (const auto& b : bad) EXPECT_FALSE(lane_.ParsePublicKeyBlob(b, key)) << b.size();
    EXPECT_FALSE(key.Valid());
    std::string blob;
    EXPECT_FALSE(lane_.WrapSessionKey(key, SessionAlgorithm::Rc4, std::string(16, 'k'), blob));
}

}  // namespace
}  // namespace vendrix::lane
