// The request envelope as the session receives it: kind character, the DC1 ... DC2 key block,
// STX and the hex payload, opened with a real key container; then the request's log rendering,
// masking and reply, which see the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "log/OutsideText.h"
#include "transaction/CRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    vendrix::RequestContext ctx = vendrix::fuzz::Context();
    vendrix::CRequest request;
    request.SetRequest(text, ctx);
    vendrix::LaneTextForLog(request.RenderForLog());
    if (request.kind == vendrix::RequestKind::Rejected) request.BuildErrorReply(ctx);
    return 0;
}
