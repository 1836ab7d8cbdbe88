/*
 * Turns a request's name=value items into CRequest fields and a return code. ParseItems splits the
 * text and calls ReadItems, which reads the common items and then branches by stream and TranType
 * to ReadAdmin, ReadCredit or ReadDebit. Each reader returns 0 or the code of the first check that
 * fails, so the order of checks decides which code a bad request gets. An encrypted card block is
 * decrypted first, and its Track 2 replaces the card items.
 */
#include "transaction/RequestValidator.h"

#include <map>

#include "crypto/CryptoContext.h"
#include "platform/ControlChars.h"
#include "platform/Money.h"
#include "transaction/BatchCounters.h"
#include "transaction/RequestText.h"

namespace vendrix {

namespace {

using Items = std::map<std::string, std::string>;

// Gratuity cap in cents: 99999 passes, 100000 is refused with 4215.
constexpr std::int64_t kMaxGratuityCents = 99999;

// Null tells an absent item from an empty one, which Value cannot; the pointer lives only as long
// as the map.
const std::string* Find(const Items& items, const char* name) {
    auto it = items.find(name);
    return it == items.end() ? nullptr : &it->second;
}

bool Has(const Items& items, const char* name) { return items.find(name) != items.end(); }

std::string Value(const Items& items, const char* name) {
    const std::string* v = Find(items, name);
    return v ? *v : std::string();
}

bool IsLetterOrDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

struct CreditCode {
    const char* name;
    TranCodeId id;
};

// Matched exactly and case-sensitively; Adjust is an alias read as PreAuthCapture.
const CreditCode kCreditCodes[] = {
    {"Sale", TranCodeId::Sale},
    {"Return", TranCodeId::Return},
    {"VoidSale", TranCodeId::VoidSale},
    {"VoidReturn", TranCodeId::VoidReturn},
    {"VoiceAuth", TranCodeId::VoiceAuth},
    {"AuthOnly", TranCodeId::AuthOnly},
    {"ZeroAuth", TranCodeId::ZeroAuth},
    {"PreAuth", TranCodeId::PreAuth},
    {"PreAuthCapture", TranCodeId::PreAuthCapture},
    {"Adjust", TranCodeId::PreAuthCapture},
    {"VoidSaleByRecordNo", TranCodeId::VoidSaleByRecordNo},
    {"VoidReturnByRecordNo", TranCodeId::VoidReturnByRecordNo},
    {"AdjustByRecordNo", TranCodeId::AdjustByRecordNo},
    {"PreAuthCaptureByRecordNo", TranCodeId::PreAuthCaptureByRecordNo},
    {"FSASale", TranCodeId::FsaSale},
    {"ReverseFSASale", TranCodeId::ReverseFsaSale},
    {"Balance", TranCodeId::Balance},
};

// Linear search; a name absent from the table gives None, which ReadCredit refuses with 100219.
TranCodeId CreditCodeOf(const std::string& name) {
    for (const CreditCode& c : kCreditCodes) {
        if (name == c.name) return c.id;
    }
    return TranCodeId::None;
}

// These name a stored record, so ReadCredit reads RecordNo and skips card data for them.
bool IsByRecordNo(TranCodeId id) {
    return id == TranCodeId::VoidSaleByRecordNo || id == TranCodeId::VoidReturnByRecordNo ||
           id == TranCodeId::AdjustByRecordNo || id == TranCodeId::PreAuthCaptureByRecordNo;
}

// These need an AuthCode item, kept to its first 6 characters.
bool NeedsAuthCode(TranCodeId id) {
    return id == TranCodeId::VoidSale || id == TranCodeId::VoiceAuth || id == TranCodeId::PreAuthCapture ||
           id == TranCodeId::ReverseFsaSale;
}

// Reads an optional amount item into `out` (whole cents). Returns false when the item is present
// and not a valid amount; an absent item leaves `out` untouched.
bool ReadOptionalAmount(const Items& items, const char* name, std::string& out) {
    const std::string* v = Find(items, name);
    if (!v) return true;
    if (!Money::IsRequestAmount(*v)) return false;
    out = Money::RequestAmountDigits(*v);
    return true;
}

// Track 2 between the start sentinel ";" and the end sentinel "?" of decrypted card data.
bool Track2FromClear(const std::string& clear, std::string& track2) {
    // Text before the first ';' and from the first '?' after it is dropped: "ab;123=45?zz" gives
    // "123=45".
    const std::size_t start = clear.find(';');
    if (start == std::string::npos) return false;
    const std::size_t end = clear.find('?', start + 1);
    if (end == std::string::npos) return false;
    track2.clear();
    for (std::size_t i = start + 1; i < end; ++i) {
        // Only a later ';' can occur here, since end is the first '?'; it is dropped.
        if (clear[i] != ';' && clear[i] != '?') track2.push_back(clear[i]);
    }
    return true;
}

}  // namespace

// Luhn check from the rightmost digit, doubling every second digit and summing a doubled value's
// digits: "18" gives 8 + 2 = 10, which is valid. Empty text or any non-digit fails.
bool LuhnValid(const std::string& account) {
    if (account.empty()) return false;
    int sum = 0;
    bool doubleIt = false;
    for (auto it = account.rbegin(); it != account.rend(); ++it) {
        if (*it < '0' || *it > '9') return false;
        int d = *it - '0';
        if (doubleIt) {
            d *= 2;
            if (d >= 10) d = d / 10 + d % 10;
        }
        sum += d;
        doubleIt = !doubleIt;
    }
    return sum % 10 == 0;
}

// Only codes that add an open batch item can be refused; other codes, and a null counter set,
// always pass.
bool IsBatchFull(TranCodeId id, const BatchCounters* counters) {
    switch (id) {
        case TranCodeId::Sale:
        case TranCodeId::Return:
        case TranCodeId::VoiceAuth:
        case TranCodeId::AuthOnly:
        case TranCodeId::ZeroAuth:
        case TranCodeId::PreAuth:
        case TranCodeId::FsaSale:
        case TranCodeId::DebitSale:
            break;
        default:
            return false;
    }
    if (counters == nullptr) return false;
    // Refused once the open items already number kBatchFullItems or more.
    return counters->OpenItems() >= BatchCounters::kBatchFullItems;
}

// On failure the code replaces returnCode and tranCodeId becomes None; fields read before the
// failing check keep their values.
void CRequest::ParseItems(const RequestContext& ctx) {
    const Items items = SplitItems(requestText);
    const std::int32_t code = ReadItems(items, ctx);
    if (code != 0) {
        returnCode = code;
        tranCodeId = TranCodeId::None;
    }
}

std::int32_t CRequest::ReadItems(const Items& items, const RequestContext& ctx) {
    // Set first, so a request that passes every check keeps 1003 as its returnCode.
    returnCode = 1003;

    // Common items.
    const std::string* stream = Find(items, "TStream");
    if (!stream) return 4019;
    if (*stream != "Transaction" && *stream != "Admin") return 100221;
    tStream = *stream;

    const std::string* merchant = Find(items, "MerchantID");
    if (!merchant) return 4018;
    merchantId = *merchant;

    const std::string* client = Find(items, "ClientID");
    if (!client) return 4201;
    clientId = *client;
    // Default lane, replaced below when a LaneID item is given.
    laneId = LastText(clientId, 8);

    if (const std::string* lane = Find(items, "LaneID")) {
        // A LaneID with any non-alphanumeric character is refused whole, not trimmed.
        for (char c : *lane) {
            if (!IsLetterOrDigit(c)) return 100257;
        }
        laneId = LastText(*lane, 8);
    }

    terminalId = LeftText(Value(items, "TerminalID"), 24);
    name = LeftText(Value(items, "Name"), 30);
    operatorId = LeftText(Value(items, "OperatorID"), 20);
    memo = LeftText(Value(items, "Memo"), 20);
    partialAuthAllowed = Value(items, "PartialAuth") == "Allow";
    contactless = Value(items, "AccountSource") == "Contactless";

    // Admin requests return here, before TranType, InvoiceNo and RefNo are required.
    if (tStream == "Admin") return ReadAdmin(items);

    const std::string* type = Find(items, "TranType");
    if (!type) return 100201;
    tranType = *type;

    const std::string* invoice = Find(items, "InvoiceNo");
    if (!invoice) return 4022;
    // Number fields keep their last characters: a 12-digit invoice keeps its final 10.
    invoiceNo = LastText(*invoice, 10);

    const std::string* ref = Find(items, "RefNo");
    if (!ref) return 4023;
    refNo = LastText(*ref, 16);
    refNoOut = refNo;

    if (!ReadOptionalAmount(items, "OriginalAuthorized", originalAuthorized)) return 100232;

    // An encrypting reader sends the card data as a DUKPT block; its clear Track 2 takes the
    // place of any card items the request carried.
    Items cardItems = items;
    // A copy, so the erasures leave `items` intact; if the clear data holds no Track 2, the card
    // items are simply absent and the reader refuses the request for missing card data.
    if (const std::string* format = Find(items, "EncryptedFormat")) {
        if (*format != "UniMagIIKlt") return 100252;
        const std::string* block = Find(items, "EncryptedBlock");
        if (!block) return 100254;
        const std::string* key = Find(items, "EncryptedKey");
        if (!key) return 100255;
        // Without a crypto context the request fails as a missing block would.
        if (ctx.crypto == nullptr) return 100254;
        CardBlockResult clear = ctx.crypto->DecryptCardBlock(*block, *key);
        // The decryptor's own code is passed on when it is nonzero.
        if (!clear.ok) return clear.error != 0 ? clear.error : 100254;
        cardItems.erase("AcctNo");
        cardItems.erase("ExpDate");
        cardItems.erase("Track2");
        std::string track2;
        if (Track2FromClear(clear.clear, track2)) cardItems["Track2"] = track2;
        // The clear data is not kept anywhere else.
        clear.clear.assign(clear.clear.size(), '\0');
    }

    // Any other TranType, Administrative included, is refused in the Transaction stream.
    if (tranType == "Credit") return ReadCredit(cardItems, ctx);
    if (tranType == "Debit") return ReadDebit(cardItems, ctx);
    return 100201;
}

std::int32_t CRequest::ReadAdmin(const Items& items) {
    const std::string* code = Find(items, "TranCode");
    if (!code) return 100219;
    // ServerVersion alone needs no TranType; every other admin code needs TranType Administrative.
    if (*code != "ServerVersion") {
        const std::string* type = Find(items, "TranType");
        if (!type || *type != "Administrative") return 100219;
        tranType = *type;
    }
    TranCodeId id = TranCodeId::None;
    std::int32_t cls = kCardClassCredit;
    if (*code == "BatchClose") {
        id = TranCodeId::BatchClose;
        cls = kCardClassBatch;
    } else if (*code == "BatchSummary") {
        id = TranCodeId::BatchSummary;
    } else if (*code == "DeleteHolds") {
        id = TranCodeId::DeleteHolds;
        cls = kCardClassBatch;
    } else if (*code == "ServerVersion") {
        id = TranCodeId::ServerVersion;
    } else {
        return 100219;
    }
    tranCodeId = id;
    tranCodeName = TranCodeName(id);
    cardClass = cls;
    cardType.clear();
    // Only BatchClose and DeleteHolds become exclusive batch-class requests.
    if (cls == kCardClassBatch) kind = RequestKind::Exclusive;
    return 0;
}

std::int32_t CRequest::ReadCredit(const Items& items, const RequestContext& ctx) {
    const std::string* code = Find(items, "TranCode");
    if (!code) return 100219;
    const TranCodeId id = CreditCodeOf(*code);
    if (id == TranCodeId::None) return 100219;

    // By-record operations read amounts and RecordNo only: no card data, category, Luhn or
    // batch-full check.
    if (IsByRecordNo(id)) {
        const std::string* purch = Find(items, "Purchase");
        if (!purch || !Money::IsRequestAmount(*purch)) return 100211;
        purchase = Money::RequestAmountDigits(*purch);
        if (!ReadOptionalAmount(items, "Gratuity", gratuity)) return 100210;
        if (Money::FromDigitsSaturating(gratuity).Cents() > kMaxGratuityCents) return 4215;
        const std::string* record = Find(items, "RecordNo");
        if (!record || record->empty()) return 100231;
        recordNoIn = *record;
        // Purchase plus gratuity, e.g. 1000 and 200 cents give "1200".
        authorize = AddCents(purchase, gratuity);
        tranCodeId = id;
        tranCodeName = TranCodeName(id);
        cardType = "UNDETERMINED";
        cardClass = kCardClassCredit;
        return 0;
    }

    // Refused unless the site's merchant category is "1".
    if ((id == TranCodeId::PreAuth || id == TranCodeId::PreAuthCapture) && ctx.merchantCategory != "1")
        return 4021;

    const std::string* track2 = Find(items, "Track2");
    const std::string* acct = Find(items, "AcctNo");
    // Track2 wins when both are given; AcctNo is then ignored.
    if (track2) {
        if (track2->size() > 37) return 100212;
    } else if (!acct) {
        return 100204;
    }
    if (!track2) {
        const std::string* exp = Find(items, "ExpDate");
        // Keyed entry needs a 4-character ExpDate; its content is not checked here.
        if (!exp || exp->size() != 4) return 100205;
        expiry = *exp;
        zip = Value(items, "Zip");
        avsRequested = !zip.empty();
        // Address needs a Zip item, even an empty one, while AVS is requested only for a non-empty
        // Zip.
        if (Has(items, "Zip")) address = Value(items, "Address");
    }

    if (!ReadOptionalAmount(items, "FSAPrescription", prescription)) return 100248;
    if (!ReadOptionalAmount(items, "FSAVision", vision)) return 100249;
    if (!ReadOptionalAmount(items, "FSADental", dental)) return 100250;
    if (!ReadOptionalAmount(items, "FSAClinical", clinical)) return 100251;

    const std::string& cardText = track2 ? *track2 : *acct;
    // Checked after the FSA amounts, so their errors come first.
    if (cardText.size() < 8) return 100204;

    // Card values.
    if (track2) {
        swiped = true;
        trackData = *track2;
        // The 4 characters after '=' are YYMM, stored as MMYY: "=2512" gives "1225"; with fewer,
        // expiry is not set here.
        const std::size_t eq = track2->find('=');
        if (eq != std::string::npos) {
            accountNumber = track2->substr(0, eq);
            if (track2->size() - eq - 1 >= 4) {
                const std::string yymm = track2->substr(eq + 1, 4);
                expiry = yymm.substr(2, 2) + yymm.substr(0, 2);
            }
        } else {
            accountNumber = *track2;
        }
    } else {
        accountNumber = *acct;
        // Keyed track data: account, field separator, expiry.
        trackData = accountNumber + ctl::FS + expiry;
    }

    // Amounts by operation.
    if (id == TranCodeId::ZeroAuth) {
        purchase = "0";
        authorize = "0";
        gratuity.clear();
    } else if (id == TranCodeId::Balance) {
        // Balance needs a Purchase item but ignores its value.
        if (!Has(items, "Purchase")) return 100211;
        purchase = "0";
        authorize = "0";
        gratuity.clear();
    } else if (id == TranCodeId::PreAuth) {
        const std::string* auth = Find(items, "Authorize");
        if (!auth || !Money::IsRequestAmount(*auth)) return 100208;
        const std::string* purch = Find(items, "Purchase");
        if (!purch || !Money::IsRequestAmount(*purch)) return 100211;
        purchase = Money::RequestAmountDigits(*purch);
        if (!ReadOptionalAmount(items, "Gratuity", gratuity)) return 100210;
        if (Money::FromDigitsSaturating(gratuity).Cents() > kMaxGratuityCents) return 4215;
        authorize = Money::RequestAmountDigits(*auth);
        // PreAuth authorizes its Authorize item, at least 1 cent; as it is checked before
        // Purchase, a request missing both gets 100208.
        if (Money::FromDigitsSaturating(authorize).Cents() < 1) return 100208;
    } else {
        const std::string* purch = Find(items, "Purchase");
        if (!purch || !Money::IsRequestAmount(*purch)) return 100211;
        purchase = Money::RequestAmountDigits(*purch);
        if (!ReadOptionalAmount(items, "Gratuity", gratuity)) return 100210;
        if (Money::FromDigitsSaturating(gratuity).Cents() > kMaxGratuityCents) return 4215;
        authorize = AddCents(purchase, gratuity);
        // With merchant category "1", a Sale's valid Authorize overrides the sum; an invalid one
        // is ignored.
        if (id == TranCodeId::Sale && ctx.merchantCategory == "1") {
            const std::string* auth = Find(items, "Authorize");
            if (auth && Money::IsRequestAmount(*auth)) authorize = Money::RequestAmountDigits(*auth);
        }
        // Checked after that override; ZeroAuth and Balance skip it.
        if (Money::FromDigitsSaturating(authorize).Cents() < 1) return 100208;
    }

    // Card checks follow the amounts, so a bad amount is reported before a bad number.
    const std::string type = CardTypeOf(accountNumber);
    if (type == "OTHER") return 4040;
    if (!LuhnValid(accountNumber)) return 4017;

    if (NeedsAuthCode(id)) {
        const std::string* auth = Find(items, "AuthCode");
        if (!auth) return 100206;
        requestAuthCode = LeftText(*auth, 6);
    }

    // The last refusal, reached only after every item check has passed.
    if (IsBatchFull(id, ctx.counters)) return 4050;

    acqRefDataIn = Value(items, "AcqRefData");
    // An empty CVVData still counts as present.
    if (const std::string* cvv = Find(items, "CVVData")) {
        cvvData = *cvv;
        cvvPresent = true;
    }
    cvvResultIn = Value(items, "CVVResult");
    avsResultIn = Value(items, "AVSResult");
    recordNoIn = Value(items, "RecordNo");

    tranCodeId = id;
    tranCodeName = TranCodeName(id);
    cardType = type;
    cardClass = kCardClassCredit;
    return 0;
}

std::int32_t CRequest::ReadDebit(const Items& items, const RequestContext& ctx) {
    const std::string* code = Find(items, "TranCode");
    // Only the Sale code is accepted, recorded as DebitSale.
    if (!code || *code != "Sale") return 100219;

    const std::string* track2 = Find(items, "Track2");
    // Debit has no keyed path: a Track 2 of 8 to 37 characters is required.
    if (!track2 || track2->size() < 8 || track2->size() > 37) return 100212;

    const std::string* purch = Find(items, "Purchase");
    if (!purch || !Money::IsRequestAmount(*purch)) return 100211;
    purchase = Money::RequestAmountDigits(*purch);

    if (const std::string* cash = Find(items, "CashBack")) {
        if (!Money::IsRequestAmount(*cash)) return 100209;
        cashBack = Money::RequestAmountDigits(*cash);
        // More than 5 digits is refused, so at most 99999 cents of cash back pass.
        if (cashBack.size() > 5) return 100209;
    }
    // Purchase plus cash back, e.g. 2000 and 500 cents give "2500".
    authorize = AddCents(purchase, cashBack);
    if (Money::FromDigitsSaturating(authorize).Cents() < 1) return 100208;

    const std::string* pin = Find(items, "PINBlock");
    // Only lengths are checked: PINBlock exactly 16, DervdKey 16 to 20.
    if (!pin || pin->size() != 16) return 100213;
    const std::string* ksn = Find(items, "DervdKey");
    if (!ksn || ksn->size() < 16 || ksn->size() > 20) return 100214;

    if (IsBatchFull(TranCodeId::DebitSale, ctx.counters)) return 4050;

    swiped = true;
    trackData = *track2;
    const std::size_t eq = track2->find('=');
    // No card type or Luhn check is made for debit.
    accountNumber = eq == std::string::npos ? *track2 : track2->substr(0, eq);
    pinBlock = *pin;
    derivedKey = *ksn;

    tranCodeId = TranCodeId::DebitSale;
    tranCodeName = TranCodeName(TranCodeId::DebitSale);
    cardType = "Debit";
    cardClass = kCardClassDebit;
    return 0;
}

}  // namespace vendrix
