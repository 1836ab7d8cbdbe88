#pragma once
#include <cstddef>
#include <string>

namespace vendrix {

// The fields of a lane's login message:
//   ... FS <key selector> RS <challenge answer> US ... DC1 <client challenge> DC2 ... <password> ETX
// Pure value type.
struct LoginMessage {
    bool has_answer = false;            // an RS followed by a US
    std::string answer;                 // between them: hex text of the server's challenge, encrypted
    bool use_alternate_key = false;     // the key selector (first FS up to the RS) is exactly "M"
    bool has_client_challenge = false;  // a DC1 followed by a DC2
    std::string client_challenge;       // between them: hex text of the lane's own random block
};

// Reads the fields from the collected login text (everything received up to the read that
// brought the ETX; the password is found from the ETX position instead). Never reads past it.
LoginMessage ParseLoginMessage(const std::string& text);

// True when `answer_hex` proves the shared key: an even number of at most 256 hex characters
// whose bytes are exactly `expected`. The bytes are compared in constant time.
bool ChallengeAnswerMatches(const std::string& answer_hex, const std::string& expected);

// The password check of a login whose ETX is at `etx_pos` in `text`: the `password.size()`
// characters just before the ETX must equal the password (case-sensitive, compared in constant
// time). An ETX at position `password.size()` or earlier fails: there is no room for the
// password after the rest of the message.
bool LoginPasswordMatches(const std::string& text, std::size_t etx_pos, const std::string& password);

// The client challenge as the 256-byte buffer the alternate or primary key encrypts: hex pairs
// (characters other than 0-9 and A-F count as 0). Empty when the text is 512 characters or
// longer or has an odd length, which leaves the lane without an answer.
std::string DecodeClientChallenge(const std::string& hex);

}  // namespace vendrix
