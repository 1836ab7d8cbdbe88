// DUKPT on the receiving side against the published ANSI X9.24-1 vectors, with the data variant
// and the block decryption checked by a plain DES implementation written here.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "support/CryptoTestSupport.h"
#include "crypto/Dukpt.h"

namespace vendrix {
namespace {

using test::FromHex;
using test::ToHex;

// Copies the decoded hex into a fixed-size Dukpt::Key; the hex must decode to at least k.size()
// bytes, because memcpy reads that many regardless.
Dukpt::Key KeyFromHex(const std::string& hex) {
    Dukpt::Key k{};
    std::string b = FromHex(hex);
    std::memcpy(k.data(), b.data(), k.size());
    return k;
}

// Same as KeyFromHex, but for the Ksn type.
Dukpt::Ksn KsnFromHex(const std::string& hex) {
    Dukpt::Ksn k{};
    std::string b = FromHex(hex);
    std::memcpy(k.data(), b.data(), k.size());
    return k;
}

std::string Hex(const Dukpt::Key& k) { return ToHex(k.data(), k.size()); }

const Dukpt::Key kBdk = KeyFromHex("0123456789ABCDEFFEDCBA9876543210");

// Two-key TDEA by the classic DES API (not the code under test).
void Schedules(const unsigned char* key16, DES_key_schedule& k1, DES_key_schedule& k2) {
    DES_cblock a;
    DES_cblock b;
    std::memcpy(a, key16, 8);
    std::memcpy(b, key16 + 8, 8);
    DES_set_key_unchecked(&a, &k1);
    DES_set_key_unchecked(&b, &k2);
}

// Recomputes the data key with the DES API only. It XORs 0xFF into bytes 5 and 13 of the
// transaction key, then encrypts each 8-byte half of that variant under itself with two-key triple
// DES (K1, K2, K1). The Dukpt code's result must match this byte for byte.
std::array<unsigned char, 16> IndependentDataKey(const std::array<unsigned char, 16>& transaction_key) {
    std::array<unsigned char, 16> v = transaction_key;
    v[5] ^= 0xFF;
    v[13] ^= 0xFF;
    DES_key_schedule k1;
    DES_key_schedule k2;
    Schedules(v.data(), k1, k2);
    std::array<unsigned char, 16> out{};
    DES_cblock in;
    DES_cblock res;
    for (int half = 0; half < 2; ++half) {
        std::memcpy(in, v.data() + 8 * half, 8);
        DES_ecb3_encrypt(&in, &res, &k1, &k2, &k1, DES_ENCRYPT);
        std::memcpy(out.data() + 8 * half, res, 8);
    }
    return out;
}

// Triple-DES CBC with a zero IV and no padding; the output has the same size as plain. The caller
// passes whole 8-byte blocks, 40 bytes in the track test.
std::string IndependentCbcEncrypt(const std::array<unsigned char, 16>& key, const std::string& plain) {
    DES_key_schedule k1;
    DES_key_schedule k2;
    Schedules(key.data(), k1, k2);
    DES_cblock iv = {0};
    std::string out(plain.size(), '\0');
    DES_ede3_cbc_encrypt(reinterpret_cast<const unsigned char*>(plain.data()),
                         reinterpret_cast<unsigned char*>(out.data()), static_cast<long>(plain.size()), &k1, &k2, &k1,
                         &iv, DES_ENCRYPT);
    return out;
}

TEST(Dukpt, PublishedInitialKeyAndTransactionKeys) {
    Dukpt::Key ipek{};
    ASSERT_TRUE(Dukpt::InitialKey(nullptr, kBdk, KsnFromHex("FFFF9876543210E00000"), ipek));
    EXPECT_TRUE(Hex(ipek) == "6AC292FAA1315B4D858AB3A3D7D5933A") << "initial key differs from the published one";

    // The published table gives, per counter, the transaction key and the PIN key (the
    // transaction key with 00..FF XORed into each half); the data key of counter 1 is published
    // for the data variant with encryption.
    struct Case {
        const char* ksn;
        const char* transaction_key;
        const char* pin_key;
        const char* data_key;  // empty: checked against the independent computation only
    };
    const Case cases[] = {
        {"FFFF9876543210E00001", "042666B49184CFA368DE9628D0397BC9", "042666B49184CF5C68DE9628D0397B36",
         "448D3F076D8304036A55A3D7E0055A78"},
        {"FFFF9876543210E00002", "C46551CEF9FD24B0AA9AD834130D3BC7", "C46551CEF9FD244FAA9AD834130D3B38", ""},
        {"FFFF9876543210E00003", "", "0DF3D9422ACA561A47676D07AD6BAD05", ""},
        {"FFFF9876543210E00008", "", "27F66D5244FF621EAA6F6120EDEB427F", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ksn);
        Dukpt::Ksn ksn = KsnFromHex(c.ksn);
        Dukpt::Key key{};
        ASSERT_TRUE(Dukpt::InitialKey(nullptr, kBdk, ksn, ipek));
        // Deriving the initial key from each KSN must give the counter-zero value, which shows
        // Dukpt::InitialKey ignores the counter bits.
        EXPECT_TRUE(Hex(ipek) == "6AC292FAA1315B4D858AB3A3D7D5933A") << "the counter must not reach the initial key";
        ASSERT_TRUE(Dukpt::TransactionKey(nullptr, ipek, ksn, key));
        // An empty transaction key in the table means only the PIN variant is given, so the key is
        // then checked only through that variant and through the data-key comparison.
        if (*c.transaction_key) {
            EXPECT_TRUE(Hex(key) == c.transaction_key) << "transaction key differs";
        }
        // The PIN variant is built here and not by Dukpt: 0xFF is XORed into the last byte of each
        // 8-byte half.
        Dukpt::Key pin = key;
        pin[7] ^= 0xFF;
        pin[15] ^= 0xFF;
        EXPECT_TRUE(Hex(pin) == c.pin_key) << "PIN variant of the transaction key differs";

        Dukpt::Key data{};
        ASSERT_TRUE(Dukpt::DataKey(nullptr, key, data));
        EXPECT_TRUE(data == IndependentDataKey(key)) << "data variant differs from the independent computation";
        if (*c.data_key) {
            EXPECT_TRUE(Hex(data) == c.data_key) << "data key differs from the published one";
        }
    }
}

TEST(Dukpt, CounterIsTheLow21Bits) {
    EXPECT_EQ(Dukpt::Counter(KsnFromHex("FFFF9876543210E00000")), 0u);
    EXPECT_EQ(Dukpt::Counter(KsnFromHex("FFFF9876543210E00008")), 8u);
    EXPECT_EQ(Dukpt::Counter(KsnFromHex("FFFF9876543210FFFFFF")), 0x1FFFFFu);
    // The last three KSN bytes E10000 lose their E0 part, which lies above bit 20, leaving
    // 0x10000; FFFFFF keeps 0x1FFFFF.
    EXPECT_EQ(Dukpt::Counter(KsnFromHex("FFFF9876543210E10000")), 0x10000u);
}

// The clear track an encrypting reader would send, enciphered here under the data key of the
// transaction that the KSN names.
std::string EncipherTrack(const std::string& ksn_hex, const std::string& plain) {
    // The transaction key is derived as the receiving side derives it. The data variant and the
    // CBC encryption, however, come from the independent DES helpers, so the decryption under test
    // is checked against code it does not share.
    Dukpt::Ksn ksn = KsnFromHex(ksn_hex);
    Dukpt::Key ipek{};
    Dukpt::Key key{};
    EXPECT_TRUE(Dukpt::InitialKey(nullptr, kBdk, ksn, ipek));
    EXPECT_TRUE(Dukpt::TransactionKey(nullptr, ipek, ksn, key));
    return IndependentCbcEncrypt(IndependentDataKey(key), plain);
}

TEST(Dukpt, TrackBlockDecryptsToItsTrack) {
    const std::string track = ";1234567890123456=30121010000000000000?";  // 39 characters
    std::string plain = track + std::string(1, '\0');                      // reader fills to 40
    const std::string ksn = "FFFF9876543210E00008";
    std::string cipher = EncipherTrack(ksn, plain);
    // 40 bytes make five whole DES blocks, so the whole track is enciphered.
    ASSERT_EQ(cipher.size(), 40u);

    // DecryptCardBlock takes the cipher as hex text and the KSN as 20 hex characters, and derives
    // every key from kBdk itself.
    CardBlockResult r = Dukpt::DecryptCardBlock(nullptr, kBdk, ToHex(cipher), ksn);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.error, 0);
    EXPECT_TRUE(r.clear == plain) << "clear block differs";
    std::size_t start = r.clear.find(';');
    std::size_t end = r.clear.find('?', start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(r.clear.substr(start, end - start + 1) == track);

    // Bytes after the last whole block are returned as they came.
    std::string tail = "\x01\x02\x03";
    r = Dukpt::DecryptCardBlock(nullptr, kBdk, ToHex(cipher + tail), ksn);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.clear == plain + tail);

    // Another transaction's KSN gives another key: the track does not come out.
    r = Dukpt::DecryptCardBlock(nullptr, kBdk, ToHex(cipher), "FFFF9876543210E00007");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.clear.find(track), std::string::npos);
}

TEST(Dukpt, RefusalsInOrder) {
    const std::string good_ksn = "FFFF9876543210E00001";
    const std::string good_block(16, 'A');
    struct Case {
        const char* what;
        std::string block;
        std::string ksn;
        int error;
    };
    // Each case breaks one rule, and the last two fix the order of checks: KSN length (19, 21 or 0
    // characters), then block length, then a zero counter. Blocks of 14 characters (under one
    // 8-byte block), 199 (odd) and 202 (over 200) are refused.
    const Case cases[] = {
        {"KSN of 19 characters", good_block, good_ksn.substr(0, 19), 100255},
        {"KSN of 21 characters", good_block, good_ksn + "0", 100255},
        {"empty KSN", good_block, "", 100255},
        {"counter zero", good_block, "FFFF9876543210E00000", 100255},
        {"block of 202 characters", std::string(202, 'A'), good_ksn, 100254},
        {"block of 199 characters", std::string(199, 'A'), good_ksn, 100254},
        {"block shorter than 8 bytes", std::string(14, 'A'), good_ksn, 100254},
        {"empty block", "", good_ksn, 100254},
        {"bad KSN is reported before a bad block", std::string(199, 'A'), good_ksn.substr(0, 19), 100255},
        {"bad block is reported before a zero counter", std::string(199, 'A'), "FFFF9876543210E00000", 100254},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CardBlockResult r = Dukpt::DecryptCardBlock(nullptr, kBdk, c.block, c.ksn);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error);
        EXPECT_TRUE(r.clear.empty());
    }
    // The longest block text and the shortest whole block are accepted.
    EXPECT_TRUE(Dukpt::DecryptCardBlock(nullptr, kBdk, std::string(200, 'A'), good_ksn).ok);
    // 200 hex characters decode to 100 bytes: twelve whole blocks plus a 4-byte tail returned as
    // it came, so the clear text is also 100 bytes.
    EXPECT_EQ(Dukpt::DecryptCardBlock(nullptr, kBdk, std::string(200, 'A'), good_ksn).clear.size(), 100u);
    EXPECT_TRUE(Dukpt::DecryptCardBlock(nullptr, kBdk, good_block, good_ksn).ok);
}

}  // namespace
}  // namespace vendrix
