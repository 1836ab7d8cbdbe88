#pragma once
#include <chrono>
#include <string>

#include "config/ParameterStore.h"
#include "transaction/CRequest.h"
#include "transaction/HostFieldList.h"

namespace vendrix {

// Clock values written into the debit messages, taken once per message.
struct HostMessageTime {
    std::string localDateTime;  // field 37: local "%y%m%d%H%M%S"
    std::string traceNumber;    // field 38: tenths of a second since 1601, last 6 digits

    static HostMessageTime At(std::chrono::system_clock::time_point now);
};

// Turns a CRequest into the host authorization / reversal / balance message: header, presence
// map, type code, fields. Pure: it reads the request and the parameter snapshot it was given and
// writes only `hostRequest`, `indicators` and (debit sale) `refNoOut`. Any thread may use its
// own builder; the builder keeps only a copy of the four parameters it needs.
class HostRequestBuilder {
public:
    explicit HostRequestBuilder(const ParameterStore& params);

    // Sets `indicators` to 20 spaces, then builds the message for the request's operation
    // into `hostRequest`. Always succeeds.
    void Build(CRequest& request, std::chrono::system_clock::time_point now) const;
    void Build(CRequest& request, const HostMessageTime& time) const;

    // ---- pieces, exposed for the tests and the settlement code -------------------------------
    // "E." + last 12 of the merchant id + last 6 of the terminal id + FS.
    static std::string Header(const std::string& merchantId, const std::string& terminalId);
    // header + presence map + FS + type code + FS + field values.
    static std::string Message(const std::string& header, const std::string& typeCode,
                               const HostFieldList& fields);
    // "A068211", and with FSA amounts the healthcare amount entries.
    static std::string PartialAuthBlock(const CRequest& request, bool withFsa);
    // "A0491" + CVV right-aligned in 4; empty unless the CVV is one or more digits only.
    static std::string CvvPiece(const std::string& cvvData);
    static std::string TokenPiece();
    static std::string A069Piece();
    // "A0SD" + length + "LN008" + lane id left-padded with "0" to 8.
    static std::string LanePiece(const std::string& laneId);
    // Field 45: zip (9, space-padded) + address (20, space-padded).
    static std::string ZipField(const std::string& zip, const std::string& address);
    // Whole cents left-padded with "0" to 12.
    static std::string Amount12(const std::string& cents);
    // "R0SP" + length + token items rebuilt from "TK:" + a + "|" + b; empty for an empty token.
    static std::string TokenReversalPiece(const std::string& originalToken);
    // True when a digit string of cents is at least 1.
    static bool IsPositiveAmount(const std::string& cents);

private:
    std::string BuildCreditAuthorization(CRequest& request) const;
    std::string BuildBalanceInquiry(CRequest& request) const;
    std::string BuildDebitSale(CRequest& request, const HostMessageTime& time) const;
    std::string BuildDebitReversal(CRequest& request, const HostMessageTime& time) const;
    std::string BuildCreditReversal(CRequest& request) const;
    std::string BuildFsaSale(CRequest& request) const;
    std::string BuildFsaReversal(CRequest& request) const;

    std::string header_;
    bool useToken_ = false;
};

// Convenience for callers that hold a parameter snapshot: builds with the current time.
void BuildHostRequest(CRequest& request, const ParameterStore& params);

}  // namespace vendrix
