#pragma once
#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <string>

#include "crypto/CryptoContext.h"

namespace vendrix {

// DUKPT (ANSI X9.24-1) on the receiving side, with double-length keys and two-key triple DES:
// the initial key from the base derivation key and the key serial number, the transaction key
// by the non-reversible key generation over the counter's set bits, and the data variant that
// encrypted readers use for track data. Pure functions of their arguments; any thread.
// `libctx` is the OpenSSL library context to fetch DES from (nullptr: the default one).
// Key material passes through the caller's arrays only; nothing here logs.
class Dukpt {
public:
    using Key = std::array<unsigned char, 16>;
    using Ksn = std::array<unsigned char, 10>;

    static constexpr int kBadBlock = 100254;  // EncryptedBlock text refused
    static constexpr int kBadKsn = 100255;    // EncryptedKey text refused, or its counter is 0
    static constexpr std::size_t kMaxBlockHex = 200;

    // The 21-bit transaction counter: low 5 bits of byte 8, then bytes 9 and 10.
    static std::uint32_t Counter(const Ksn& ksn);

    static bool InitialKey(OSSL_LIB_CTX* libctx, const Key& bdk, const Ksn& ksn, Key& ipek);
    static bool TransactionKey(OSSL_LIB_CTX* libctx, const Key& ipek, const Ksn& ksn, Key& key);
    // The data variant of the 2009 edition: XOR 0000000000FF0000 into each half, then each half
    // TDEA-encrypted under the whole variant key.
    static bool DataKey(OSSL_LIB_CTX* libctx, const Key& transaction_key, Key& data_key);

    // The whole card-block decryption with its checks, in this order: KSN text (100255), block
    // text (100254, also for fewer than 8 bytes, which cannot hold one cipher block), counter 0
    // (100255). TDEA-CBC with a zero IV over the whole blocks; trailing bytes stay as they came.
    static CardBlockResult DecryptCardBlock(OSSL_LIB_CTX* libctx, const Key& bdk, const std::string& block_hex,
                                            const std::string& ksn_hex);
};

}  // namespace vendrix
