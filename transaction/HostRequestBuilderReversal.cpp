// Reversal and healthcare (FSA) messages of HostRequestBuilder.
#include "transaction/HostRequestBuilder.h"
#include "transaction/HostRequestBuilderDetail.h"

namespace vendrix {

using namespace host_message;

namespace {

// "R053" + amount: tells the host that the original was a partial approval.
std::string PartialReversalPiece(bool partialOriginal, const std::string& amount12) {
    // Empty when the original was not a partial approval, so the tail built from it is then only
    // the token piece.
    return partialOriginal ? "R053" + amount12 : std::string();
}

// False whenever the suffix is longer than the text; an empty suffix always matches.
bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Type "73" when cash back is positive and "71" otherwise; field 39 is sent only with type "73".
std::string HostRequestBuilder::BuildDebitReversal(CRequest& request, const HostMessageTime& time) const {
    const bool cashBack = IsPositiveAmount(request.cashBack);
    const std::string type = cashBack ? "73" : "71";
    const std::string& track = request.trackData;

    HostFieldList fields;
    fields.Add(3, request.authorize);
    // A track with "=" is split into account and expiry and sent like a keyed card (field 29
    // "01"); without one the whole track goes in field 4 with "90". Example: "1234=2512101" gives
    // field 5 "1234" and field 6 "1225".
    const std::size_t eq = track.find('=');
    if (eq != std::string::npos) {
        // The track's YYMM after "=" goes out as MMYY. A track cut short before the expiry
        // leaves field 6 empty rather than reading past it.
        const std::string yymm = track.size() >= eq + 5 ? track.substr(eq + 1, 4) : std::string();
        fields.Add(5, track.substr(0, eq));
        fields.Add(6, yymm.empty() ? std::string() : yymm.substr(2, 2) + yymm.substr(0, 2));
        fields.Add(29, "01");
    } else {
        fields.Add(4, track);
        fields.Add(29, "90");
    }
    // The key is left-padded with 'F' to 20 characters, so "ABC" becomes seventeen F's then "ABC";
    // a longer key is sent whole.
    fields.Add(21, "A056" + PadLeft(request.derivedKey, 20, 'F'));
    fields.Add(35, request.pinBlock);
    fields.Add(36, "9");
    fields.Add(37, time.localDateTime);
    fields.Add(38, request.refNoOut);  // the original sale's trace number
    if (cashBack) fields.Add(39, request.cashBack);
    fields.Add(30, "1");
    fields.Add(31, "00");

    // The type is written at position 0 of the indicators, which are widened to 20 characters
    // first if shorter.
    SetIndicators(request, 0, type);
    return Message(header_, type, fields);
}

// Fields 29, 30 and 31 and the partial flag are read from the original's indicators (positions
// 5-6, 7, 8-9 and 4). Slice fills any position past their end with spaces.
std::string HostRequestBuilder::BuildCreditReversal(CRequest& request) const {
    const std::string type = "31";
    const std::string& brand = request.cardType;
    const std::string& original = request.originalIndicators;
    const std::string amt = Amount12(request.authorize);

    HostFieldList fields;
    fields.Add(22, request.requestAuthCode);
    fields.Add(3, request.authorize);
    // An original that kept a token sends 19 spaces instead of the account.
    fields.Add(5, request.originalToken.empty() ? request.accountNumber : std::string(19, ' '));
    fields.Add(6, request.expiry);
    fields.Add(29, Slice(original, 5, 2));

    const bool partialOriginal = Slice(original, 4, 1) == "1";
    const std::string tail = PartialReversalPiece(partialOriginal, amt) + TokenReversalPiece(request.originalToken);
    // Only a 20-character value is used. Otherwise a one-letter placeholder plus spaces keeps the
    // same width. For VISA that is 4+20+2 = 5+21 = 26 characters before the amounts, and for M/C
    // it is 4+20+2+12 = 5+33 = 38.
    const bool haveAcq = request.acqRefDataIn.size() == 20;
    std::string data;
    if (IsBrand(brand, "VISA")) {
        data = haveAcq ? "R014" + request.acqRefDataIn + "  " + amt + amt
                       : "R014Y" + std::string(21, ' ') + amt + amt;
        data += tail;
    } else if (IsBrand(brand, "M/C")) {
        data = haveAcq ? "R014" + request.acqRefDataIn + "  " + std::string(12, ' ') + amt
                       : "R014P" + std::string(33, ' ') + amt;
        data += tail;
    } else if (IsBrand(brand, "AMEX")) {
        data = "R014" + std::string(34, ' ') + amt + tail;
    } else {
        data = tail;
    }
    if (!data.empty()) fields.Add(21, data);

    if (!request.zip.empty()) fields.Add(45, ZipField(request.zip, request.address));
    fields.Add(30, Slice(original, 7, 1));
    fields.Add(31, Slice(original, 8, 2));

    SetIndicators(request, 0, type);
    return Message(header_, type, fields);
}

// Only VISA and M/C get field 21; other brands send just the card, zip and code fields.
std::string HostRequestBuilder::BuildFsaSale(CRequest& request) const {
    const std::string type = "11";
    const std::string& brand = request.cardType;

    HostFieldList fields;
    fields.Add(3, request.authorize);
    AddCardFields(fields, request);

    if (IsBrand(brand, "VISA")) {
        fields.Add(21, "A014Y" + std::string(19, ' ') + "M " + std::string(24, '0') + PartialAuthBlock(request, true) +
                           "A0VI000" + A069Piece());
    } else if (IsBrand(brand, "M/C")) {
        fields.Add(21, "A014P" + std::string(19, ' ') + "M" + std::string(25, ' ') + PartialAuthBlock(request, true));
    }

    if (!request.zip.empty()) fields.Add(45, ZipField(request.zip, request.address));
    fields.Add(30, "1");
    fields.Add(31, KeyedVisaZipCode(request));

    SetIndicators(request, 0, type);
    return Message(header_, type, fields);
}

std::string HostRequestBuilder::BuildFsaReversal(CRequest& request) const {
    const std::string type = "31";
    const std::string& brand = request.cardType;
    const std::string amt = Amount12(request.authorize);

    HostFieldList fields;
    fields.Add(22, request.requestAuthCode);
    fields.Add(3, request.authorize);
    // With a token, field 5 is blank and field 29 is fixed at "01" whatever the card's entry.
    // Otherwise AddCardFields sends the track or the keyed account as read.
    if (!request.originalToken.empty()) {
        // The original row kept a token instead of the account.
        fields.Add(5, std::string(19, ' '));
        fields.Add(6, request.expiry);
        fields.Add(29, "01");
    } else {
        AddCardFields(fields, request);
    }

    // Unlike the credit reversal, the partial flag comes from the acquirer reference ending in
    // "pAL", not from the original's indicators.
    const bool partialOriginal = EndsWith(request.acqRefDataIn, "pAL");
    const std::string tail = PartialReversalPiece(partialOriginal, amt) + TokenReversalPiece(request.originalToken);
    if (IsBrand(brand, "VISA")) {
        fields.Add(21, "R014Y" + std::string(19, ' ') + "M " + amt + amt + PartialAuthBlock(request, true) + "A0VI000" +
                           A069Piece() + tail);
    } else if (IsBrand(brand, "M/C")) {
        fields.Add(21, "R014P" + std::string(19, ' ') + "M " + std::string(12, ' ') + amt +
                           PartialAuthBlock(request, true) + tail);
    }

    if (!request.zip.empty()) fields.Add(45, ZipField(request.zip, request.address));
    fields.Add(30, "1");
    fields.Add(31, KeyedVisaZipCode(request));

    SetIndicators(request, 0, type);
    return Message(header_, type, fields);
}

}  // namespace vendrix
