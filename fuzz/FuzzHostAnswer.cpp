// The host's answer with its additional-data blocks, read for each kind of request. The first
// byte picks the transaction code and the card class; the rest is the answer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "log/OutsideText.h"
#include "transaction/BatchCounters.h"
#include "transaction/ResponseInterpreter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static vendrix::BatchCounters counters;
    vendrix::CRequest request;
    request.tranCodeId = static_cast<vendrix::TranCodeId>(1 + data[0] % static_cast<int>(vendrix::kLastTranCode));
    request.cardClass = (data[0] >> 5) % (vendrix::kCardClassBatch + 1);
    request.tranCodeName = vendrix::CRequest::TranCodeName(request.tranCodeId);
    request.kind = request.tranCodeId == vendrix::TranCodeId::BatchClose ? vendrix::RequestKind::Exclusive
                                                                         : vendrix::RequestKind::Encrypted;
    request.cardType = "VISA";
    request.purchase = "1000";
    request.authorize = "1000";
    request.hostResponse.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
    vendrix::HostTextForLog(request.hostResponse);
    const std::chrono::system_clock::time_point when{std::chrono::seconds(1765000000)};
    vendrix::ResponseInterpreter(counters).Interpret(request, when);
    vendrix::CRequest replied = request;
    replied.BuildReplyDocument(vendrix::fuzz::Context());
    return 0;
}
