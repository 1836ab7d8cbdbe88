// The lane's login message: field positions, the challenge answer, the client challenge and the
// password check, on any bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/LoginMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const vendrix::LoginMessage login = vendrix::ParseLoginMessage(text);
    vendrix::ChallengeAnswerMatches(login.answer, std::string(16, '\x5A'));
    const std::string challenge = vendrix::DecodeClientChallenge(login.client_challenge);
    if (challenge.size() > 255) __builtin_trap();  // fewer than 512 hex characters, two per byte
    const std::size_t etx = text.find('\x03');
    vendrix::LoginPasswordMatches(text, etx == std::string::npos ? text.size() : etx, "secret12");
    return 0;
}
