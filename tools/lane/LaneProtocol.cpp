/*
 * Builds and reads the lane's wire messages: the control-character envelopes for login, encrypted
 * requests and aborts, hex conversion of binary fields, and a plain substring reader for reply
 * elements. Every member is a static function with no shared state, so calls may come in any order
 * and from any thread. The greeting and login readers find fields by searching for control
 * characters in order, each search starting after the previous hit, so the substring lengths they
 * compute are never negative. The builders only join text; checking their inputs is left to
 * ValidTrace and BuildItemList.
 */
#include "tools/lane/LaneProtocol.h"

#include "platform/ControlChars.h"

namespace vendrix::lane {

namespace {

// Value of one hex digit in either case, e.g. 'b' gives 11; -1 marks a non-hex character so
// HexDecode can reject it.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The cast stops bytes 0x80 and above from counting as control when char is signed, so only 0x00
// to 0x1F and DEL count.
bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

}  // namespace

std::string LaneProtocol::HexEncode(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        // Byte 0xA7 gives 'A' from the high nibble, then '7' from the low nibble.
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 0x0F]);
    }
    return hex;
}

bool LaneProtocol::HexDecode(const std::string& hex, std::string& bytes) {
    bytes.clear();
    // An odd length cannot make whole bytes; `bytes` was already cleared, so it stays empty on
    // this and every other false return.
    if (hex.size() % 2 != 0) return false;
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = HexValue(hex[i]);
        const int lo = HexValue(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<char>(hi << 4 | lo));
    }
    // Decoding goes into a local buffer that is moved out only on success, so a half-decoded
    // result never reaches the caller.
    bytes = std::move(out);
    return true;
}

bool LaneProtocol::ElementText(const std::string& document, const std::string& name, std::string& value) {
    value.clear();
    const std::string open = "<" + name + ">";
    const std::string close = "</" + name + ">";
    const std::size_t start = document.find(open);
    if (start == std::string::npos) return false;
    const std::size_t from = start + open.size();
    // The close tag is searched only after the open tag, and the text between is returned as it
    // stands, with no entity decoding and no handling of nesting.
    const std::size_t end = document.find(close, from);
    if (end == std::string::npos) return false;
    value = document.substr(from, end - from);
    return true;
}

ReplyFields LaneProtocol::ParseReply(const std::string& document) {
    ReplyFields r;
    // Only the return code decides `found`; the other fields stay empty when their elements are
    // absent.
    r.found = ElementText(document, "KLTXReturnCode", r.return_code);
    ElementText(document, "ResponseOrigin", r.origin);
    ElementText(document, "CmdStatus", r.status);
    ElementText(document, "TextResponse", r.text);
    return r;
}

bool LaneProtocol::IsQueuedReply(const ReplyFields& reply) {
    // compare on a text shorter than seven characters returns nonzero, so such a TextResponse is
    // never taken as queued.
    return reply.found && reply.return_code == "000000" && reply.status == "Success" &&
           reply.text.compare(0, 7, "Queued:") == 0;
}

bool LaneProtocol::ParseGreeting(const std::string& document, Greeting& greeting, std::string& error) {
    greeting = Greeting{};
    // Delimiters are searched in the order DC1, DC2, RS, US, each after the previous one; a
    // missing one leaves npos and the parse fails.
    const std::size_t dc1 = document.find(ctl::DC1);
    const std::size_t dc2 = dc1 == std::string::npos ? std::string::npos : document.find(ctl::DC2, dc1 + 1);
    if (dc2 == std::string::npos) {
        error = "the greeting carries no server public key";
        return false;
    }
    const std::size_t rs = document.find(ctl::RS, dc2 + 1);
    const std::size_t us = rs == std::string::npos ? std::string::npos : document.find(ctl::US, rs + 1);
    if (us == std::string::npos) {
        error = "the greeting carries no challenge";
        return false;
    }
    // An empty key (DC2 right after DC1) decodes without error, so it is rejected separately.
    if (!HexDecode(document.substr(dc1 + 1, dc2 - dc1 - 1), greeting.public_key_blob) ||
        greeting.public_key_blob.empty()) {
        error = "the greeting's public key is not hex text";
        return false;
    }
    const std::string challenge_hex = document.substr(rs + 1, us - rs - 1);
    // 32 hex digits decode to the 16 challenge bytes; the reset drops the public key already
    // decoded, so a failed parse returns nothing partial.
    if (challenge_hex.size() != 32 || !HexDecode(challenge_hex, greeting.challenge)) {
        error = "the greeting's challenge is not 32 hex digits";
        greeting = Greeting{};
        return false;
    }
    return true;
}

std::string LaneProtocol::BuildLoginMessage(bool alternate_key, const std::string& answer_hex,
                                            const std::string& client_challenge_hex, const std::string& password) {
    std::string m;
    m.push_back(ctl::FS);
    // Without the alternate key the message starts FS RS directly.
    if (alternate_key) m.push_back('M');
    m.push_back(ctl::RS);
    m += answer_hex;
    m.push_back(ctl::US);
    m.push_back(ctl::DC1);
    m += client_challenge_hex;
    m.push_back(ctl::DC2);
    m += password;
    m.push_back(ctl::ETX);
    return m;
}

bool LaneProtocol::LoginAnswer(const std::string& text, std::string& answer_hex) {
    answer_hex.clear();
    const std::size_t rs = text.find(ctl::RS);
    const std::size_t us = rs == std::string::npos ? std::string::npos : text.find(ctl::US, rs + 1);
    if (us == std::string::npos) return false;
    answer_hex = text.substr(rs + 1, us - rs - 1);
    return true;
}

bool LaneProtocol::BuildItemList(const std::vector<Item>& items, std::string& list, std::string& error) {
    list.clear();
    std::string out;
    for (const auto& [name, value] : items) {
        bool bad_name = name.empty();
        for (char c : name) bad_name = bad_name || c == '=' || IsControl(c);
        if (bad_name) {
            error = "item name '" + name + "' is not usable (empty, '=' or a control character)";
            return false;
        }
        // Only FS is refused in a value; '=' and other control characters pass through unchanged.
        if (value.find(ctl::FS) != std::string::npos) {
            error = "the value of item '" + name + "' holds an FS character";
            return false;
        }
        // The separator goes only between items, so an empty item vector gives an empty list and
        // true.
        if (!out.empty()) out.push_back(ctl::FS);
        out += name;
        out.push_back('=');
        out += value;
    }
    list = std::move(out);
    return true;
}

std::string LaneProtocol::BuildRequestMessage(const std::string& trace, const std::string& blob_hex,
                                              const std::string& cipher_hex) {
    std::string m = trace;
    m.push_back(ctl::FS);
    m.push_back('2');
    m.push_back(ctl::DC1);
    m += blob_hex;
    m.push_back(ctl::DC2);
    m.push_back(ctl::STX);
    m += cipher_hex;
    m.push_back(ctl::ETX);
    return m;
}

std::string LaneProtocol::BuildAbortMessage(const std::string& trace) {
    std::string m = trace;
    m.push_back(ctl::FS);
    m.push_back('A');
    m.push_back(ctl::STX);
    m.push_back(ctl::ETX);
    return m;
}

bool LaneProtocol::ValidTrace(const std::string& trace) {
    // An empty trace passes.
    for (char c : trace) {
        if (IsControl(c)) return false;
    }
    return true;
}

}  // namespace vendrix::lane
