/*
 * Produces the framed text a lane gets back for a request. The error path maps the request's
 * return code through the reply table to a code and a message, then wraps them as a standalone
 * command response. The normal path renders an XML RStream document from the request's host
 * results, logs it, enciphers it with the session key and frames it. BuildReply chooses between
 * these by the request's kind and stores the result in replyText. BuildErrorReply and
 * BuildLocalReply set the fields it reads before calling it.
 */
#include "transaction/ReplyDocument.h"

#include "crypto/CryptoContext.h"
#include "log/ServerLog.h"
#include "platform/ControlChars.h"
#include "platform/Money.h"
#include "transaction/CRequest.h"
#include "transaction/CmdResponseBuilder.h"
#include "transaction/RequestText.h"

namespace vendrix {

namespace {

struct CodeText {
    std::int32_t code;
    const char* text;
};

// Searched linearly by ReturnCodeText. Codes from 100201 up are field captions, which ErrorTextFor
// prefixes.
const CodeText kReturnCodes[] = {
    {1001, "General Failure."},
    {1003, "Invalid Command Format."},
    {1004, "Insufficient Fields "},
    {1006, "FDMS (Datawire) API Not Initialized."},
    {1007, "Timeout on Response"},
    {1010, "User Abort."},
    {1011, "Empty command string."},
    {1500, "Database Error."},
    {1501, "Scratch Write Database Error:"},
    {2007, "Invalid Request."},
    {4001, "Cardnet Response Length Error(too short)."},
    {4002, "Unable to parse response from CARDNET(Tran Type not distinguishable)."},
    {4003, ""},
    {4004, "Weak Encryption Request NOT supported."},
    {4005, "Clear Text Request NOT supported."},
    {4006, "Old Client NOT Supported"},
    {4010, "Unrecognized Request Format."},
    {4011, "Error occured while decrypting request."},
    {4012, "DEBIT Transacations Cannot be modified."},
    {4013, "Record Already Voided."},
    {4014, "Record NOT FOUND."},
    {4015, "Batch Settlement in Progress."},
    {4016, "NO records found!"},
    {4017, "Invalid Check Digit. Check Acct Number."},
    {4018, "Merchant ID Missing."},
    {4019, "TStream Type Missing."},
    {4020, "Internal Server Error! Could Not Encrypt Response CALL PROVIDER."},
    {4021, "Merchant Category MUST BE restaurant to process this request."},
    {4022, "Invoice Number Missing."},
    {4023, "Reference Number Missing."},
    {4024, "Internal Server Error - Auth Thread Failed to Start Retry Trans/Restart Vendrix!"},
    {4025, "No Gratuity can be entered on a RETURN Transaction."},
    {4026, "EBT Transacations Cannot be modified."},
    {4027, "Vendrix is Being Requested to ShutDown Restart Vendrix!"},
    {4040, "Only Major Credit Cards Accepted."},
    {4050, "Batch Full - MUST Settle."},
    {4201, "VUZUVuduzO Upgrade Required"},
    {4215, "Gratuity Amount too Large."},
    {8888, "Error to be defined."},
    // Field captions, shown after "Invalid Field - ".
    {100201, "Transaction Type"},
    {100202, "Operator Id"},
    {100203, "Memo"},
    {100204, "Account Number"},
    {100205, "Expiration Date"},
    {100206, "Auth Code"},
    {100207, "Reference Number"},
    {100208, "Auth Amount"},
    {100209, "Cash Back Amount"},
    {100210, "Gratuity Amount"},
    {100211, "Purchase Amount"},
    {100212, "Mag Stripe"},
    {100213, "Pin Block"},
    {100214, "DervdKey"},
    {100215, "State Code"},
    {100216, "Date of Birth"},
    {100217, "CheckType"},
    {100218, "Routing #"},
    {100219, "Invalid TranCode."},
    {100220, "Merchant ID."},
    {100221, "TStream Type."},
    {100222, "Batch Number"},
    {100223, "Batch Item Count."},
    {100224, "MICR Input Type"},
    {100225, "Driver's License"},
    {100226, "Sequence Number"},
    {100228, "Card Type"},
    {100230, "Tax Amount"},
    {100231, "Record Number"},
    {100232, "Original Authorized Amount"},
    {100248, "Prescription Amount"},
    {100249, "Vision Amount"},
    {100250, "Dental Amount"},
    {100251, "Clinical/Other Amount"},
    {100252, "Encrypted Format"},
    {100253, "Account Source"},
    {100254, "Encrypted Block"},
    {100255, "Encrypted Key"},
    {100257, "Lane ID"},
};

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Also true for an empty string, since find_first_not_of then returns npos.
bool IsBlank(const std::string& s) { return s.find_first_not_of(' ') == std::string::npos; }

// Skips the whole element when the value is empty, so optional fields are left out of the document
// rather than written as empty tags.
void Element(std::string& out, const char* indent, const char* tag, const std::string& value) {
    if (value.empty()) return;
    out += indent;
    out += '<';
    out += tag;
    out += '>';
    out += value;
    out += "</";
    out += tag;
    out += ">\r\n";
}

void Line(std::string& out, const char* tag, const std::string& value) { Element(out, "\t\t", tag, value); }

// Unlike Line, writes the element even when the value is empty; used for the merchant and terminal
// ids, which always appear.
void AlwaysLine(std::string& out, const char* tag, const std::string& value) {
    out += "\t\t<";
    out += tag;
    out += '>';
    out += value;
    out += "</";
    out += tag;
    out += ">\r\n";
}

// Logs the clear document before it is enciphered; the account number and expiry in it are already
// masked.
void LogReply(const RequestContext& ctx, const std::string& doc, const std::string& label) {
    if (ctx.log != nullptr) ctx.log->Log("Response Built [%s] for %s", doc.c_str(), label.c_str());
}

}  // namespace

const char* ReturnCodeText(std::int32_t code) {
    for (const CodeText& c : kReturnCodes) {
        if (c.code == code) return c.text;
    }
    return nullptr;
}

ErrorReplyText ErrorTextFor(std::int32_t code, const std::string& errorText) {
    ErrorReplyText out;
    const char* fixed = ReturnCodeText(code);
    // A code missing from the table is shown as 8888 with that code's generic text, and errorText
    // is dropped.
    if (fixed == nullptr) {
        out.code = 8888;
        out.text = ReturnCodeText(8888);
    } else {
        out.code = code;
        // 1501 appends the caller's text to the table text, e.g. a database message after "Scratch
        // Write Database Error:". 4003 shows errorText alone.
        if (code == 1501) {
            out.text = std::string(fixed) + errorText;
        } else if (code == 4003) {
            out.text = errorText;
        } else {
            out.text = fixed;
        }
    }
    // Tested on the final text, so a text from errorText under 1501 or 4003 that ends in "Call "
    // also gets the processor's name.
    if (EndsWith(out.text, "Call ")) out.text += "First Data Merchant Services (Cardnet)";
    // The range covers every caption code in the table, e.g. 100204 becomes "Invalid Field -
    // Account Number".
    if (out.code >= 100201 && out.code <= 100257) out.text = "Invalid Field - " + out.text;
    return out;
}

std::string MaskAccount(const std::string& account) {
    std::string out = account;
    // Keeps the last four characters, e.g. "123456789" becomes "XXXXX6789"; four characters or
    // fewer come back unchanged.
    if (out.size() > 4) out.replace(0, out.size() - 4, out.size() - 4, 'X');
    return out;
}

// Only the length of the expiry survives.
std::string MaskExpiry(const std::string& expiry) { return std::string(expiry.size(), 'X'); }

// Frame layout is FS, then '2' for an enciphered body or '0' for a plain one, then "00", STX, the
// body and ETX. The reserve of body size plus 6 counts those six extra characters.
std::string CRequest::FrameReply(const std::string& body, bool encrypted) {
    std::string out;
    out.reserve(body.size() + 6);
    out += ctl::FS;
    out += encrypted ? '2' : '0';
    out += "00";
    out += ctl::STX;
    out += body;
    out += ctl::ETX;
    return out;
}

std::string CRequest::BuildErrorReply(const RequestContext& ctx) {
    const ErrorReplyText err = ErrorTextFor(returnCode, errorText);
    CmdResponseBuilder builder;
    builder.Set(err.code, 'E', err.text, traceText);
    // The kind switches to a rejected form first, so BuildReply frames the standalone error as
    // plain text. An exclusive request keeps its exclusive mark through ExclusiveRejected.
    kind = kind == RequestKind::Exclusive ? RequestKind::ExclusiveRejected : RequestKind::Rejected;
    return BuildReply(builder.Standalone(), ctx);
}

std::string CRequest::BuildReplyDocument(const RequestContext& ctx) const {
    std::string doc = "<?xml version=\"1.0\"?>\r\n<RStream>\r\n";
    CmdResponseBuilder builder;
    // Admin requests answer with a status block and, for some codes, batch totals; every other
    // request gets a TranResponse.
    if (tStream == "Admin") {
        // Batch summaries are reported as coming from the server, other admin codes as coming from
        // the processor.
        builder.SetOrigin(tranCodeId == TranCodeId::BatchSummary ? "Server" : "Processor");
        builder.Set(0, adminSuccess ? 'S' : 'E', adminText, traceText);
        doc += builder.Embedded();

        // Only batch summary, batch close and delete-holds wrap their fields in an element named
        // after the operation. Only these three emit the batch totals, and ControlNo is added for
        // a close alone.
        const char* wrapper = nullptr;
        if (tranCodeId == TranCodeId::BatchSummary) wrapper = "BatchSummary";
        if (tranCodeId == TranCodeId::BatchClose) wrapper = "BatchClose";
        if (tranCodeId == TranCodeId::DeleteHolds) wrapper = "DeleteHolds";
        if (wrapper) doc += std::string("\t<") + wrapper + ">\r\n";
        AlwaysLine(doc, "MerchantID", ctx.merchantId);
        AlwaysLine(doc, "TerminalID", ctx.terminalId);
        Line(doc, "OperatorID", operatorId);
        if (wrapper) {
            Line(doc, "BatchNo", batchNo);
            Line(doc, "BatchItemCount", batchItemCount);
            Line(doc, "NetBatchTotal", netBatchTotal);
            Line(doc, "CreditPurchaseCount", creditPurchaseCount);
            Line(doc, "CreditPurchaseAmount", creditPurchaseAmount);
            Line(doc, "CreditReturnCount", creditReturnCount);
            Line(doc, "CreditReturnAmount", creditReturnAmount);
            Line(doc, "DebitPurchaseCount", debitPurchaseCount);
            Line(doc, "DebitPurchaseAmount", debitPurchaseAmount);
            Line(doc, "DebitReturnCount", debitReturnCount);
            Line(doc, "DebitReturnAmount", debitReturnAmount);
            if (tranCodeId == TranCodeId::BatchClose) Line(doc, "ControlNo", controlNo);
            doc += std::string("\t</") + wrapper + ">\r\n";
        }
    } else {
        builder.SetOrigin("Processor");
        builder.Set(0, approved ? 'A' : 'D', responseText, traceText);
        doc += builder.Embedded();

        doc += "\t<TranResponse>\r\n";
        AlwaysLine(doc, "MerchantID", ctx.merchantId);
        AlwaysLine(doc, "TerminalID", ctx.terminalId);
        Line(doc, "AcctNo", MaskAccount(accountNumber));
        Line(doc, "ExpDate", MaskExpiry(expiry));
        Line(doc, "CardType", cardType);
        Line(doc, "TranCode", tranCodeName);
        std::string authCode = hostAuthCode;
        // For returns, voids, voice authorizations and pre-auth captures, a blank host auth code
        // is replaced by the code the lane sent in its request.
        if ((tranCodeId == TranCodeId::Return || tranCodeId == TranCodeId::VoidSale ||
             tranCodeId == TranCodeId::VoiceAuth || tranCodeId == TranCodeId::PreAuthCapture) &&
            IsBlank(hostAuthCode)) {
            authCode = requestAuthCode;
        }
        Line(doc, "AuthCode", authCode);
        // Capture status appears only on approvals; auth-only, zero-amount auth and pre-auth
        // approvals leave it out.
        if (approved && tranCodeId != TranCodeId::AuthOnly && tranCodeId != TranCodeId::ZeroAuth &&
            tranCodeId != TranCodeId::PreAuth) {
            doc += "\t\t<CaptureStatus>";
            doc += captured ? "Captured" : "NotCaptured";
            doc += "</CaptureStatus>\r\n";
        }
        Line(doc, "RefNo", refNoOut);
        Line(doc, "InvoiceNo", invoiceNo);
        Line(doc, "AVSResult", avsResult);
        Line(doc, "CVVResult", cvvResult);
        Line(doc, "OperatorID", operatorId);
        Line(doc, "Memo", memo);

        // The Amount element is always written, even if empty inside. Gratuity shows only for
        // credit cards, cash back only for debit cards and balance only on a balance inquiry. Each
        // is converted from its digit string by Money::DecimalFromDigits.
        doc += "\t\t<Amount>\r\n";
        if (!purchase.empty()) Element(doc, "\t\t\t", "Purchase", Money::DecimalFromDigits(purchase));
        if (cardClass == kCardClassCredit && !gratuity.empty())
            Element(doc, "\t\t\t", "Gratuity", Money::DecimalFromDigits(gratuity));
        if (cardClass == kCardClassDebit && !cashBack.empty())
            Element(doc, "\t\t\t", "CashBack", Money::DecimalFromDigits(cashBack));
        if (!authorize.empty()) Element(doc, "\t\t\t", "Authorize", Money::DecimalFromDigits(authorize));
        if (tranCodeId == TranCodeId::Balance && !balance.empty())
            Element(doc, "\t\t\t", "Balance", Money::DecimalFromDigits(balance));
        doc += "\t\t</Amount>\r\n";

        // A partial approval is marked in the reference data the lane echoes back on a reversal.
        Line(doc, "AcqRefData", partialApproval ? acqRefData + "pAL" : acqRefData);
        Line(doc, "RecordNo", recordNo);
        doc += "\t</TranResponse>\r\n";
    }
    doc += "</RStream>\r\n";
    return doc;
}

std::string CRequest::BuildReply(const std::string& text, const RequestContext& ctx) {
    // An Abort returns whatever replyText already holds, and rejected kinds frame text as a plain
    // reply. Encrypted and exclusive kinds go on to the full document.
    switch (kind) {
        case RequestKind::Abort:
            return replyText;
        case RequestKind::Rejected:
        case RequestKind::ExclusiveRejected:
            replyText = FrameReply(text, false);
            return replyText;
        case RequestKind::Encrypted:
        case RequestKind::Exclusive:
            break;
    }

    const std::string doc = BuildReplyDocument(ctx);
    LogReply(ctx, doc, clientLabel);

    std::string blob;
    std::string hex;
    // Enciphering needs all four to hold: a crypto context, a non-empty session key, a key that
    // decodes from hex and a successful EncryptWithBlob. The hex output is then framed with the
    // enciphered marker.
    if (ctx.crypto != nullptr && !sessionKey.empty() && HexToBytes(sessionKey, blob) &&
        ctx.crypto->EncryptWithBlob(blob, doc, hex)) {
        replyText = FrameReply(hex, true);
        return replyText;
    }

    // Still exclusive when it was: the session must clear the exclusive flag on removal.
    kind = kind == RequestKind::Exclusive ? RequestKind::ExclusiveRejected : RequestKind::Rejected;
    // If any of those steps fails, the reply becomes a plain 4020 error, and 4020 is kept as the
    // request's return code.
    returnCode = 4020;
    CmdResponseBuilder builder;
    builder.Set(4020, 'E', ReturnCodeText(4020), traceText);
    replyText = FrameReply(builder.Standalone(), false);
    return replyText;
}

std::string CRequest::BuildLocalReply(const RequestContext& ctx) {
    // Answers requests without the host. Batch store operations count as approved and captured,
    // and a batch summary as a successful admin call. Any other code becomes general failure 1001.
    if (IsBatchStoreOperation(tranCodeId)) {
        approved = true;
        captured = true;
    } else if (tranCodeId == TranCodeId::BatchSummary) {
        adminSuccess = true;
    } else {
        returnCode = 1001;
        return BuildErrorReply(ctx);
    }
    // Passes no text, since BuildReply uses text only for the rejected kinds.
    return BuildReply(std::string(), ctx);
}

}  // namespace vendrix
