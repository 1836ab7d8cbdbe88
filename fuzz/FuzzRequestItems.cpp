// The decrypted item list (NAME=VALUE items separated by FS) and every check of the request,
// card block decryption included; then the host message built from an accepted request.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "config/ParameterStore.h"
#include "log/OutsideText.h"
#include "transaction/CRequest.h"
#include "transaction/HostRequestBuilder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vendrix::RequestContext ctx = vendrix::fuzz::Context();
    vendrix::CRequest request;
    request.requestText.assign(reinterpret_cast<const char*>(data), size);
    request.ParseItems(ctx);
    vendrix::LaneTextForLog(request.RenderForLog());
    if (request.tranCodeId != vendrix::TranCodeId::None) {
        static const vendrix::ParameterStore params = vendrix::ParameterStore::Defaults();
        vendrix::BuildHostRequest(request, params);
    }
    return 0;
}
