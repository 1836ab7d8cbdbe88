/*
 * Enciphers text in memory by XOR with a key stream, so Apply both enciphers and deciphers. The
 * stream of each 8-byte block is mixed from the process key, the object's nonce and the block
 * number. Copies and moves carry the nonce along with the bytes. The destructor and both
 * assignments zero the old cipher bytes with explicit_bzero first.
 */
#include "db/SecuredString.h"

#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <random>
#include <string.h>

namespace vendrix {

namespace {

struct ProcessKey {
    std::array<std::uint64_t, 4> words{};
    ProcessKey() {
        std::random_device rd;
        // Each word joins two random_device draws, one shifted into the upper half.
        for (auto& w : words) w = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }
};

const ProcessKey& Key() {
    static const ProcessKey key;
    return key;
}

std::uint64_t NextNonce() {
    static std::atomic<std::uint64_t> counter{0};
    // The multiplier is odd, so distinct counter values give distinct nonces until the 64-bit
    // counter wraps.
    return Key().words[3] + 0x9E3779B97F4A7C15ULL * (counter.fetch_add(1) + 1);
}

// SplitMix64 finaliser: a cheap, well-mixed stream from (key, nonce, block).
std::uint64_t Mix(std::uint64_t z) {
    z += 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

}  // namespace

SecuredString::SecuredString(std::string_view plain) : nonce_(NextNonce()), cipher_(plain.begin(), plain.end()) {
    Apply(cipher_);
}

SecuredString::SecuredString(SecuredString&& other) noexcept
    : nonce_(other.nonce_), cipher_(std::move(other.cipher_)) {
    other.cipher_.clear();
}

SecuredString& SecuredString::operator=(const SecuredString& other) {
    if (this != &other) {
        WipeCipher();
        nonce_ = other.nonce_;
        cipher_ = other.cipher_;
    }
    return *this;
}

SecuredString& SecuredString::operator=(SecuredString&& other) noexcept {
    if (this != &other) {
        WipeCipher();
        nonce_ = other.nonce_;
        cipher_ = std::move(other.cipher_);
        other.cipher_.clear();
    }
    return *this;
}

SecuredString::~SecuredString() { WipeCipher(); }

std::string SecuredString::Reveal() const {
    // Applying the same stream a second time restores the plain text; the working copy is zeroed
    // once the string has been built.
    std::vector<char> bytes(cipher_);
    Apply(bytes);
    std::string plain(bytes.begin(), bytes.end());
    if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
    return plain;
}

void SecuredString::Wipe(std::string& text) {
    if (!text.empty()) explicit_bzero(text.data(), text.size());
    text.clear();
}

void SecuredString::Apply(std::vector<char>& bytes) const {
    // Every statement passes through here two or three times, so the object's part of the
    // stream is mixed once and whole blocks are enciphered a word at a time.
    const auto& key = Key().words;
    // Mixed once per call and shared by every block of this object.
    const std::uint64_t object = key[0] ^ Mix(key[1] ^ nonce_);
    const std::size_t size = bytes.size();
    std::size_t block = 0;
    // On a little-endian host a 64-bit load puts byte i in bits 8*i, the same stream byte the byte
    // loop uses, so both paths give the same result. With 13 bytes, block 0 is done here and bytes
    // 8 to 12 in the loop below.
    if constexpr (std::endian::native == std::endian::little) {
        for (; block * 8 + 8 <= size; ++block) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + block * 8, 8);
            word ^= Mix(object ^ Mix(key[2] + block));
            std::memcpy(bytes.data() + block * 8, &word, 8);
        }
    }
    for (; block * 8 < size; ++block) {
        const std::uint64_t stream = Mix(object ^ Mix(key[2] + block));
        for (std::size_t i = 0; i < 8 && block * 8 + i < size; ++i) {
            bytes[block * 8 + i] = static_cast<char>(bytes[block * 8 + i] ^ static_cast<char>(stream >> (8 * i)));
        }
    }
}

void SecuredString::WipeCipher() {
    if (!cipher_.empty()) explicit_bzero(cipher_.data(), cipher_.size());
    cipher_.clear();
}

}  // namespace vendrix
