#pragma once
#include <string>

namespace vendrix {

// Error codes of the key container and the ciphers, shown as "[0x%x] %s" in log lines and
// start-up failure texts. Operating-system failures on the key file carry their errno value
// instead (small numbers), so both kinds can appear in the same place.
namespace crypto_error {
constexpr unsigned kBadKey = 0x80090003;       // a key that cannot be used (wrong size, wrong kind)
constexpr unsigned kBadLen = 0x80090004;       // data longer than the cipher buffer allows
constexpr unsigned kBadData = 0x80090005;      // ciphertext or padding does not decrypt
constexpr unsigned kBadKeyState = 0x8009000B;  // key file present but its content is not a key
constexpr unsigned kNoKey = 0x8009000D;        // key file present and empty: no key pair yet
constexpr unsigned kBadKeyset = 0x80090016;    // key file missing or unreadable
constexpr unsigned kProvider = 0x8009001D;     // an OpenSSL provider could not be loaded
constexpr unsigned kFail = 0x80090020;         // an OpenSSL call failed
constexpr unsigned kNotStarted = 0x80090021;   // the context has not been started
constexpr unsigned kBadSecret = 0x80090022;    // a deployment secret is missing or malformed
}  // namespace crypto_error

// A short text for one of the codes above, or strerror() for an errno value.
std::string CryptoErrorText(unsigned code);

}  // namespace vendrix
