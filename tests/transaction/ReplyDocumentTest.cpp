/*
 * Checks the text the server sends back to a lane: the CmdResponse block from CmdResponseBuilder,
 * the masking and return-code helpers, and CRequest's reply builders for transaction, admin, error
 * and local replies. The fixture gives each test its own log directory and a RequestContext with
 * the configured merchant and terminal, which every BuildReplyDocument call takes. Most documents
 * are compared whole against strings built from kHead and Cmd, so any change to element order,
 * indentation or line endings shows up here. Error and rejected replies are expected in a clear
 * frame, and BuildReply picks the frame from the request's kind and whether encryption works.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "log/ServerLog.h"
#include "transaction/CRequest.h"
#include "transaction/CmdResponseBuilder.h"
#include "transaction/ReplyDocument.h"

namespace vendrix {
namespace {

// Each reply document opens with this XML declaration and the RStream element, every line ended by
// CR LF; the expected strings close it with a matching </RStream> line.
const std::string kHead = "<?xml version=\"1.0\"?>\r\n<RStream>\r\n";

// The embedded CmdResponse block; its exact layout is checked once in CmdResponseBuilderRenderings.
std::string Cmd(const std::string& origin, const std::string& code, const std::string& status,
                const std::string& text, const std::string& trace) {
    // The element order is fixed: origin, six-digit return code, status word, text, trace. Callers
    // pass the code already zero-padded, as in "000000".
    return "\t<CmdResponse>\r\n\t\t<ResponseOrigin>" + origin + "</ResponseOrigin>\r\n\t\t<KLTXReturnCode>" + code +
           "</KLTXReturnCode>\r\n\t\t<CmdStatus>" + status + "</CmdStatus>\r\n\t\t<TextResponse>" + text +
           "</TextResponse>\r\n\t\t<UserTraceData>" + trace + "</UserTraceData>\r\n\t</CmdResponse>\r\n";
}

// Unencrypted replies go out as FS, the three characters 000, STX, the document, then ETX; an
// encrypted frame uses 200 instead, as FrameReply below shows.
std::string Clear(const std::string& doc) { return std::string("\x1C" "000\x02") + doc + "\x03"; }

// Fixture giving each test its own log directory and a RequestContext; TearDown releases the log
// before removing the directory it writes into.
class ReplyDocumentTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The name joins the run's random seed and the test name, so each test in a run gets its
        // own directory and a run with another seed does not reuse an old one.
        dir_ = std::filesystem::temp_directory_path() /
               ("vendrix-reply-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        // ctx_ keeps only the raw pointer, so log_ owns the log and must outlive every use of ctx_
        // within the test.
        log_ = std::make_unique<ServerLog>(dir_.string());
        ctx_.log = log_.get();
        // These configured IDs, not the request's own merchantId, appear in every reply body.
        ctx_.merchantId = "M123";
        ctx_.terminalId = "T001";
    }
    void TearDown() override {
        log_.reset();
        std::filesystem::remove_all(dir_);
    }

    // An approved, captured credit Sale with the optional fields set, so each test clears only
    // what it wants absent. Amounts are cents held as text: purchase 1000, gratuity 250 and
    // authorize 1250 render as 10.00, 2.50 and 12.50.
    static CRequest ApprovedSale() {
        CRequest r;
        r.tStream = "Transaction";
        r.tranCodeId = TranCodeId::Sale;
        r.tranCodeName = "Sale";
        r.cardClass = kCardClassCredit;
        r.cardType = "VISA";
        r.accountNumber = "4111111111111111";
        r.expiry = "1225";
        r.traceText = "TRACE";
        r.merchantId = "client-sent";  // replies show the configured merchant instead
        r.hostAuthCode = "123456";
        r.approved = true;
        r.captured = true;
        r.refNoOut = "1001";
        r.invoiceNo = "1001";
        r.avsResult = "Y";
        r.cvvResult = "M";
        r.operatorId = "OP1";
        r.purchase = "1000";
        r.gratuity = "250";
        r.authorize = "1250";
        r.acqRefData = "ACQREF";
        r.recordNo = "00001";
        return r;
    }

    std::filesystem::path dir_;
    std::unique_ptr<ServerLog> log_;
    RequestContext ctx_;
};

// A builder that was never Set renders Server origin, code 999999, status Error and the text
// Unknown Error; Standalone wraps the block in the XML head and RStream.
TEST(CmdResponseBuilderTest, Renderings) {
    CmdResponseBuilder b;
    EXPECT_EQ(b.Standalone(),
              "<?xml version=\"1.0\"?>\r\n<RStream>\r\n\t<CmdResponse>\r\n"
              "\t\t<ResponseOrigin>Server</ResponseOrigin>\r\n\t\t<KLTXReturnCode>999999</KLTXReturnCode>\r\n"
              "\t\t<CmdStatus>Error</CmdStatus>\r\n\t\t<TextResponse>Unknown Error</TextResponse>\r\n"
              "\t\t<UserTraceData></UserTraceData>\r\n\t</CmdResponse>\r\n</RStream>\r\n");
    // The code is zero-padded to six digits, so 4003 becomes 004003, and the letter 'D' becomes
    // Declined.
    b.Set(4003, 'D', "text", "trace");
    b.SetOrigin("Processor");
    EXPECT_EQ(b.Embedded(),
              "\t<CmdResponse>\r\n\t\t<ResponseOrigin>Processor</ResponseOrigin>\r\n"
              "\t\t<KLTXReturnCode>004003</KLTXReturnCode>\r\n\t\t<CmdStatus>Declined</CmdStatus>\r\n"
              "\t\t<TextResponse>text</TextResponse>\r\n\t\t<UserTraceData>trace</UserTraceData>\r\n"
              "\t</CmdResponse>\r\n");
    EXPECT_EQ(CmdResponseBuilder::StatusText('A'), "Approved");
    EXPECT_EQ(CmdResponseBuilder::StatusText('S'), "Success");
    EXPECT_EQ(CmdResponseBuilder::StatusText('E'), "Error");
    // A letter with no word of its own falls back to Error, as 'x' shows.
    EXPECT_EQ(CmdResponseBuilder::StatusText('x'), "Error");
    b.Set(0, 'S', "", "");
    // Code 0 still prints as six zeros.
    EXPECT_EQ(b.ReturnCode(), "000000");
    b.Set(100204, 'E', "", "");
    // A six-digit code is printed as it is; only shorter codes get leading zeros.
    EXPECT_EQ(b.ReturnCode(), "100204");
}

// A 16-digit account keeps only its last four digits, 1111, after twelve X's; a four-character
// value is shown whole and empty stays empty. The expiry 1225 becomes XXXX.
TEST(ReplyPieces, Masks) {
    EXPECT_EQ(MaskAccount("4111111111111111"), "XXXXXXXXXXXX1111");
    EXPECT_EQ(MaskAccount("1234"), "1234");
    EXPECT_EQ(MaskAccount(""), "");
    EXPECT_EQ(MaskExpiry("1225"), "XXXX");
    EXPECT_EQ(MaskExpiry(""), "");
}

// ErrorTextFor turns a return code and the request's error text into the code and text the lane
// sees. Unknown codes, including 0, 1000 and -1, and some codes in the 100200 range are shown as
// 8888 with a generic text. For 1501 the given text follows a fixed prefix, while for 4003 it is
// shown alone, as "disk full" here.
TEST(ReplyPieces, ReturnCodeTable) {
    struct {
        std::int32_t code;
        std::int32_t shown;
        const char* text;
    } cases[] = {
        {100204, 100204, "Invalid Field - Account Number"},
        {100201, 100201, "Invalid Field - Transaction Type"},
        {100219, 100219, "Invalid Field - Invalid TranCode."},
        {100257, 100257, "Invalid Field - Lane ID"},
        {100227, 8888, "Error to be defined."},
        {100256, 8888, "Error to be defined."},
        {100258, 8888, "Error to be defined."},
        {4017, 4017, "Invalid Check Digit. Check Acct Number."},
        {4201, 4201, "VUZUVuduzO Upgrade Required"},
        {1004, 1004, "Insufficient Fields "},
        {1501, 1501, "Scratch Write Database Error:disk full"},
        {4003, 4003, "disk full"},
        {0, 8888, "Error to be defined."},
        {1000, 8888, "Error to be defined."},
        {-1, 8888, "Error to be defined."},
    };
    for (const auto& c : cases) {
        ErrorReplyText t = ErrorTextFor(c.code, "disk full");
        // The original code is streamed so a failing row can be told apart.
        EXPECT_EQ(t.code, c.shown) << c.code;
        EXPECT_EQ(t.text, c.text) << c.code;
    }
    // A text ending in "Call " names whom to call.
    EXPECT_EQ(ErrorTextFor(4003, "Declined Call ").text, "Declined Call First Data Merchant Services (Cardnet)");
}

// Checks the whole approved Sale document: account and expiry masked, MerchantID and TerminalID
// from ctx_, Processor origin with an empty TextResponse, and cents printed with two decimals.
TEST_F(ReplyDocumentTest, ApprovedSale) {
    CRequest r = ApprovedSale();
    const std::string expected =
        kHead + Cmd("Processor", "000000", "Approved", "", "TRACE") +
        "\t<TranResponse>\r\n"
        "\t\t<MerchantID>M123</MerchantID>\r\n"
        "\t\t<TerminalID>T001</TerminalID>\r\n"
        "\t\t<AcctNo>XXXXXXXXXXXX1111</AcctNo>\r\n"
        "\t\t<ExpDate>XXXX</ExpDate>\r\n"
        "\t\t<CardType>VISA</CardType>\r\n"
        "\t\t<TranCode>Sale</TranCode>\r\n"
        "\t\t<AuthCode>123456</AuthCode>\r\n"
        "\t\t<CaptureStatus>Captured</CaptureStatus>\r\n"
        "\t\t<RefNo>1001</RefNo>\r\n"
        "\t\t<InvoiceNo>1001</InvoiceNo>\r\n"
        "\t\t<AVSResult>Y</AVSResult>\r\n"
        "\t\t<CVVResult>M</CVVResult>\r\n"
        "\t\t<OperatorID>OP1</OperatorID>\r\n"
        "\t\t<Amount>\r\n"
        "\t\t\t<Purchase>10.00</Purchase>\r\n"
        "\t\t\t<Gratuity>2.50</Gratuity>\r\n"
        "\t\t\t<Authorize>12.50</Authorize>\r\n"
        "\t\t</Amount>\r\n"
        "\t\t<AcqRefData>ACQREF</AcqRefData>\r\n"
        "\t\t<RecordNo>00001</RecordNo>\r\n"
        "\t</TranResponse>\r\n"
        "</RStream>\r\n";
    EXPECT_EQ(r.BuildReplyDocument(ctx_), expected);

    // An approved but uncaptured Sale still carries CaptureStatus, now reading NotCaptured.
    r.captured = false;
    EXPECT_NE(r.BuildReplyDocument(ctx_).find("\t\t<CaptureStatus>NotCaptured</CaptureStatus>\r\n"),
              std::string::npos);
    // An AuthOnly reply has no CaptureStatus element at all, whatever captured holds.
    r.tranCodeId = TranCodeId::AuthOnly;
    EXPECT_EQ(r.BuildReplyDocument(ctx_).find("CaptureStatus"), std::string::npos);
}

// A decline keeps the Processor origin and code 000000 and puts responseText into TextResponse.
// Elements whose fields were cleared, such as AuthCode, AVSResult, Gratuity and RecordNo, are left
// out rather than sent empty. CaptureStatus is absent as well, though an approved uncaptured Sale
// shows NotCaptured.
TEST_F(ReplyDocumentTest, DeclinedSale) {
    CRequest r = ApprovedSale();
    r.approved = false;
    r.captured = false;
    r.hostAuthCode.clear();
    r.responseText = "DECLINED";
    r.acqRefData.clear();
    r.recordNo.clear();
    r.avsResult.clear();
    r.cvvResult.clear();
    r.operatorId.clear();
    r.gratuity.clear();
    r.authorize = "1000";
    const std::string expected =
        kHead + Cmd("Processor", "000000", "Declined", "DECLINED", "TRACE") +
        "\t<TranResponse>\r\n"
        "\t\t<MerchantID>M123</MerchantID>\r\n"
        "\t\t<TerminalID>T001</TerminalID>\r\n"
        "\t\t<AcctNo>XXXXXXXXXXXX1111</AcctNo>\r\n"
        "\t\t<ExpDate>XXXX</ExpDate>\r\n"
        "\t\t<CardType>VISA</CardType>\r\n"
        "\t\t<TranCode>Sale</TranCode>\r\n"
        "\t\t<RefNo>1001</RefNo>\r\n"
        "\t\t<InvoiceNo>1001</InvoiceNo>\r\n"
        "\t\t<Amount>\r\n"
        "\t\t\t<Purchase>10.00</Purchase>\r\n"
        "\t\t\t<Authorize>10.00</Authorize>\r\n"
        "\t\t</Amount>\r\n"
        "\t</TranResponse>\r\n"
        "</RStream>\r\n";
    EXPECT_EQ(r.BuildReplyDocument(ctx_), expected);
}

// A partial approval appends pAL to AcqRefData, so the 20-character reference becomes
// 0123456789ABCDEFGHIJpAL. Authorize 15.00 below Purchase 20.00 shows the reduced amount.
TEST_F(ReplyDocumentTest, PartialApproval) {
    CRequest r = ApprovedSale();
    r.partialApproval = true;
    r.gratuity.clear();
    r.authorize = "1500";
    r.purchase = "2000";
    r.acqRefData = "0123456789ABCDEFGHIJ";
    const std::string doc = r.BuildReplyDocument(ctx_);
    EXPECT_NE(doc.find("\t\t<Amount>\r\n\t\t\t<Purchase>20.00</Purchase>\r\n\t\t\t<Authorize>15.00</Authorize>\r\n"
                       "\t\t</Amount>\r\n\t\t<AcqRefData>0123456789ABCDEFGHIJpAL</AcqRefData>\r\n"),
              std::string::npos)
        << doc;
    // The marker survives even when the host sent no reference data.
    r.acqRefData.clear();
    EXPECT_NE(r.BuildReplyDocument(ctx_).find("\t\t<AcqRefData>pAL</AcqRefData>\r\n"), std::string::npos);
}

// A debit Sale leaves out ExpDate when expiry is empty and shows CashBack between Purchase and
// Authorize. TranCode still reads Sale for DebitSale, and a RecordNo of 00000 is printed because
// it is not empty.
TEST_F(ReplyDocumentTest, DebitSaleAndBalance) {
    CRequest r = ApprovedSale();
    r.tranCodeId = TranCodeId::DebitSale;
    r.cardClass = kCardClassDebit;
    r.cardType = "Debit";
    r.expiry.clear();
    r.gratuity = "250";  // never shown for debit
    r.cashBack = "500";
    r.authorize = "1500";
    r.acqRefData.clear();
    r.recordNo = "00000";
    r.avsResult.clear();
    r.cvvResult.clear();
    r.operatorId.clear();
    r.refNoOut = "123456";
    const std::string expected =
        kHead + Cmd("Processor", "000000", "Approved", "", "TRACE") +
        "\t<TranResponse>\r\n"
        "\t\t<MerchantID>M123</MerchantID>\r\n"
        "\t\t<TerminalID>T001</TerminalID>\r\n"
        "\t\t<AcctNo>XXXXXXXXXXXX1111</AcctNo>\r\n"
        "\t\t<CardType>Debit</CardType>\r\n"
        "\t\t<TranCode>Sale</TranCode>\r\n"
        "\t\t<AuthCode>123456</AuthCode>\r\n"
        "\t\t<CaptureStatus>Captured</CaptureStatus>\r\n"
        "\t\t<RefNo>123456</RefNo>\r\n"
        "\t\t<InvoiceNo>1001</InvoiceNo>\r\n"
        "\t\t<Amount>\r\n"
        "\t\t\t<Purchase>10.00</Purchase>\r\n"
        "\t\t\t<CashBack>5.00</CashBack>\r\n"
        "\t\t\t<Authorize>15.00</Authorize>\r\n"
        "\t\t</Amount>\r\n"
        "\t\t<RecordNo>00000</RecordNo>\r\n"
        "\t</TranResponse>\r\n"
        "</RStream>\r\n";
    EXPECT_EQ(r.BuildReplyDocument(ctx_), expected);

    // A credit request never shows CashBack; only a Balance inquiry shows Balance.
    CRequest credit = ApprovedSale();
    credit.cashBack = "500";
    credit.balance = "7000";
    const std::string creditDoc = credit.BuildReplyDocument(ctx_);
    EXPECT_EQ(creditDoc.find("CashBack"), std::string::npos);
    EXPECT_EQ(creditDoc.find("Balance"), std::string::npos);
    // Balance appears inside Amount only once the tran code is Balance; 7000 cents renders as
    // 70.00.
    credit.tranCodeId = TranCodeId::Balance;
    EXPECT_NE(credit.BuildReplyDocument(ctx_).find("\t\t\t<Balance>70.00</Balance>\r\n"), std::string::npos);
}

// For Return, VoidSale, VoiceAuth and PreAuthCapture, a host auth code of blanks is replaced by
// the client's requestAuthCode. A Sale shows the blanks as received, and a non-blank host code
// wins over the client's even for VoidSale.
TEST_F(ReplyDocumentTest, ClientAuthCodeStandsInForLocalOperations) {
    CRequest r = ApprovedSale();
    r.requestAuthCode = "CLIENT";
    r.hostAuthCode = "   ";
    for (TranCodeId id : {TranCodeId::Return, TranCodeId::VoidSale, TranCodeId::VoiceAuth, TranCodeId::PreAuthCapture}) {
        r.tranCodeId = id;
        EXPECT_NE(r.BuildReplyDocument(ctx_).find("<AuthCode>CLIENT</AuthCode>"), std::string::npos);
    }
    r.tranCodeId = TranCodeId::Sale;
    EXPECT_NE(r.BuildReplyDocument(ctx_).find("<AuthCode>   </AuthCode>"), std::string::npos);
    r.tranCodeId = TranCodeId::VoidSale;
    r.hostAuthCode = "HOST01";
    EXPECT_NE(r.BuildReplyDocument(ctx_).find("<AuthCode>HOST01</AuthCode>"), std::string::npos);
}

// Admin replies use a body element named after the tran code. BatchSummary is answered by the
// server itself: Server origin, Success from adminSuccess, an empty text, and controlNo left out.
// BatchClose carries Processor origin, adminText as TextResponse, the per-card counts and amounts,
// and ControlNo; its trace is empty because none was set.
TEST_F(ReplyDocumentTest, AdminBodies) {
    CRequest s;
    s.tStream = "Admin";
    s.tranCodeId = TranCodeId::BatchSummary;
    s.traceText = "T9";
    s.operatorId = "OP1";
    s.batchNo = "007";
    s.batchItemCount = "3";
    s.netBatchTotal = "30.00";
    s.controlNo = "not shown";
    s.adminSuccess = true;
    EXPECT_EQ(s.BuildReplyDocument(ctx_), kHead + Cmd("Server", "000000", "Success", "", "T9") +
                                              "\t<BatchSummary>\r\n"
                                              "\t\t<MerchantID>M123</MerchantID>\r\n"
                                              "\t\t<TerminalID>T001</TerminalID>\r\n"
                                              "\t\t<OperatorID>OP1</OperatorID>\r\n"
                                              "\t\t<BatchNo>007</BatchNo>\r\n"
                                              "\t\t<BatchItemCount>3</BatchItemCount>\r\n"
                                              "\t\t<NetBatchTotal>30.00</NetBatchTotal>\r\n"
                                              "\t</BatchSummary>\r\n"
                                              "</RStream>\r\n");

    CRequest c;
    c.tStream = "Admin";
    c.tranCodeId = TranCodeId::BatchClose;
    c.adminText = "Batch Closed";
    c.adminSuccess = true;
    c.batchNo = "007";
    c.batchItemCount = "4";
    c.netBatchTotal = "25.00";
    c.creditPurchaseCount = "3";
    c.creditPurchaseAmount = "30.00";
    c.creditReturnCount = "1";
    c.creditReturnAmount = "5.00";
    c.debitPurchaseCount = "0";
    c.debitPurchaseAmount = "0.00";
    c.debitReturnCount = "0";
    c.debitReturnAmount = "0.00";
    c.controlNo = "0123";
    EXPECT_EQ(c.BuildReplyDocument(ctx_), kHead + Cmd("Processor", "000000", "Success", "Batch Closed", "") +
                                              "\t<BatchClose>\r\n"
                                              "\t\t<MerchantID>M123</MerchantID>\r\n"
                                              "\t\t<TerminalID>T001</TerminalID>\r\n"
                                              "\t\t<BatchNo>007</BatchNo>\r\n"
                                              "\t\t<BatchItemCount>4</BatchItemCount>\r\n"
                                              "\t\t<NetBatchTotal>25.00</NetBatchTotal>\r\n"
                                              "\t\t<CreditPurchaseCount>3</CreditPurchaseCount>\r\n"
                                              "\t\t<CreditPurchaseAmount>30.00</CreditPurchaseAmount>\r\n"
                                              "\t\t<CreditReturnCount>1</CreditReturnCount>\r\n"
                                              "\t\t<CreditReturnAmount>5.00</CreditReturnAmount>\r\n"
                                              "\t\t<DebitPurchaseCount>0</DebitPurchaseCount>\r\n"
                                              "\t\t<DebitPurchaseAmount>0.00</DebitPurchaseAmount>\r\n"
                                              "\t\t<DebitReturnCount>0</DebitReturnCount>\r\n"
                                              "\t\t<DebitReturnAmount>0.00</DebitReturnAmount>\r\n"
                                              "\t\t<ControlNo>0123</ControlNo>\r\n"
                                              "\t</BatchClose>\r\n"
                                              "</RStream>\r\n");

    // A failed delete holds, and an admin request without a wrapper.
    CRequest d;
    d.tStream = "Admin";
    d.tranCodeId = TranCodeId::DeleteHolds;
    d.adminText = "failed";
    // Without adminSuccess the status is Error with adminText as the text, while the code stays
    // 000000.
    EXPECT_EQ(d.BuildReplyDocument(ctx_), kHead + Cmd("Processor", "000000", "Error", "failed", "") +
                                              "\t<DeleteHolds>\r\n\t\t<MerchantID>M123</MerchantID>\r\n"
                                              "\t\t<TerminalID>T001</TerminalID>\r\n\t</DeleteHolds>\r\n</RStream>\r\n");
    // ServerVersion gets no wrapper element: MerchantID and TerminalID sit directly under RStream,
    // still at the deeper indentation.
    d.tranCodeId = TranCodeId::ServerVersion;
    EXPECT_EQ(d.BuildReplyDocument(ctx_), kHead + Cmd("Processor", "000000", "Error", "failed", "") +
                                              "\t\t<MerchantID>M123</MerchantID>\r\n"
                                              "\t\t<TerminalID>T001</TerminalID>\r\n</RStream>\r\n");
}

// BuildErrorReply frames in clear with the 000 prefix even for an encrypted request that has a
// session key. It stores the result for GetReply and turns Encrypted into Rejected and Exclusive
// into ExclusiveRejected.
TEST_F(ReplyDocumentTest, ErrorReplyIsClearAndRejects) {
    CRequest r;
    r.traceText = "TR";
    r.returnCode = 100204;
    r.kind = RequestKind::Encrypted;
    r.sessionKey = "0102";
    const std::string expected =
        Clear("<?xml version=\"1.0\"?>\r\n<RStream>\r\n" +
              Cmd("Server", "100204", "Error", "Invalid Field - Account Number", "TR") + "</RStream>\r\n");
    EXPECT_EQ(r.BuildErrorReply(ctx_), expected);
    EXPECT_EQ(r.GetReply(), expected);
    EXPECT_EQ(r.kind, RequestKind::Rejected);

    // For 4003 the request's errorText becomes the TextResponse, matching the return-code table.
    CRequest x;
    x.kind = RequestKind::Exclusive;
    x.returnCode = 4003;
    x.errorText = "Host down";
    const std::string reply = x.BuildErrorReply(ctx_);
    EXPECT_EQ(x.kind, RequestKind::ExclusiveRejected);
    EXPECT_NE(reply.find("<KLTXReturnCode>004003</KLTXReturnCode>"), std::string::npos);
    EXPECT_NE(reply.find("<TextResponse>Host down</TextResponse>"), std::string::npos);
    EXPECT_EQ(reply.substr(0, 5), std::string("\x1C" "000\x02"));
}

// This fixture's context has no crypto, so encrypting the reply to an Encrypted request fails.
// BuildReply then drops the approved document, returns a clear Server error 4020 that keeps the
// request's trace, and marks the request Rejected.
TEST_F(ReplyDocumentTest, EncryptionFailureGives4020InClear) {
    CRequest r = ApprovedSale();
    r.kind = RequestKind::Encrypted;
    r.sessionKey = "0102";
    // No key container: the reply cannot be encrypted.
    const std::string reply = r.BuildReply("", ctx_);
    const std::string expected = Clear(
        "<?xml version=\"1.0\"?>\r\n<RStream>\r\n" +
        Cmd("Server", "004020", "Error", "Internal Server Error! Could Not Encrypt Response CALL PROVIDER.", "TRACE") +
        "</RStream>\r\n");
    EXPECT_EQ(reply, expected);
    EXPECT_EQ(r.kind, RequestKind::Rejected);
    EXPECT_EQ(r.GetReply(), expected);

    // An exclusive request stays exclusive, so that its removal clears the registry's flag.
    CRequest close = ApprovedSale();
    close.kind = RequestKind::Exclusive;
    close.sessionKey = "0102";
    close.BuildReply("", ctx_);
    EXPECT_EQ(close.kind, RequestKind::ExclusiveRejected);
    // The 4020 is also recorded on the request, not only written into the reply text.
    EXPECT_EQ(close.returnCode, 4020);
}

// BuildReply's result depends on the kind. An Abort returns the replyText it already holds and
// ignores the document, while a Rejected request gets the document in a clear frame.
TEST_F(ReplyDocumentTest, KindsAndLocalReplies) {
    CRequest abort;
    abort.kind = RequestKind::Abort;
    abort.replyText = "earlier";
    EXPECT_EQ(abort.BuildReply("doc", ctx_), "earlier");
    EXPECT_EQ(abort.GetReply(), "earlier");

    CRequest rejected;
    rejected.kind = RequestKind::Rejected;
    EXPECT_EQ(rejected.BuildReply("doc", ctx_), Clear("doc"));
    // FrameReply with true uses the 200 prefix for encrypted replies, where the clear frame uses
    // 000.
    EXPECT_EQ(CRequest::FrameReply("AB", true), std::string("\x1C" "200\x02" "AB\x03"));

    // A local Return is approved and captured (then fails to encrypt without a key container).
    CRequest ret = ApprovedSale();
    ret.approved = false;
    ret.captured = false;
    ret.tranCodeId = TranCodeId::Return;
    // BuildLocalReply marks a local Return approved and captured before building its reply.
    ret.BuildLocalReply(ctx_);
    EXPECT_TRUE(ret.approved);
    EXPECT_TRUE(ret.captured);

    CRequest summary;
    summary.tStream = "Admin";
    summary.tranCodeId = TranCodeId::BatchSummary;
    // A local BatchSummary marks itself successful.
    summary.BuildLocalReply(ctx_);
    EXPECT_TRUE(summary.adminSuccess);

    // A Sale is not answered locally: BuildLocalReply sets return code 1001, leaves approved
    // false, and the text reads General Failure.
    CRequest sale = ApprovedSale();
    sale.approved = false;
    const std::string reply = sale.BuildLocalReply(ctx_);
    EXPECT_EQ(sale.returnCode, 1001);
    EXPECT_FALSE(sale.approved);
    EXPECT_NE(reply.find("<TextResponse>General Failure.</TextResponse>"), std::string::npos);
}

}  // namespace
}  // namespace vendrix
