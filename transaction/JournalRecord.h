#pragma once
#include <string>

#include "transaction/CRequest.h"

namespace vendrix {

// The part of a request that a journaled reversal (or a debit sale's intent) needs to be sent
// again after a restart: card data, PIN block and key serial, amounts, trace number, the
// original's authorization values, and the request's identity for the log.
//
// Encoding: for each field in a fixed order, its name, "=", the value's length in decimal, ":"
// and the value itself, so that any byte (track data holds FS) travels unchanged. Pure
// functions; the caller enciphers the text before it is stored.
std::string EncodeJournalRecord(const CRequest& request);

// Fills the fields found in `text` into `request` (unknown names are skipped, so an older
// server's entries stay readable). False, with `request` partly filled, when the text is cut
// short or malformed; every length is checked before use.
bool DecodeJournalRecord(const std::string& text, CRequest& request);

}  // namespace vendrix
