#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vendrix {

class ParameterStore;

// Fixed values of the Datawire transport.
namespace datawire {
inline constexpr const char* kServiceId = "104";
inline constexpr const char* kDiscoveryPath = "/sd/104";
inline constexpr const char* kRequestPath = "/sd";
inline constexpr const char* kUserAgent = "vxnapi_xml_3_2_0_19";
inline constexpr const char* kApp = "CORVANEVENDRIXXML";
inline constexpr int kDefaultPort = 443;
inline constexpr std::uint32_t kResponseTimeoutMs = 35000;
inline constexpr std::int32_t kBadResponse = 50048;
inline constexpr std::int32_t kOtherError = 50050;
}  // namespace datawire

// The three identifiers every request head carries: parameters 3 (DID), 1 (MID), 2 (TID).
struct DatawireIdentity {
    std::string did;
    std::string merchant_id;
    std::string terminal_id;

    static DatawireIdentity FromParameters(const ParameterStore& params);
};

// Pure builders of the request texts, byte for byte as the service expects them. `host` is
// the host text as configured (it may carry ":port"); it goes to the HTTP Host line unchanged.
// Parameter values and the session context are inserted as they are: the parameter store admits
// only letters and digits for DID, MID and TID, and the session context is the service's own
// text echoed back verbatim.
std::string DatawireXmlHead(const DatawireIdentity& id, std::string_view client_ref);
std::string DatawireHttpPost(std::string_view host, std::string_view xml);
std::string DatawireDiscoveryRequestText(std::string_view host);
std::string DatawirePingRequestText(std::string_view host, const DatawireIdentity& id,
                                    std::string_view client_ref, std::string_view service_id);
std::string DatawireTransactionRequestText(std::string_view host, const DatawireIdentity& id,
                                           std::string_view client_ref, std::string_view service_id,
                                           std::string_view payload);
std::string DatawireInitiateSessionRequestText(std::string_view host, const DatawireIdentity& id,
                                               std::string_view client_ref, std::string_view payload);
std::string DatawireSessionTransactionRequestText(std::string_view host, const DatawireIdentity& id,
                                                  std::string_view client_ref,
                                                  std::string_view session_context,
                                                  std::string_view payload);
std::string DatawireTerminateSessionRequestText(std::string_view host, const DatawireIdentity& id,
                                                std::string_view client_ref,
                                                std::string_view session_context);

// Letters and digits pass; every other byte becomes "|" and two lowercase hex digits.
std::string PayloadEscape(std::string_view payload);
// "|" plus up to two hex digits becomes that byte; a "|" near the end uses what is left.
std::string PayloadUnescape(std::string_view text);

// Whether `received` holds a whole HTTP response: the blank line after the head, then exactly
// Content-Length bytes (or Content-Length 0). `connection_close` is set when a "Connection"
// header says close (any case) and cleared otherwise. Without Content-Length never complete.
bool IsResponseComplete(std::string_view received, bool& connection_close);

// The body size a response head announces in a complete "Content-Length:" line (the last one
// before the blank line ends the head); -1 when none has arrived. Values beyond what a long
// long holds read as LLONG_MAX.
long long AnnouncedContentLength(std::string_view received);

// The text between the first "<name>" and the next "</name>"; empty when either is missing.
std::string ElementText(std::string_view document, std::string_view name);
// The quoted value of `attribute` inside the first element whose tag starts with "<element",
// trimmed; empty when the element, its end or the attribute is missing.
std::string AttributeValue(std::string_view document, std::string_view element, std::string_view attribute);

// "DW:<code> <text>"; codes below 1000 are looked up as code + 50000.
std::string DatawireErrorText(std::int32_t code);
// The code for a StatusCode attribute value; 0 for "OK".
std::int32_t DatawireStatusCode(std::string_view status_code);
// Codes worth one more try on the same connection (the service or the host behind it was busy).
bool IsRetryableDatawireCode(std::int32_t code);

// Leading decimal value after optional white space and sign; 0 when there is none. Clamped to
// the 32-bit range instead of overflowing.
std::int32_t DecimalValue(std::string_view text);

// The outcome of the checks every response goes through before its kind-specific part.
struct DatawirePrologue {
    enum class Kind { Ok, HttpStatus, DatawireError };
    Kind kind = Kind::Ok;
    int http_status = 0;     // for HttpStatus: the status value, -1 for none or not HTTP
    std::int32_t code = 0;   // for DatawireError: the mapped status or the ReturnCode
};
DatawirePrologue CheckDatawirePrologue(std::string_view received);

// Every "<URL>...</URL>" of a discovery response in document order, each trimmed to the bare
// host text (scheme and "/sd..." removed).
std::vector<std::string> DiscoveryUrls(std::string_view received);
std::string TrimDiscoveryUrl(std::string url);

}  // namespace vendrix
