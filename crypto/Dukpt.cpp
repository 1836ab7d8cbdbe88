/*
 * Derives DUKPT keys on the receiving side and decrypts card blocks with them. DecryptCardBlock
 * checks the KSN and block text, then chains InitialKey from the BDK, TransactionKey over the
 * counter's set bits and DataKey, and runs two-key TDEA-CBC over the whole blocks. Every DES step
 * goes through EvpCipher as two-key TDEA, with single DES done by doubling the key. Intermediate
 * keys stay in local arrays, which are wiped on scope exit by Wipe or by explicit cleanses.
 */
#include "crypto/Dukpt.h"

#include <openssl/crypto.h>

#include <cstring>

#include "crypto/EvpCipher.h"
#include "crypto/Hex.h"

namespace vendrix {

namespace {

using Block = std::array<unsigned char, 8>;

// Wipes a local key array when it goes out of scope.
template <typename T>
struct Wipe {
    // Holds a reference, so the caller's own array is wiped. Declaring it after that array makes
    // it run first on scope exit, while the array still exists.
    T& value;
    ~Wipe() { OPENSSL_cleanse(value.data(), value.size()); }
};

// Two-key TDEA, one block, ECB.
bool TdeaEncrypt(OSSL_LIB_CTX* libctx, const unsigned char key[16], const Block& in, Block& out) {
    std::string result;
    // Padding is off, so an 8-byte block must give exactly 8 bytes; any other size counts as
    // failure rather than a short copy.
    if (!EvpCipher::Run(libctx, "DES-EDE-ECB", key, 16, true, false, in.data(), in.size(), result) ||
        result.size() != out.size()) {
        return false;
    }
    std::memcpy(out.data(), result.data(), out.size());
    OPENSSL_cleanse(result.data(), result.size());
    return true;
}

// Single DES is TDEA with both halves equal; that keeps it out of the legacy provider.
bool DesEncrypt(OSSL_LIB_CTX* libctx, const unsigned char key[8], const Block& in, Block& out) {
    // With both halves equal, EDE reduces to E_K(D_K(E_K(x))) = E_K(x), which is single DES under
    // the 8-byte key.
    unsigned char doubled[16];
    std::memcpy(doubled, key, 8);
    std::memcpy(doubled + 8, key, 8);
    bool ok = TdeaEncrypt(libctx, doubled, in, out);
    OPENSSL_cleanse(doubled, sizeof doubled);
    return ok;
}

// Right half XOR DES_left(right half XOR register).
bool EncryptRegister(OSSL_LIB_CTX* libctx, const Dukpt::Key& key, const Block& reg, Block& out) {
    Block tmp;
    for (std::size_t i = 0; i < 8; ++i) tmp[i] = reg[i] ^ key[8 + i];
    // DesEncrypt reads only the first 8 bytes of the key, which is its left half.
    if (!DesEncrypt(libctx, key.data(), tmp, out)) return false;
    for (std::size_t i = 0; i < 8; ++i) out[i] ^= key[8 + i];
    OPENSSL_cleanse(tmp.data(), tmp.size());
    return true;
}

// XORed into both halves of a key to form the variant. In InitialKey and NonReversibleKey, the
// left output half is computed under this variant.
constexpr unsigned char kKeyMask[16] = {0xC0, 0xC0, 0xC0, 0xC0, 0, 0, 0, 0, 0xC0, 0xC0, 0xC0, 0xC0, 0, 0, 0, 0};

// The non-reversible key generation: the left half from the masked key, the right from the key.
bool NonReversibleKey(OSSL_LIB_CTX* libctx, Dukpt::Key& key, const Block& reg) {
    // The masked copy is wiped on every return. `key` is written only after both halves succeed,
    // so on failure it is left as it came in.
    Dukpt::Key masked;
    Wipe<Dukpt::Key> wipe{masked};
    for (std::size_t i = 0; i < 16; ++i) masked[i] = key[i] ^ kKeyMask[i];
    Block left;
    Block right;
    if (!EncryptRegister(libctx, masked, reg, left) || !EncryptRegister(libctx, key, reg, right)) return false;
    // Both halves come from the old key before either is stored, because the right half needs the
    // unmodified key.
    std::memcpy(key.data(), left.data(), 8);
    std::memcpy(key.data() + 8, right.data(), 8);
    OPENSSL_cleanse(left.data(), left.size());
    OPENSSL_cleanse(right.data(), right.size());
    return true;
}

}  // namespace

// Example: bytes 7, 8 and 9 = 0x21, 0x00, 0x05 give 0x01 << 16 | 0x0005 = 0x010005. The top three
// bits of byte 7 are not part of the counter.
std::uint32_t Dukpt::Counter(const Ksn& ksn) {
    return (static_cast<std::uint32_t>(ksn[7] & 0x1F) << 16) | (static_cast<std::uint32_t>(ksn[8]) << 8) | ksn[9];
}

bool Dukpt::InitialKey(OSSL_LIB_CTX* libctx, const Key& bdk, const Ksn& ksn, Key& ipek) {
    Block reg;
    std::memcpy(reg.data(), ksn.data(), 8);
    // The initial key uses the KSN's left 8 bytes. Clearing byte 7's low 5 bits makes every
    // counter value of one device give the same initial key.
    reg[7] &= 0xE0;  // counter bits cleared
    Key variant;
    Wipe<Key> wipe{variant};
    for (std::size_t i = 0; i < 16; ++i) variant[i] = bdk[i] ^ kKeyMask[i];
    Block left;
    Block right;
    if (!TdeaEncrypt(libctx, bdk.data(), reg, left) || !TdeaEncrypt(libctx, variant.data(), reg, right)) return false;
    std::memcpy(ipek.data(), left.data(), 8);
    std::memcpy(ipek.data() + 8, right.data(), 8);
    OPENSSL_cleanse(left.data(), left.size());
    OPENSSL_cleanse(right.data(), right.size());
    return true;
}

bool Dukpt::TransactionKey(OSSL_LIB_CTX* libctx, const Key& ipek, const Ksn& ksn, Key& key) {
    // The register is the right 64 bits of the KSN; its low 21 bits are the counter.
    Block reg;
    // KSN bytes 2 to 9 become reg bytes 0 to 7, so reg bytes 5 to 7 hold the counter, which is
    // cleared here and rebuilt bit by bit below.
    std::memcpy(reg.data(), ksn.data() + 2, 8);
    reg[5] &= 0xE0;
    reg[6] = 0;
    reg[7] = 0;
    const std::uint32_t counter = Counter(ksn);
    key = ipek;
    // Walks the counter from bit 20 down, ORing each set bit into the register and re-deriving the
    // key, so the bits accumulate. For counter 5 (binary 101), it derives once with register low
    // bits 4 and then with 5: two steps, one per set bit.
    for (std::uint32_t bit = 1u << 20; bit != 0; bit >>= 1) {
        if ((counter & bit) == 0) continue;
        reg[5] |= static_cast<unsigned char>((bit >> 16) & 0xFF);
        reg[6] |= static_cast<unsigned char>((bit >> 8) & 0xFF);
        reg[7] |= static_cast<unsigned char>(bit & 0xFF);
        if (!NonReversibleKey(libctx, key, reg)) {
            // A half-derived key is wiped so that a failed call leaves the caller no key material.
            OPENSSL_cleanse(key.data(), key.size());
            return false;
        }
    }
    return true;
}

bool Dukpt::DataKey(OSSL_LIB_CTX* libctx, const Key& transaction_key, Key& data_key) {
    Key variant = transaction_key;
    Wipe<Key> wipe{variant};
    variant[5] ^= 0xFF;
    variant[13] ^= 0xFF;
    Block left_in;
    Block right_in;
    std::memcpy(left_in.data(), variant.data(), 8);
    std::memcpy(right_in.data(), variant.data() + 8, 8);
    Block left;
    Block right;
    bool ok = TdeaEncrypt(libctx, variant.data(), left_in, left) && TdeaEncrypt(libctx, variant.data(), right_in, right);
    // `data_key` is written only when both halves succeed, and otherwise is left untouched.
    if (ok) {
        std::memcpy(data_key.data(), left.data(), 8);
        std::memcpy(data_key.data() + 8, right.data(), 8);
    }
    for (Block* b : {&left_in, &right_in, &left, &right}) OPENSSL_cleanse(b->data(), b->size());
    return ok;
}

CardBlockResult Dukpt::DecryptCardBlock(OSSL_LIB_CTX* libctx, const Key& bdk, const std::string& block_hex,
                                        const std::string& ksn_hex) {
    CardBlockResult result;
    // Only 20 digits (10 bytes) pass. HexDecode cannot fail on an even length, so its result needs
    // no check.
    if (ksn_hex.size() != 20 || ksn_hex.size() % 2 != 0) {
        result.error = kBadKsn;
        return result;
    }
    std::string ksn_bytes;
    HexDecode(ksn_hex, ksn_bytes);
    Ksn ksn;
    std::memcpy(ksn.data(), ksn_bytes.data(), ksn.size());

    // Accepts 16 to 200 digits, even only: at least one 8-byte cipher block and at most 100 bytes.
    if (block_hex.size() > kMaxBlockHex || block_hex.size() % 2 != 0 || block_hex.size() < 16) {
        result.error = kBadBlock;
        return result;
    }
    std::string data;
    HexDecode(block_hex, data);

    // Zero is refused only after both texts pass, which keeps the error order the header lists.
    if (Counter(ksn) == 0) {
        result.error = kBadKsn;
        return result;
    }

    Key ipek;
    Key transaction;
    Key data_key;
    Wipe<Key> w1{ipek};
    Wipe<Key> w2{transaction};
    Wipe<Key> w3{data_key};
    std::string clear;
    // Rounds down to whole 8-byte blocks: 20 bytes decrypt 16, and the last 4 are not touched.
    const std::size_t whole = data.size() / 8 * 8;
    if (!InitialKey(libctx, bdk, ksn, ipek) || !TransactionKey(libctx, ipek, ksn, transaction) ||
        !DataKey(libctx, transaction, data_key) ||
        !EvpCipher::Run(libctx, "DES-EDE-CBC", data_key.data(), data_key.size(), false, false,
                        reinterpret_cast<const unsigned char*>(data.data()), whole, clear) ||
        clear.size() != whole) {
        OPENSSL_cleanse(data.data(), data.size());
        OPENSSL_cleanse(clear.data(), clear.size());
        result.error = kBadBlock;
        return result;
    }
    // Only the decrypted prefix is overwritten, so any trailing partial block keeps the bytes that
    // came in.
    std::memcpy(data.data(), clear.data(), whole);  // the bytes after the last whole block stay
    OPENSSL_cleanse(clear.data(), clear.size());
    result.ok = true;
    result.clear = std::move(data);
    return result;
}

}  // namespace vendrix
