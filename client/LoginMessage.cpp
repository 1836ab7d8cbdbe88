/*
 * Reads a lane's login text and checks its proofs. ParseLoginMessage finds the challenge answer,
 * the key selector and the client challenge by their control-character delimiters.
 * ChallengeAnswerMatches and DecodeClientChallenge turn hex pairs into bytes with HexValue.
 * LoginPasswordMatches compares the characters just before the ETX with the password.
 */
#include "client/LoginMessage.h"

#include <openssl/crypto.h>

#include "platform/ControlChars.h"

namespace vendrix {

namespace {

constexpr std::size_t kMaxAnswerChars = 256;
constexpr std::size_t kClientChallengeLimit = 512;  // characters; the buffer holds 256 bytes

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

}  // namespace

LoginMessage ParseLoginMessage(const std::string& text) {
    LoginMessage m;
    const std::size_t rs = text.find(ctl::RS);
    // The US is looked for only after the RS, so a US that comes before the RS does not close the
    // answer.
    const std::size_t us = rs == std::string::npos ? std::string::npos : text.find(ctl::US, rs + 1);
    if (rs != std::string::npos && us != std::string::npos) {
        m.has_answer = true;
        m.answer = text.substr(rs + 1, us - rs - 1);
    }
    const std::size_t fs = text.find(ctl::FS);
    // The selector counts only when the FS comes before the RS: FS "M" RS selects the alternate
    // key, and FS "MM" RS does not.
    if (fs != std::string::npos && rs != std::string::npos && fs < rs) {
        m.use_alternate_key = text.compare(fs + 1, rs - fs - 1, "M") == 0;
    }
    const std::size_t dc1 = text.find(ctl::DC1);
    const std::size_t dc2 = dc1 == std::string::npos ? std::string::npos : text.find(ctl::DC2, dc1 + 1);
    if (dc1 != std::string::npos && dc2 != std::string::npos) {
        m.has_client_challenge = true;
        m.client_challenge = text.substr(dc1 + 1, dc2 - dc1 - 1);
    }
    return m;
}

bool ChallengeAnswerMatches(const std::string& answer_hex, const std::string& expected) {
    if (answer_hex.size() % 2 != 0 || answer_hex.size() > kMaxAnswerChars) return false;
    if (answer_hex.size() / 2 != expected.size()) return false;
    std::string decoded(expected.size(), '\0');
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        decoded[i] = static_cast<char>(HexValue(answer_hex[2 * i]) << 4 | HexValue(answer_hex[2 * i + 1]));
    }
    return CRYPTO_memcmp(decoded.data(), expected.data(), expected.size()) == 0;
}

bool LoginPasswordMatches(const std::string& text, std::size_t etx_pos, const std::string& password) {
    const std::size_t n = password.size();
    // Example: with password "abc" (n = 3), an ETX at 3 fails because 3 < 4, and an ETX at 10
    // compares positions 7 to 9.
    if (etx_pos < n + 1 || etx_pos > text.size()) return false;
    return CRYPTO_memcmp(text.data() + (etx_pos - n), password.data(), n) == 0;
}

std::string DecodeClientChallenge(const std::string& hex) {
    if (hex.size() >= kClientChallengeLimit || hex.size() % 2 != 0) return {};
    std::string bytes(hex.size() / 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(HexValue(hex[2 * i]) << 4 | HexValue(hex[2 * i + 1]));
    }
    return bytes;
}

}  // namespace vendrix
