/*
 * Pins the free functions that build and read Datawire traffic: the exact request text for each
 * kind, payload escaping and its inverse, the check for a whole HTTP reply, the small XML readers,
 * error texts and retryable codes, the reply prologue check, discovery URL trimming and the
 * clamped decimal parser. Each test calls the functions directly on literal input, with no network
 * involved.
 */
#include "host/DatawireMessages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vendrix {
namespace {

// The identity's three parts show up in Head(): the first as DID, and the second and third joined
// by '|' inside Auth.
const DatawireIdentity kId{"00011122233344455566", "445566778899", "001"};
const char* const kRef = "0336001V000500";

// The expected XML opening shared by every POST body: CRLF line ends, tab indentation, and kRef as
// ClientRef.
std::string Head() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
           "<Request>\r\n"
           "\t<ReqClientID>\r\n"
           "\t\t<DID>00011122233344455566</DID>\r\n"
           "\t\t<App>CORVANEVENDRIXXML</App>\r\n"
           "\t\t<Auth>445566778899|001</Auth>\r\n"
           "\t\t<ClientRef>0336001V000500</ClientRef>\r\n"
           "\t</ReqClientID>\r\n";
}

// Wraps an XML body in the expected POST header. Content-Length is the body's byte count, and the
// blank line follows it.
std::string Post(const std::string& xml) {
    return "POST /sd HTTP/1.1\r\n"
           "User-Agent: vxnapi_xml_3_2_0_19\r\n"
           "Host: dw1.example.com:8443\r\n"
           "Accept: */*\r\n"
           "Connection: Keep-Alive\r\n"
           "Cache-Control: no-cache\r\n"
           "Content-Length: " +
           std::to_string(xml.size()) + "\r\n\r\n" + xml;
}

// Discovery is a GET with no body, so the text ends at the blank line after the headers and has no
// Content-Length.
TEST(DatawireRequestText, DiscoveryIsABareGet) {
    EXPECT_EQ(DatawireDiscoveryRequestText("sd1.example.com"),
              "GET /sd/104 HTTP/1.1\r\n"
              "User-Agent: vxnapi_xml_3_2_0_19\r\n"
              "Host: sd1.example.com\r\n"
              "Accept: */*\r\n"
              "Connection: Keep-Alive\r\n"
              "Cache-Control: no-cache\r\n"
              "\r\n");
}

// Each request kind is compared whole. Payloads pass through PayloadEscape, so a space becomes
// |20. The initiate text takes no service argument yet still carries ServiceID 104. Session
// transaction and terminate carry SessionContext instead, and terminate sends an empty Payload
// element.
TEST(DatawireRequestText, EveryXmlRequestByteForByte) {
    const std::string host = "dw1.example.com:8443";
    EXPECT_EQ(DatawirePingRequestText(host, kId, kRef, "104"),
              Post(Head() + "\t<Ping>\r\n\t\t<ServiceID>104</ServiceID>\r\n\t</Ping>\r\n</Request>\r\n"));

    EXPECT_EQ(DatawireTransactionRequestText(host, kId, kRef, "104", "AB\x1C" "12\x03"),
              Post(Head() +
                   "\t<Transaction>\r\n\t\t<ServiceID>104</ServiceID>\r\n"
                   "\t\t<Payload>AB|1c12|03</Payload>\r\n\t</Transaction>\r\n</Request>\r\n"));

    EXPECT_EQ(DatawireInitiateSessionRequestText(host, kId, kRef, "HDR 1"),
              Post(Head() +
                   "\t<InitiateSession>\r\n\t\t<ServiceID>104</ServiceID>\r\n"
                   "\t\t<Payload>HDR|201</Payload>\r\n\t</InitiateSession>\r\n</Request>\r\n"));

    EXPECT_EQ(DatawireSessionTransactionRequestText(host, kId, kRef, "CTX-9", "D1"),
              Post(Head() +
                   "\t<SessionTransaction>\r\n\t\t<SessionContext>CTX-9</SessionContext>\r\n"
                   "\t\t<Payload>D1</Payload>\r\n\t</SessionTransaction>\r\n</Request>\r\n"));

    EXPECT_EQ(DatawireTerminateSessionRequestText(host, kId, kRef, "CTX-9"),
              Post(Head() +
                   "\t<TerminateSession>\r\n\t\t<SessionContext>CTX-9</SessionContext>\r\n"
                   "\t\t<Payload></Payload>\r\n\t</TerminateSession>\r\n</Request>\r\n"));
}

// The total size equals the header end plus four plus 1234, so nothing follows the body.
TEST(DatawireRequestText, ContentLengthCountsTheXmlBytes) {
    const std::string text = DatawireHttpPost("h", std::string(1234, 'x'));
    EXPECT_NE(text.find("Content-Length: 1234\r\n\r\n"), std::string::npos);
    EXPECT_EQ(text.size(), text.find("\r\n\r\n") + 4 + 1234);
}

// Only ASCII letters and digits pass through. Every other byte, including '|' itself and NUL,
// becomes '|' plus two lowercase hex digits, which keeps the escape reversible.
TEST(DatawirePayload, EscapeKeepsOnlyLettersAndDigits) {
    EXPECT_EQ(PayloadEscape("A 1."), "A|201|2e");
    EXPECT_EQ(PayloadEscape("abcXYZ0189"), "abcXYZ0189");
    EXPECT_EQ(PayloadEscape(std::string("\x1C\x03\xFF\x00|", 5)), "|1c|03|ff|00|7c");
    EXPECT_EQ(PayloadEscape(""), "");
}

// All 256 byte values survive a round trip, and unescape also accepts uppercase hex digits.
TEST(DatawirePayload, UnescapeRoundTripsEveryByte) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    EXPECT_EQ(PayloadUnescape(PayloadEscape(all)), all);
    EXPECT_EQ(PayloadUnescape("A|201|2E"), "A 1.");
}

// A '|' always yields one byte. It consumes up to the next two characters, stopping at the end of
// input, and its value ends at the first non-hex character. So '|zz9' gives 0 then a literal 9,
// '|4z' gives 4, and a lone trailing '|' gives NUL.
TEST(DatawirePayload, UnescapeNeverReadsPastTheEnd) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"AB|", std::string("AB\0", 3)},
        {"AB|4", "AB\x04"},
        {"|41|", std::string("A\0", 2)},
        {"|zz9", std::string("\0" "9", 2)},
        {"|4z", "\x04"},
    };
    for (const auto& c : cases) EXPECT_EQ(PayloadUnescape(c.in), c.out) << c.in;
}

// A reply is complete only when the head has ended and the body is exactly Content-Length bytes. A
// missing Content-Length, a longer body or empty input all count as incomplete. Header names and
// the close value match regardless of case, and bare LF line ends are accepted.
TEST(DatawireCompleteness, ContentLengthDecidesAndConnectionCloseIsFlagged) {
    struct Case {
        const char* name;
        std::string text;
        bool complete;
        bool close;
    } cases[] = {
        {"body split, first part", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345", false, false},
        {"body whole", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n1234567890", true, false},
        {"head not ended", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", false, false},
        {"zero length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true, false},
        {"no content length", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n<Response/>", false, false},
        {"lower case names", "HTTP/1.1 200 OK\r\ncontent-length: 3\r\nconnection: close\r\n\r\nabc", true, true},
        {"mixed case close", "HTTP/1.1 200 OK\r\nConnection: ClOsE\r\nContent-Length: 2\r\n\r\nab", true, true},
        {"keep-alive", "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nab", true, false},
        {"bare LF lines", "HTTP/1.1 200 OK\nContent-Length: 2\n\nab", true, false},
        {"body longer than announced", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabc", false, false},
        {"empty", "", false, false},
    };
    for (const auto& c : cases) {
        // close starts as the opposite of the expected value, which shows the function writes it
        // in every case, complete or not.
        bool close = !c.close;
        EXPECT_EQ(IsResponseComplete(c.text, close), c.complete) << c.name;
        EXPECT_EQ(close, c.close) << c.name;
    }
}

// The body holds its own blank line, so completeness must come from the first header end plus
// Content-Length. Every shorter prefix is incomplete.
TEST(DatawireCompleteness, BodyWithBlankLinesCompletesOnlyAtTheEnd) {
    const std::string body = "<A>\r\n\r\n</A>\r\n";
    const std::string text = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    bool close = false;
    EXPECT_TRUE(IsResponseComplete(text, close));
    for (std::size_t cut = 0; cut < text.size(); ++cut)
        EXPECT_FALSE(IsResponseComplete(std::string_view(text).substr(0, cut), close)) << cut;
}

// ElementText finds only a bare <Name> opening tag and returns empty when the element is missing,
// unclosed or has attributes. AttributeValue accepts single or double quotes, trims spaces inside
// them and needs the tag's closing '>'. An unclosed quote yields the text up to the tag's end.
TEST(DatawireXml, ElementTextAndAttributeValue) {
    const std::string doc =
        "<Response><Status StatusCode=\" AuthenticationError \">x</Status>"
        "<ReturnCode>000</ReturnCode><Payload></Payload><Empty/><Q a='1' b=\"2\"/></Response>";
    EXPECT_EQ(ElementText(doc, "ReturnCode"), "000");
    EXPECT_EQ(ElementText(doc, "Payload"), "");
    EXPECT_EQ(ElementText(doc, "Missing"), "");
    EXPECT_EQ(ElementText("<A>open only", "A"), "");
    EXPECT_EQ(ElementText("<A x=\"1\">v</A>", "A"), "");  // tags with attributes are not found

    EXPECT_EQ(AttributeValue(doc, "Status", "StatusCode"), "AuthenticationError");
    EXPECT_EQ(AttributeValue(doc, "Q", "a"), "1");
    EXPECT_EQ(AttributeValue(doc, "Q", "b"), "2");
    EXPECT_EQ(AttributeValue(doc, "Q", "c"), "");
    EXPECT_EQ(AttributeValue("<Status StatusCode=\"OK\"/>", "Status", "StatusCode"), "OK");
    EXPECT_EQ(AttributeValue("<Status StatusCode=\"OK\"", "Status", "StatusCode"), "");  // no end
    EXPECT_EQ(AttributeValue("<Status StatusCode=OK/>", "Status", "StatusCode"), "");    // no quote
    EXPECT_EQ(AttributeValue("<Status StatusCode=\"unterminated/>", "Status", "StatusCode"), "unterminated");
}

// Each text is "DW:", the code, then a fixed description, compared verbatim: the tab in 50042, the
// double space in 50050 and the capital W in 50011 all count. Codes without an entry, including
// negative ones, get Unknown Datawire Error.
TEST(DatawireErrorTextTest, LooksUpCodesAndShortCodes) {
    EXPECT_EQ(DatawireErrorText(50013), "DW:50013 Authentication Error Check DID MID TID");
    EXPECT_EQ(DatawireErrorText(50048), "DW:50048 Bad Response (Datawire)");
    EXPECT_EQ(DatawireErrorText(5), "DW:5 Invalid Data Length (Datawire)");
    EXPECT_EQ(DatawireErrorText(50042), "DW:50042 HTTP Error\t(Datawire)");
    EXPECT_EQ(DatawireErrorText(50050), "DW:50050 Other Error  (Datawire)");
    EXPECT_EQ(DatawireErrorText(50011), "DW:50011 Response Timed Out (DataWire)");
    EXPECT_EQ(DatawireErrorText(999), "DW:999 TimeStamp Expired (Datawire)");
    EXPECT_EQ(DatawireErrorText(50206), "DW:50206 Unable To Send (Datawire)");
    EXPECT_EQ(DatawireErrorText(1000), "DW:1000 Unknown Datawire Error");
    EXPECT_EQ(DatawireErrorText(50017), "DW:50017 Unknown Datawire Error");
    EXPECT_EQ(DatawireErrorText(-7), "DW:-7 Unknown Datawire Error");
}

// Scans a window around the 50000 range and compares the exact set found. 50005 and 50012 are
// absent, matching the channel test's no-retry cases, and 0 is not retryable.
TEST(DatawireErrorTextTest, RetryableCodes) {
    std::vector<int> retryable;
    for (int code = 49990; code <= 51000; ++code)
        if (IsRetryableDatawireCode(code)) retryable.push_back(code);
    const std::vector<int> expected = {50001, 50002, 50003, 50004, 50006, 50007, 50008, 50009, 50010, 50011,
                                       50013, 50016, 50200, 50201, 50202, 50203, 50204, 50205, 50206};
    EXPECT_EQ(retryable, expected);
    EXPECT_FALSE(IsRetryableDatawireCode(0));
}

// A status line that does not start with HTTP or has no number gives HttpStatus with -1, and a 500
// gives HttpStatus with 500. At 200, the StatusCode attribute maps to a code, and a missing Status
// becomes 50050. With OK, a non-zero ReturnCode becomes the code, and OK without a ReturnCode is
// Ok.
TEST(DatawirePrologueTest, StatusLineStatusAttributeAndReturnCode) {
    using K = DatawirePrologue::Kind;
    struct Case {
        const char* name;
        std::string text;
        K kind;
        int http;
        int code;
    } cases[] = {
        {"ok", "HTTP/1.1 200 OK\r\n\r\n<Status StatusCode=\"OK\"/><ReturnCode>000</ReturnCode>", K::Ok, 200, 0},
        {"500", "HTTP/1.1 500 Internal Server Error\r\n\r\n", K::HttpStatus, 500, 0},
        {"not http", "XTTP/1.1 200 OK\r\n\r\n", K::HttpStatus, -1, 0},
        {"short", "HTTP/1.1", K::HttpStatus, -1, 0},
        {"no number", "HTTP/1.1 abc\r\n", K::HttpStatus, -1, 0},
        {"auth", "HTTP/1.1 200 OK\r\n\r\n<Status StatusCode=\"AuthenticationError\"/>", K::DatawireError, 200, 50013},
        {"unknown service", "HTTP/1.1 200 OK\r\n\r\n<Status StatusCode=\"UnknownServiceID\"/>", K::DatawireError, 200, 50040},
        {"stopped", "HTTP/1.1 200 OK\r\n\r\n<Status StatusCode=\"PackageWasStopped\"/>", K::DatawireError, 200, 50049},
        {"context", "HTTP/1.1 200 OK\r\n\r\n<Status StatusCode=\"WrongSessionContext\"/>", K::DatawireError, 200, 50006},
        {"timeout", "HTTP/1.1 200 OK\r\n\r\n<Status StatusCode=\"Timeout\"/>", K::DatawireError, 200, 50011},
        {"xml", "HTTP/1.1 200 OK\r\n\r\n<Status StatusCode=\"XMLError\"/>", K::DatawireError, 200, 50041},
        {"other", "HTTP/1.1 200 OK\r\n\r\n<Status StatusCode=\"OtherError\"/>", K::DatawireError, 200, 50050},
        {"no status", "HTTP/1.1 200 OK\r\n\r\n<Response/>", K::DatawireError, 200, 50050},
        {"return code 5", "HTTP/1.1 200 OK\r\n\r\n<Status StatusCode=\"OK\"/><ReturnCode>5</ReturnCode>", K::DatawireError, 200, 5},
        {"no return code", "HTTP/1.1 200 OK\r\n\r\n<Status StatusCode=\"OK\"></Status>", K::Ok, 200, 0},
    };
    for (const auto& c : cases) {
        const DatawirePrologue p = CheckDatawirePrologue(c.text);
        EXPECT_EQ(p.kind, c.kind) << c.name;
        EXPECT_EQ(p.http_status, c.http) << c.name;
        EXPECT_EQ(p.code, c.code) << c.name;
    }
}

TEST(DatawireDiscovery, UrlsAreTrimmedToHostTexts) {
    EXPECT_EQ(TrimDiscoveryUrl("https://dw1.example.com/sd"), "dw1.example.com");
    EXPECT_EQ(TrimDiscoveryUrl("https://dw1.example.com:8443/sd/sd"), "dw1.example.com:8443/sd");
    EXPECT_EQ(TrimDiscoveryUrl("dw2.example.com"), "dw2.example.com");
    EXPECT_EQ(DiscoveryUrls("<URL>https://a/sd</URL><URL>https://b/sd</URL><URL>unterminated"),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(DiscoveryUrls("<Response/>").empty());
}

// Like atoi, it skips leading spaces, takes a sign, stops at the first non-digit and gives 0 when
// no digit starts the text. Out-of-range values clamp to the 32-bit int limits.
TEST(DatawireDecimal, ParsesLikeAtoiWithoutOverflow) {
    EXPECT_EQ(DecimalValue(" 42abc"), 42);
    EXPECT_EQ(DecimalValue("-17"), -17);
    EXPECT_EQ(DecimalValue("x1"), 0);
    EXPECT_EQ(DecimalValue("99999999999999999999"), 2147483647);
    EXPECT_EQ(DecimalValue("-99999999999999999999"), -2147483647 - 1);
}

}  // namespace
}  // namespace vendrix
