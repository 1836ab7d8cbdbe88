/*
 * Builds the exact request texts the Datawire service is sent and pulls the needed pieces out of
 * its replies, with no state shared between calls. Each request builder puts a kind-specific body
 * after DatawireXmlHead, and Body closes the Request element and wraps the XML in an HTTP POST
 * through DatawireHttpPost. Payloads are escaped on the way out, and the buffers holding them are
 * guarded by TextWiper. On the way back, IsResponseComplete and AnnouncedContentLength judge the
 * HTTP framing, CheckDatawirePrologue checks status and codes through AttributeValue, ElementText
 * and DecimalValue, and DatawireErrorText turns a code into display text.
 */
#include "host/DatawireMessages.h"

#include <climits>

#include <cctype>
#include <cstdio>
#include <limits>

#include "config/ParameterStore.h"
#include "platform/TextWiper.h"

namespace vendrix {
namespace {

// Both sides go through unsigned char before toupper, because passing a negative char is
// undefined; "content-length: 5" thus matches "CONTENT-LENGTH:".
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(text[i])) != std::toupper(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

// string_view::substr throws when pos exceeds the size, so fixed header offsets applied to a short
// line yield an empty view here instead.
std::string_view SafeSub(std::string_view text, std::size_t pos, std::size_t count = std::string_view::npos) {
    if (pos >= text.size()) return std::string_view();
    return text.substr(pos, count);
}

// Returns -1 for anything outside 0-9, a-f and A-F, which ends PayloadUnescape's digit loop.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The six C-locale white-space characters, tested directly so the result never depends on the
// locale or on the sign of char.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The 16 reserved bytes cover the 12-byte "</Request>\r\n", so the appends never reallocate and
// leave an unwiped copy behind; `xml` is wiped after DatawireHttpPost has copied it into the
// returned text.
std::string Body(std::string_view host, std::string_view xml_head, std::string_view body) {
    std::string xml;
    const TextWiper wipe(xml);  // holds the host message
    xml.reserve(xml_head.size() + body.size() + 16);
    xml.append(xml_head).append(body).append("</Request>\r\n");
    return DatawireHttpPost(host, xml);
}

void AppendServiceId(std::string& body, std::string_view service_id) {
    body.append("\t\t<ServiceID>").append(service_id).append("</ServiceID>\r\n");
}

// `body` is reserved first: growing it would free a copy of the host message unwiped.
void AppendPayload(std::string& body, std::string_view payload) {
    std::string escaped = PayloadEscape(payload);
    const TextWiper wipe(escaped);
    body.reserve(body.size() + escaped.size() + 96);  // with the closing tags
    body.append("\t\t<Payload>").append(escaped).append("</Payload>\r\n");
}

void AppendSessionContext(std::string& body, std::string_view context) {
    body.append("\t\t<SessionContext>").append(context).append("</SessionContext>\r\n");
}

}  // namespace

DatawireIdentity DatawireIdentity::FromParameters(const ParameterStore& params) {
    return DatawireIdentity{params.Value(kDatawireId), params.Value(kMerchantId), params.Value(kTerminalId)};
}

// Leaves <Request> open; Body appends the kind-specific element and the closing tag. Auth joins
// MID and TID with "|", and client_ref goes in unescaped.
std::string DatawireXmlHead(const DatawireIdentity& id, std::string_view client_ref) {
    std::string head;
    head.append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n");
    head.append("<Request>\r\n");
    head.append("\t<ReqClientID>\r\n");
    head.append("\t\t<DID>").append(id.did).append("</DID>\r\n");
    head.append("\t\t<App>").append(datawire::kApp).append("</App>\r\n");
    head.append("\t\t<Auth>").append(id.merchant_id).append("|").append(id.terminal_id).append("</Auth>\r\n");
    head.append("\t\t<ClientRef>").append(client_ref).append("</ClientRef>\r\n");
    head.append("\t</ReqClientID>\r\n");
    return head;
}

namespace {
// Shared by the GET and the POST requests; Keep-Alive asks the server to keep the connection open
// after the reply.
void AppendCommonHeaders(std::string& text, std::string_view host) {
    text.append("User-Agent: ").append(datawire::kUserAgent).append("\r\n");
    text.append("Host: ").append(host).append("\r\n");
    text.append("Accept: */*\r\n");
    text.append("Connection: Keep-Alive\r\n");
    text.append("Cache-Control: no-cache\r\n");
}
}  // namespace

// Content-Length is the byte count of `xml` alone; a 500-byte XML gives "Content-Length: 500", and
// the body follows the blank line directly. The 256 extra bytes reserved are for the request line
// and headers.
std::string DatawireHttpPost(std::string_view host, std::string_view xml) {
    std::string text;
    text.reserve(xml.size() + host.size() + 256);
    text.append("POST ").append(datawire::kRequestPath).append(" HTTP/1.1\r\n");
    AppendCommonHeaders(text, host);
    text.append("Content-Length: ").append(std::to_string(xml.size())).append("\r\n");
    text.append("\r\n");
    text.append(xml);
    return text;
}

// A GET with no body, so it has no Content-Length and ends at the blank line.
std::string DatawireDiscoveryRequestText(std::string_view host) {
    std::string text;
    text.append("GET ").append(datawire::kDiscoveryPath).append(" HTTP/1.1\r\n");
    AppendCommonHeaders(text, host);
    text.append("\r\n");
    return text;
}

// The body holds only the ServiceID and no payload, so nothing here is wiped.
std::string DatawirePingRequestText(std::string_view host, const DatawireIdentity& id,
                                    std::string_view client_ref, std::string_view service_id) {
    std::string body = "\t<Ping>\r\n";
    AppendServiceId(body, service_id);
    body.append("\t</Ping>\r\n");
    return Body(host, DatawireXmlHead(id, client_ref), body);
}

// `service_id` comes from the caller, whereas InitiateSession always sends datawire::kServiceId.
std::string DatawireTransactionRequestText(std::string_view host, const DatawireIdentity& id,
                                           std::string_view client_ref, std::string_view service_id,
                                           std::string_view payload) {
    std::string body = "\t<Transaction>\r\n";
    const TextWiper wipe(body);
    AppendServiceId(body, service_id);
    AppendPayload(body, payload);
    body.append("\t</Transaction>\r\n");
    return Body(host, DatawireXmlHead(id, client_ref), body);
}

std::string DatawireInitiateSessionRequestText(std::string_view host, const DatawireIdentity& id,
                                               std::string_view client_ref, std::string_view payload) {
    std::string body = "\t<InitiateSession>\r\n";
    const TextWiper wipe(body);
    AppendServiceId(body, datawire::kServiceId);
    AppendPayload(body, payload);
    body.append("\t</InitiateSession>\r\n");
    return Body(host, DatawireXmlHead(id, client_ref), body);
}

// The session context comes before the payload, as in TerminateSession.
std::string DatawireSessionTransactionRequestText(std::string_view host, const DatawireIdentity& id,
                                                  std::string_view client_ref,
                                                  std::string_view session_context,
                                                  std::string_view payload) {
    std::string body = "\t<SessionTransaction>\r\n";
    const TextWiper wipe(body);
    AppendSessionContext(body, session_context);
    AppendPayload(body, payload);
    body.append("\t</SessionTransaction>\r\n");
    return Body(host, DatawireXmlHead(id, client_ref), body);
}

// Sends an empty Payload element; the body holds no card data and has no wiper.
std::string DatawireTerminateSessionRequestText(std::string_view host, const DatawireIdentity& id,
                                                std::string_view client_ref,
                                                std::string_view session_context) {
    std::string body = "\t<TerminateSession>\r\n";
    AppendSessionContext(body, session_context);
    body.append("\t\t<Payload></Payload>\r\n");
    body.append("\t</TerminateSession>\r\n");
    return Body(host, DatawireXmlHead(id, client_ref), body);
}

// Tests explicit ASCII ranges rather than isalnum, so the locale has no effect. For example "A1-"
// becomes "A1|2d" and byte 0xFF becomes "|ff". The reserve covers the worst case of three bytes
// out for each byte in.
std::string PayloadEscape(std::string_view payload) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(payload.size() * 3);
    for (char ch : payload) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            out.push_back(ch);
        } else {
            out.push_back('|');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

// The index always moves three places past a "|", whatever number of hex digits followed it. Thus
// "|41" gives 'A', "|4g" gives byte 0x04 with the 'g' consumed, and a trailing "|4" gives 0x04 and
// ends the loop.
std::string PayloadUnescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '|') {
            out.push_back(text[i]);
            ++i;
            continue;
        }
        // Up to two hex digits; parsing stops at the first non-hex one, as a base-16 number
        // read from those two characters would.
        unsigned value = 0;
        // At most two digits are read (k up to i + 2), and never past the end of the text.
        for (std::size_t k = i + 1; k < text.size() && k <= i + 2; ++k) {
            const int d = HexDigit(text[k]);
            if (d < 0) break;
            value = value * 16 + static_cast<unsigned>(d);
        }
        out.push_back(static_cast<char>(static_cast<unsigned char>(value)));
        i += 3;
    }
    return out;
}

// Builds each line without its CRs and checks the headers when its LF arrives. At an empty line it
// compares the bytes still to come with `expected`. That starts at the whole size, which the
// remainder can never equal, so without Content-Length the response never counts as complete.
// Example: Content-Length 5 with 5 bytes after the blank line gives true; with 3 bytes it gives
// false, and receiving goes on.
bool IsResponseComplete(std::string_view received, bool& connection_close) {
    connection_close = false;
    long long expected = static_cast<long long>(received.size());
    std::string line;
    for (std::size_t i = 0; i < received.size(); ++i) {
        const char c = received[i];
        if (c == '\r') continue;
        if (c != '\n') {
            line.push_back(c);
            continue;
        }
        if (!line.empty()) {
            if (line[0] == 'c' || line[0] == 'C') {
                if (StartsWithNoCase(line, "CONTENT-LENGTH:")) {
                    // The character after the colon is skipped whatever it is.
                    expected = DecimalValue(SafeSub(line, 16));
                } else if (StartsWithNoCase(line, "CONNECTION:")) {
                    // "CONNECTION:" is 11 characters, so index 11 is skipped and indexes 12 to 16
                    // must read CLOSE. "Connection: close" sets the flag; "Connection:close" does
                    // not.
                    connection_close = StartsWithNoCase(SafeSub(line, 12, 5), "CLOSE");
                }
            }
            line.clear();
            continue;
        }
        // With Content-Length 0, or one that parsed as 0, the response is complete at the blank
        // line even if more bytes follow.
        if (expected == 0) return true;
        // i + 1 never exceeds the size here, so the unsigned subtraction cannot wrap.
        if (static_cast<long long>(received.size() - (i + 1)) == expected) return true;
    }
    return false;
}

// Only lines already ended by '\n' are looked at, and the scan stops at the first empty line. A
// later Content-Length line with digits replaces an earlier one, while one without digits leaves
// it unchanged. "Content-Length:  120\r\n" gives 120.
long long AnnouncedContentLength(std::string_view received) {
    long long announced = -1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < received.size(); ++i) {
        if (received[i] != '\n') continue;
        std::string_view line = received.substr(line_start, i - line_start);
        line_start = i + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;  // end of the head
        constexpr std::string_view kName = "CONTENT-LENGTH:";
        if (!StartsWithNoCase(line, kName)) continue;
        std::size_t p = kName.size();
        while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
        long long value = 0;
        bool any = false;
        for (; p < line.size() && line[p] >= '0' && line[p] <= '9'; ++p) {
            any = true;
            const int digit = line[p] - '0';
            // Checks value * 10 + digit against LLONG_MAX before computing it. Once the value
            // reaches LLONG_MAX it stays there, because LLONG_MAX always exceeds (LLONG_MAX -
            // digit) / 10.
            value = value > (LLONG_MAX - digit) / 10 ? LLONG_MAX : value * 10 + digit;
        }
        if (any) announced = value;
    }
    return announced;
}

// Only the exact tag "<name>" matches, so the same element written with attributes is not found.
// Entities are not unescaped, and the first occurrence wins.
std::string ElementText(std::string_view document, std::string_view name) {
    const std::string open = "<" + std::string(name) + ">";
    const std::string close = "</" + std::string(name) + ">";
    const std::size_t start = document.find(open);
    if (start == std::string_view::npos) return std::string();
    const std::size_t text_start = start + open.size();
    const std::size_t end = document.find(close, text_start);
    if (end == std::string_view::npos) return std::string();
    return std::string(document.substr(text_start, end - text_start));
}

// The element ends at its closing tag when one follows, and otherwise at the first "/>" after it.
// So `inner` can span the element's content and child elements, and the attribute search covers
// all of it.
std::string AttributeValue(std::string_view document, std::string_view element, std::string_view attribute) {
    const std::string open = "<" + std::string(element);
    const std::size_t start = document.find(open);
    if (start == std::string_view::npos) return std::string();
    std::size_t end = document.find("</" + std::string(element) + ">", start);
    if (end == std::string_view::npos) end = document.find("/>", start);
    const std::size_t inner_start = start + open.size();
    if (end == std::string_view::npos || end < inner_start) return std::string();
    const std::string_view inner = document.substr(inner_start, end - inner_start);

    // The value starts after the first quote of either kind that follows "attribute=", and it runs
    // to the matching quote or to the end of `inner`.
    const std::size_t eq = inner.find(std::string(attribute) + "=");
    if (eq == std::string_view::npos) return std::string();
    std::size_t i = eq + attribute.size() + 1;
    while (i < inner.size() && inner[i] != '"' && inner[i] != '\'') ++i;
    if (i >= inner.size()) return std::string();
    const char quote = inner[i++];
    std::string value;
    while (i < inner.size() && inner[i] != quote) value.push_back(inner[i++]);

    std::size_t b = 0, e = value.size();
    while (b < e && IsSpace(value[b])) ++b;
    while (e > b && IsSpace(value[e - 1])) --e;
    return value.substr(b, e - b);
}

namespace {
// Keys are full five-digit codes; any key not listed gives "Unknown Datawire Error".
const char* DatawireErrorEntry(std::int64_t key) {
    switch (key) {
        case 50001: return "Invalid Datawire ID (DID) Specified";
        case 50002: return "Invalid Packet ID Specified (Datawire)";
        case 50003: return "Invalid Destination IP (Datawire)";
        case 50004: return "Invalid Destination Port (Datawire)";
        case 50005: return "Invalid Data Length (Datawire)";
        case 50006: return "Invalid Session ID (Datawire)";
        case 50007: return "Socket Error(Datawire)";
        case 50008: return "Network or Bad Address (Datawire)";
        case 50009: return "Send Error (Datawire)";
        case 50010: return "Receive Error (Datawire)";
        case 50011: return "Response Timed Out (DataWire)";
        case 50012: return "Insane Packet (Datawire)";
        case 50013: return "Authentication Error Check DID MID TID";
        case 50014: return "NULL Query (Datawire)";
        case 50015: return "NULL Response (Datawire)";
        case 50016: return "Server Not Available (Datawire)";
        case 50030: return "System is Out of Memory! (Datawire)";
        case 50035: return "Invalid Service Name (Datawire)";
        case 50037: return "Session Already Exists (Datawire)";
        case 50038: return "Service Discovery Unavailable (Datawire)";
        case 50039: return "Internal Error (Datawire)";
        case 50040: return "The Host Service is not in service (Datawire)";
        case 50041: return "XML Error From Datawire - Check TIDS(Parameters)";
        case 50042: return "HTTP Error\t(Datawire)";
        case 50043: return "Internet Error (Datawire)";
        case 50044: return "Bad Url Error (Datawire)";
        case 50045: return "No Service (Datawire)";
        case 50046: return "XML (Parser) Error From Datawire - Check TIDS(Parameters)";
        case 50047: return "Overflow on Request (Datawire)";
        case 50048: return "Bad Response (Datawire)";
        case 50049: return "Package Stopped (Datawire)";
        case 50050: return "Other Error  (Datawire)";
        case 50051: return "Overflow on Response (Datawire)";
        case 50052: return "Internet Timeout (Datawire)";
        case 50053: return "Send Error from Datawire";
        case 50054: return "Receive error From Datawire";
        case 50200: return "Host is Busy (Datawire)";
        case 50201: return "Host is not Available (Datawire)";
        case 50202: return "Unable To Connect Host (Datawire)";
        case 50203: return "Host Disconnected (Datawire)";
        case 50204: return "Unknown Host Com Error (Datawire)";
        case 50205: return "No Response (Datawire)";
        case 50206: return "Unable To Send (Datawire)";
        case 50999: return "TimeStamp Expired (Datawire)";
        default: return "Unknown Datawire Error";
    }
}
}  // namespace

std::string DatawireErrorText(std::int32_t code) {
    // Code 13 looks up 50013 and gives "DW:13 Authentication Error Check DID MID TID"; 50013 gives
    // the same text after "DW:50013". The printed number is always the code as passed.
    const std::int64_t key = code >= 1000 ? code : static_cast<std::int64_t>(code) + 50000;
    return "DW:" + std::to_string(code) + " " + DatawireErrorEntry(key);
}

// Matching is exact and case-sensitive. Any other text, including the empty text from a missing
// attribute, maps to datawire::kOtherError (50050).
std::int32_t DatawireStatusCode(std::string_view status_code) {
    if (status_code == "OK") return 0;
    if (status_code == "AuthenticationError") return 50013;
    if (status_code == "UnknownServiceID") return 50040;
    if (status_code == "PackageWasStopped") return 50049;
    if (status_code == "WrongSessionContext") return 50006;
    if (status_code == "Timeout") return 50011;
    if (status_code == "XMLError") return 50041;
    return datawire::kOtherError;
}

// Covers 50001-50004, 50006-50011, 50013, 50016 and 50200-50206. 50005, 50012 and
// datawire::kBadResponse (50048) are not retried.
bool IsRetryableDatawireCode(std::int32_t code) {
    return (code >= 50001 && code <= 50004) || (code >= 50006 && code <= 50011) || code == 50013 ||
           code == 50016 || (code >= 50200 && code <= 50206);
}

// " 42abc" gives 42 and "" gives 0. "99999999999" gives INT32_MAX and "-99999999999" gives
// INT32_MIN.
std::int32_t DecimalValue(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && IsSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > std::numeric_limits<std::int32_t>::max()) {
            // Pinning at max + 1 rather than max lets "-2147483648" negate to exactly INT32_MIN
            // while still stopping growth.
            value = static_cast<long long>(std::numeric_limits<std::int32_t>::max()) + 1;
            // Keep consuming digits without growing further.
        }
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

// The checks run in a fixed order, and the first failure is returned: HTTP status, then the Status
// element's StatusCode, then ReturnCode. Both searches run over the whole received text, head
// included.
DatawirePrologue CheckDatawirePrologue(std::string_view received) {
    DatawirePrologue out;
    int status = -1;
    if (received.substr(0, 5) == "HTTP/") {
        // Offset 9 is where the status starts in "HTTP/1.1 200 OK"; text that is not numeric reads
        // 0 and is turned into -1.
        status = DecimalValue(SafeSub(received, 9, 3));
        if (status == 0) status = -1;
    }
    if (status != 200) {
        out.kind = DatawirePrologue::Kind::HttpStatus;
        out.http_status = status;
        return out;
    }
    out.http_status = status;
    // A 200 response with no StatusCode attribute maps to 50050 and is reported as a Datawire
    // error.
    const std::int32_t status_code = DatawireStatusCode(AttributeValue(received, "Status", "StatusCode"));
    if (status_code != 0) {
        out.kind = DatawirePrologue::Kind::DatawireError;
        out.code = status_code;
        return out;
    }
    // A missing ReturnCode element reads as 0 and passes.
    const std::int32_t return_code = DecimalValue(ElementText(received, "ReturnCode"));
    if (return_code != 0) {
        out.kind = DatawirePrologue::Kind::DatawireError;
        out.code = return_code;
        return out;
    }
    return out;
}

std::string TrimDiscoveryUrl(std::string url) {
    const std::size_t sd = url.rfind("/sd");
    if (sd != std::string::npos) url.erase(sd);
    if (url.find("https://") != std::string::npos) url.erase(0, 8);
    return url;
}

// Collects URL elements in order and stops at the first one without a closing tag; the result is
// empty when there are none.
std::vector<std::string> DiscoveryUrls(std::string_view received) {
    std::vector<std::string> urls;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t open = received.find("<URL>", pos);
        if (open == std::string_view::npos) break;
        const std::size_t start = open + 5;
        const std::size_t close = received.find("</URL>", start);
        if (close == std::string_view::npos) break;
        urls.push_back(TrimDiscoveryUrl(std::string(received.substr(start, close - start))));
        pos = close + 6;
    }
    return urls;
}

}  // namespace vendrix
