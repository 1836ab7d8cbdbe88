/*
 * Decides whether an approved sale is owed a reversal and, if so, copies it into `original`. Only
 * Sale, PreAuth, FsaSale and DebitSale qualify; any other code returns false and leaves `original`
 * untouched.
 */
#include "transaction/ApprovalReversal.h"

namespace vendrix {

bool ApprovalReversal(const CRequest& approved, CRequest& original) {
    switch (approved.tranCodeId) {
        case TranCodeId::Sale:
        case TranCodeId::PreAuth:
        case TranCodeId::FsaSale:
        case TranCodeId::DebitSale:
            break;
        default:
            return false;
    }
    original = approved;
    if (approved.tranCodeId != TranCodeId::DebitSale) {
        // A credit reversal names the original by what the host answered.
        original.requestAuthCode = approved.hostAuthCode;
        original.originalIndicators = approved.indicators;
        original.acqRefDataIn = approved.acqRefData;
        // Only a token that begins with "TK:" is carried over as the original's token.
        if (approved.token.rfind("TK:", 0) == 0) original.originalToken = approved.token;
    }
    return true;
}

}  // namespace vendrix
