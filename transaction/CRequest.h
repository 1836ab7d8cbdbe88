#pragma once
#include <cstdint>
#include <map>
#include <string>

namespace vendrix {

class CryptoContext;
class BatchCounters;
class ServerLog;

// Kind of request envelope.
enum class RequestKind : std::int32_t {
    Encrypted = 0,          // a normal request
    Abort = 1,              // cancels the client's queued requests; carries no items
    Rejected = 2,           // answered with a clear error document
    Exclusive = 3,          // BatchClose, DeleteHolds: registered exclusively
    ExclusiveRejected = 4,  // an exclusive request that ended in an error
};

// Internal number of a TranCode. 0 until a request has been read successfully.
enum class TranCodeId : std::int32_t {
    None = 0,
    Sale = 1,
    Return = 2,
    VoidSale = 3,
    VoidReturn = 4,
    VoiceAuth = 5,
    AuthOnly = 6,
    ZeroAuth = 7,
    PreAuth = 8,
    PreAuthCapture = 9,  // also "Adjust"
    VoidSaleByRecordNo = 10,
    VoidReturnByRecordNo = 11,
    AdjustByRecordNo = 12,
    PreAuthCaptureByRecordNo = 13,
    FsaSale = 14,
    ReverseFsaSale = 15,
    Balance = 16,
    DebitSale = 17,
    DebitReversal = 18,   // internal, queued by the reversal worker
    CreditReversal = 19,  // internal, queued by the reversal worker
    BatchSummary = 20,
    BatchClose = 21,
    DeleteHolds = 22,
    ServerVersion = 23,
};

// The highest TranCodeId: the names table has one entry for every number from None up to it.
constexpr TranCodeId kLastTranCode = TranCodeId::ServerVersion;

// Operations the batch store carries out itself, without the host: voids, captures and
// adjustments of a stored row, and the local approval of a Return or a VoiceAuth.
bool IsBatchStoreOperation(TranCodeId id);

// Hand-over states of a request in the registry. Each party moves a request on through its own
// named transition on RequestRegistry.
enum class RequestState : std::int32_t {
    None = 0,            // not yet registered
    Queued = 1,          // session: waiting to be started
    SentIp = 2,          // dispatcher: worker running on the IP path
    Approved = 3,        // worker or batch store: to be recorded in the batch
    Declined = 4,        // worker: reply ready
    Recorded = 5,        // batch store: recorded, reply ready
    Cancelled = 6,       // dispatcher: cancelled by an abort of the same client
    HostFailed = 7,      // worker: host or transport failure, reply is 4003 with errorText
    Failed = 8,          // dispatcher, batch store: failed with returnCode set
    Answered = 9,        // session, dispatcher: answered or finished, to be removed
    BatchOperation = 10, // dispatcher: batch close or delete holds handed to the batch store
    BatchFailed = 11,    // batch store: batch operation failed with returnCode
    WaitingDial = 12,    // worker: waiting for the dial link
    DialResponse = 13,   // dial link: host response delivered
    DialFailed = 14,     // dial link: failed
    DialTimeout = 15,    // dial link: timed out waiting for the host response
    DbCheck = 16,        // session: database check marker waiting for the batch store
    DbCheckDone = 17,    // batch store: check done, dbCheckWritten when the write succeeded
};

// cardClass values.
constexpr std::int32_t kCardClassCredit = 0;
constexpr std::int32_t kCardClassDebit = 1;
constexpr std::int32_t kCardClassBatch = 2;

// What request handling needs from the process, taken at the point of use. The pointers are not
// owned and must outlive the call they are passed to; the parameter values are copies.
struct RequestContext {
    CryptoContext* crypto = nullptr;          // session-key and card-block decryption, reply encryption
    const BatchCounters* counters = nullptr;  // open-item count for the batch-full rule (null: never full)
    ServerLog* log = nullptr;                 // null: replies are built without a log line
    std::string merchantId;                   // parameter 1, shown in replies
    std::string terminalId;                   // parameter 2, shown in replies
    std::string merchantCategory;             // parameter 7, "1" is restaurant
    std::string useToken;                     // parameter 13
};

// One client request: the unit of work handed between threads. A value type: copy construction
// and assignment copy every field, and it owns nothing but strings. Not thread-safe; each thread
// works on its own copy (copies travel through RequestRegistry).
//
// Amounts are digit strings of whole cents without a decimal point.
class CRequest {
public:
    CRequest() = default;
    CRequest(const CRequest&) = default;
    CRequest(CRequest&&) = default;
    // Wipes this request's card data before taking the other's, so that a buffer the copy
    // would free still goes back wiped.
    CRequest& operator=(const CRequest& other);
    CRequest& operator=(CRequest&&) = default;  // the old buffers go to `other`, wiped when it dies
    ~CRequest();  // WipeCardData()

    // Overwrites CVV, PIN block, Track 2, account, expiry, the decrypted item list and the host
    // messages with zeros (OPENSSL_cleanse) and empties them.
    void WipeCardData();
    // Once the host message is built: CVV is never needed again, nor the PIN block of a credit
    // request. A debit request keeps its PIN block and every request its track and account:
    // the reversal of an uncertain debit sale and the batch row are built from them later.
    void WipeAfterHostMessage();

    // ---- reading a request -------------------------------------------------------------
    // Stores `text`, opens the envelope and, for an encrypted envelope, reads and checks the
    // items. When no operation could be read, kind becomes Rejected and returnCode holds the
    // reason. Never throws.
    void SetRequest(const std::string& text, const RequestContext& ctx);
    void OpenEnvelope(const RequestContext& ctx);
    void ParseItems(const RequestContext& ctx);

    // Pure helpers.
    static std::string TranCodeName(std::int32_t id);  // "INVALID" outside Sale..kLastTranCode and for the reversals
    static std::string TranCodeName(TranCodeId id) { return TranCodeName(static_cast<std::int32_t>(id)); }
    static std::string CardTypeOf(const std::string& account);  // "VISA", "M/C", "AMEX", "DCVR", "OTHER"
    // Item list parse: FS-separated NAME=VALUE, split at the first "=", later names win.
    static std::map<std::string, std::string> SplitItems(const std::string& text);

    // The request as name=value items, each followed by FS, for the traffic log; the caller masks
    // it before logging. Every item, the last included, ends in FS so that the masking of card
    // items always finds the end of the value. An envelope that was not opened is returned as
    // received (the log's line cleaning hides encrypted frames and key blocks).
    std::string RenderForLog() const;

    // ---- replies -----------------------------------------------------------------------
    // Clear error document for returnCode, framed with mode "0"; kind becomes Rejected (or
    // ExclusiveRejected). Returns the framed reply, also stored in replyText.
    std::string BuildErrorReply(const RequestContext& ctx);
    // Encrypted/Exclusive: builds the full document, logs it, encrypts with the session key and
    // frames it (the clear 4020 document when encryption fails). Rejected/ExclusiveRejected:
    // frames `text` in clear. Abort: nothing, replyText unchanged.
    std::string BuildReply(const std::string& text, const RequestContext& ctx);
    // Reply for operations completed without the host.
    std::string BuildLocalReply(const RequestContext& ctx);
    const std::string& GetReply() const { return replyText; }
    // The clear reply document (no envelope) for kinds Encrypted/Exclusive.
    std::string BuildReplyDocument(const RequestContext& ctx) const;
    static std::string FrameReply(const std::string& body, bool encrypted);

    bool IsTransaction() const { return tStream != "Admin"; }
    TranCodeId Code() const { return tranCodeId; }

    // ---- envelope and control ----------------------------------------------------------
    std::string sessionKey;   // hex text of the session key block
    std::string requestText;  // raw text, replaced by the decrypted item list
    std::string traceText;    // envelope prefix; UserTraceData of every reply
    RequestKind kind = RequestKind::Encrypted;
    std::int32_t returnCode = 1000;
    std::int32_t cardClass = kCardClassCredit;
    RequestState state = RequestState::None;
    TranCodeId tranCodeId = TranCodeId::None;
    std::int32_t requestId = 0;  // registry id 1..999999
    std::string clientLabel;     // peer name for log lines
    std::string clientId;        // whole ClientID
    std::string laneId;          // last 8 of ClientID or LaneID
    std::uint32_t timestamp = 0; // tick when the host exchange started
    std::int32_t retryAllowed = 0;
    std::int32_t reversalAttempt = 0;

    // ---- request values ----------------------------------------------------------------
    std::string tStream;
    std::string tranType;
    std::string tranCodeName = "INVALID";
    std::string merchantId;
    std::string terminalId;  // at most 24
    std::string name;        // at most 30
    std::string operatorId;  // at most 20
    std::string memo;        // at most 20
    std::string invoiceNo;   // last 10
    std::string refNo;       // last 16
    std::string requestAuthCode;  // first 6 of AuthCode
    std::string acqRefDataIn;
    std::string cvvData;
    std::string cvvResultIn;
    std::string avsResultIn;
    std::string recordNoIn;
    std::string zip;
    std::string address;
    std::string pinBlock;
    std::string derivedKey;  // DervdKey (KSN)
    std::string originalAuthorized;

    // ---- card --------------------------------------------------------------------------
    std::string accountNumber;
    std::string expiry;     // MMYY
    std::string trackData;  // Track 2, or for manual entry accountNumber FS expiry
    std::string cardType;
    bool swiped = false;
    bool avsRequested = false;
    bool cvvPresent = false;
    bool contactless = false;
    bool partialAuthAllowed = false;

    // ---- amounts (whole cents) ---------------------------------------------------------
    std::string purchase;
    std::string gratuity;
    std::string cashBack;
    std::string authorize;
    std::string prescription;
    std::string vision;
    std::string dental;
    std::string clinical;

    // ---- host exchange -----------------------------------------------------------------
    std::string hostRequest;
    std::string hostResponse;
    std::string indicators = std::string(20, ' ');
    std::string hostAuthCode;
    std::string hostMonthYear;  // MMYY (NetDate)
    std::string hostTime;       // HHMM (NetTime) for locally completed Return/VoiceAuth
    std::int32_t transportStatus = 0;
    std::string errorText;
    std::string token;  // TransArmor token "TK:a|b"

    // ---- original transaction (filled by the batch writer for a void) -------------------
    std::string originalIndicators;
    std::string originalToken;

    // ---- dial settlement ---------------------------------------------------------------
    std::string dialMessage;
    bool settlementHeader = false;

    // ---- reply values ------------------------------------------------------------------
    bool approved = false;
    bool captured = false;
    bool adminSuccess = false;
    bool partialApproval = false;
    std::string responseText;  // transaction TextResponse
    std::string adminText;
    std::string refNoOut;
    std::string recordNo;
    std::string cvvResult;
    std::string avsResult;
    std::string balance;
    std::string acqRefData;
    std::string batchNo;
    std::string batchItemCount;
    std::string netBatchTotal;
    std::string creditPurchaseCount;
    std::string creditPurchaseAmount;
    std::string creditReturnCount;
    std::string creditReturnAmount;
    std::string debitPurchaseCount;
    std::string debitPurchaseAmount;
    std::string debitReturnCount;
    std::string debitReturnAmount;
    std::string controlNo;
    std::string replyText;  // the framed reply

private:
    // Reads the items of a Transaction/Admin request and runs the checks in their fixed order.
    // Returns the first failing code, or 0 when the request was read completely.
    std::int32_t ReadItems(const std::map<std::string, std::string>& items, const RequestContext& ctx);
    std::int32_t ReadAdmin(const std::map<std::string, std::string>& items);
    std::int32_t ReadCredit(const std::map<std::string, std::string>& items, const RequestContext& ctx);
    std::int32_t ReadDebit(const std::map<std::string, std::string>& items, const RequestContext& ctx);

    bool envelopeOpened_ = false;  // the payload was decrypted into requestText

public:
    // ---- fields added for host messages and interpretation (append below) ----------------
    // The reversal journal entry this request stands for: a debit sale's intent while it is in
    // flight, a reversal's own entry while it is pending or running. 0: none.
    std::int64_t journalId = 0;
    // A database check marker's answer (DbCheckDone): the batch store could write.
    bool dbCheckWritten = false;
    // ---- end of added fields ---------------------------------------------------------------
};

}  // namespace vendrix
