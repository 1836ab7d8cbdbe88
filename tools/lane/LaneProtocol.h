#pragma once
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/ControlChars.h"

namespace vendrix::lane {

// One NAME=VALUE request item.
using Item = std::pair<std::string, std::string>;

// The fields of a reply's CmdResponse block that a lane acts on.
struct ReplyFields {
    bool found = false;         // a CmdResponse with a KLTXReturnCode was present
    std::string origin;         // ResponseOrigin
    std::string return_code;    // KLTXReturnCode, six digits
    std::string status;         // CmdStatus: Success, Approved, Declined, Error
    std::string text;           // TextResponse
};

// What the greeting offers: the server's PUBLICKEYBLOB and the 16 challenge bytes.
struct Greeting {
    std::string public_key_blob;  // raw bytes
    std::string challenge;        // raw bytes
};

// Builders and parsers of the lane's messages. Pure functions; any thread. Parsers check every
// length before using it and never read past their input.
class LaneProtocol {
public:
    // Uppercase hex, two digits per byte, high nibble first.
    static std::string HexEncode(const std::string& bytes);
    // Strict: even length, only 0-9, A-F and a-f. False otherwise (`bytes` then empty).
    static bool HexDecode(const std::string& hex, std::string& bytes);

    // Text of the first <name>...</name> element in `document`; false when absent.
    static bool ElementText(const std::string& document, const std::string& name, std::string& value);
    static ReplyFields ParseReply(const std::string& document);

    // A reply that only acknowledges acceptance ("Queued:..." with status Success); the final
    // reply to the same request follows it.
    static bool IsQueuedReply(const ReplyFields& reply);

    // Reads the greeting document: DC1 hex public key DC2, then RS 32 hex digits US.
    static bool ParseGreeting(const std::string& document, Greeting& greeting, std::string& error);

    // The login message: FS, "M" when the alternate key is used, RS, the challenge answer (hex),
    // US, DC1, the client challenge (hex), DC2, the password (may be empty), ETX. The server
    // finds each field by position and takes the password as the last characters before ETX.
    static std::string BuildLoginMessage(bool alternate_key, const std::string& answer_hex,
                                         const std::string& client_challenge_hex, const std::string& password);

    // From "Login Verified." RS hex US: the hex between RS and US. False when absent.
    static bool LoginAnswer(const std::string& text, std::string& answer_hex);

    // Items joined with FS. False when a name is empty or holds "=" or a control character, or a
    // value holds FS (it would split the item) — `error` then names the item (never its value).
    static bool BuildItemList(const std::vector<Item>& items, std::string& list, std::string& error);

    // Encrypted request: trace, FS, "2", DC1, hex key blob, DC2, STX, hex ciphertext, ETX.
    static std::string BuildRequestMessage(const std::string& trace, const std::string& blob_hex,
                                           const std::string& cipher_hex);

    // Abort request: trace, FS, "A", STX, ETX. It carries no items and gets no reply of its own.
    static std::string BuildAbortMessage(const std::string& trace);

    // A trace prefix may not hold the envelope's control characters.
    static bool ValidTrace(const std::string& trace);
};

}  // namespace vendrix::lane
