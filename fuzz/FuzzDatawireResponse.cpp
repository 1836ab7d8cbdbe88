// A Datawire HTTP response as the channel collects it: the completeness check, the announced
// size, the status and return code checks, the payload and the discovery URLs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/DatawireMessages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    bool close = false;
    vendrix::IsResponseComplete(text, close);
    vendrix::AnnouncedContentLength(text);
    vendrix::CheckDatawirePrologue(text);
    const std::string payload = vendrix::ElementText(text, "Payload");
    const std::string clear = vendrix::PayloadUnescape(payload);
    if (vendrix::PayloadUnescape(vendrix::PayloadEscape(clear)) != clear) __builtin_trap();
    vendrix::ElementText(text, "SessionContext");
    vendrix::AttributeValue(text, "Status", "StatusCode");
    vendrix::DecimalValue(vendrix::ElementText(text, "TransactionTimeMs"));
    for (const std::string& url : vendrix::DiscoveryUrls(text)) vendrix::TrimDiscoveryUrl(url);
    return 0;
}
