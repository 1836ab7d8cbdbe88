// Interpretation of host answers: approvals, declines, partial approvals, balances, tokens,
// record numbers, and answers that are cut short or garbage.
#include <gtest/gtest.h>

#include <ctime>
#include <random>
#include <string>

#include "transaction/BatchCounters.h"
#include "transaction/CRequest.h"
#include "transaction/ResponseInterpreter.h"

namespace vendrix {
namespace {

// Separates the answer fields. As the tests read them, the second field carries the AP or AL code,
// the third the month-year and the fourth the AVS result.
const std::string FS = "\x1C";
// Opens and closes a tagged block inside an answer, such as the A068 balance entries or the A0VI
// and A0SP tags. The interpreter cuts this block out of hostResponse.
const std::string ESC = "\x1B";

// 2026-12-13 12:00 UTC: the same month in every time zone.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1797163200LL));

// Formats kNow as local MMYY, the month-year a decline gets when the host sends none. tm_mon
// counts from zero and tm_year from 1900, hence the +1 and the % 100.
std::string LocalMonthYear() {
    const std::time_t secs = std::chrono::system_clock::to_time_t(kNow);
    std::tm local{};
    localtime_r(&secs, &local);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d%02d", local.tm_mon + 1, local.tm_year % 100);
    return buf;
}

class ResponseInterpretTest : public ::testing::Test {
protected:
    // The open sequence starts at 41 and the second sequence at 10007. The first sale approved in
    // a test therefore draws 42, and a PreAuth draws 10008.
    void SetUp() override { counters.SetSequences(41, 10007); }

    // A bare request asking for 20.00, held in cents as authorize "2000"; tests set any further
    // flags on the returned copy.
    CRequest Request(TranCodeId id, const std::string& cardType = "VISA") {
        CRequest r;
        r.tranCodeId = id;
        r.cardType = cardType;
        r.authorize = "2000";
        return r;
    }

    // Stores the answer as hostResponse and interprets it with a fresh ResponseInterpreter over
    // the fixture's counters. A number drawn in one call is therefore seen by the next call within
    // the same test.
    ResponseInterpreter::Outcome Run(CRequest& r, const std::string& answer) {
        r.hostResponse = answer;
        return ResponseInterpreter(counters).Interpret(r, kNow);
    }

    BatchCounters counters;
};

TEST_F(ResponseInterpretTest, ApprovedSaleTakesCodeDateAvsAndNextOpenRecord) {
    CRequest r = Request(TranCodeId::Sale);
    // The auth code is the second field without its AP prefix. An approval draws the next open
    // sequence, written as five zero-padded digits ("00042"), and leaves responseText empty.
    EXPECT_EQ(Run(r, "1" + FS + "AP123456" + FS + "0424" + FS + "Y"), ResponseInterpreter::Outcome::Reply);
    EXPECT_TRUE(r.approved);
    EXPECT_TRUE(r.captured);
    EXPECT_FALSE(r.partialApproval);
    EXPECT_EQ(r.hostAuthCode, "123456");
    EXPECT_EQ(r.hostMonthYear, "0424");
    EXPECT_EQ(r.avsResult, "Y");
    EXPECT_EQ(r.responseText, "");
    EXPECT_EQ(r.recordNo, "00042");
    EXPECT_EQ(counters.LastOpenSequence(), 42);
}

TEST_F(ResponseInterpretTest, DeclineKeepsHostWordsAndDrawsNoRecord) {
    CRequest r = Request(TranCodeId::Sale);
    r.approved = true;  // stale flags are cleared first
    r.captured = true;
    // A decline keeps the second field as responseText. Because no third field came, it falls back
    // to the local month-year, and it leaves the sequence at 41.
    EXPECT_EQ(Run(r, "0" + FS + "DECLINED"), ResponseInterpreter::Outcome::Reply);
    EXPECT_FALSE(r.approved);
    EXPECT_FALSE(r.captured);
    EXPECT_EQ(r.responseText, "DECLINED");
    EXPECT_EQ(r.hostMonthYear, LocalMonthYear());
    EXPECT_EQ(r.recordNo, "");
    EXPECT_EQ(counters.LastOpenSequence(), 41);
}

TEST_F(ResponseInterpretTest, RecordNumbersByOperation) {
    struct Case {
        TranCodeId id;
        std::string recordNo;
    };
    // The counters are shared across the loop. Sale draws 42, PreAuth uses the other sequence
    // (10008) and FsaSale then draws 43. AuthOnly, debit and reversal answers get "00000".
    const Case cases[] = {{TranCodeId::Sale, "00042"},     {TranCodeId::PreAuth, "10008"},
                          {TranCodeId::FsaSale, "00043"},  {TranCodeId::AuthOnly, "00000"},
                          {TranCodeId::DebitSale, "00000"}, {TranCodeId::CreditReversal, "00000"}};
    for (const Case& c : cases) {
        CRequest r = Request(c.id);
        if (c.id == TranCodeId::DebitSale) r.cardClass = kCardClassDebit;
        Run(r, "0" + FS + "AP1");
        EXPECT_EQ(r.recordNo, c.recordNo) << static_cast<int>(c.id);
    }
}

TEST_F(ResponseInterpretTest, PartialApprovals) {
    // Field eight, after seven separators, ends in the approved amount in cents: 1500, or 15.00 of
    // the 20.00 asked.
    const std::string field8Approved = "XX000000001500";
    {
        // Without partialAuthAllowed an AL answer is a decline: the whole second field becomes
        // responseText and authorize stays 2000.
        SCOPED_TRACE("AL without permission is a decline");
        CRequest r = Request(TranCodeId::Sale);
        Run(r, "1" + FS + "AL654321" + FS + "0424" + FS + FS + FS + FS + FS + field8Approved);
        EXPECT_FALSE(r.approved);
        EXPECT_EQ(r.responseText, "AL654321");
        EXPECT_EQ(r.authorize, "2000");
    }
    {
        SCOPED_TRACE("AL allowed approves the amount the host gives");
        // With permission the AL approves the host's amount. The auth code becomes 654321,
        // authorize drops to 1500, indicator 4 is set to '1' and a record number is drawn.
        CRequest r = Request(TranCodeId::Sale);
        r.partialAuthAllowed = true;
        Run(r, "1" + FS + "AL654321" + FS + "0424" + FS + FS + FS + FS + FS + field8Approved);
        EXPECT_TRUE(r.approved);
        EXPECT_TRUE(r.partialApproval);
        EXPECT_EQ(r.hostAuthCode, "654321");
        EXPECT_EQ(r.authorize, "1500");
        EXPECT_EQ(r.indicators[4], '1');
        EXPECT_EQ(r.recordNo, "00042");
    }
    // An all-zero, empty or non-numeric amount turns the AL into a decline with a fixed $0.00
    // text, changing nothing and drawing nothing. The sequence stays at 42 from the approved case
    // above.
    for (const std::string& field8 : {std::string("000000000000"), std::string(""), std::string("00000000015A")}) {
        SCOPED_TRACE("zero, missing or unreadable partial amount: [" + field8 + "]");
        CRequest r = Request(TranCodeId::Sale);
        r.partialAuthAllowed = true;
        Run(r, "1" + FS + "AL654321" + FS + "0424" + FS + FS + FS + FS + FS + field8);
        EXPECT_FALSE(r.approved);
        EXPECT_FALSE(r.captured);
        EXPECT_EQ(r.responseText, "PARTIAL AUTH FOR $0.00");
        EXPECT_EQ(r.authorize, "2000");
        EXPECT_EQ(r.recordNo, "");
        EXPECT_EQ(counters.LastOpenSequence(), 42);  // only the approval above drew a number
    }
}

TEST_F(ResponseInterpretTest, PartialApprovalForMoreThanAskedIsNoApproval) {
    struct Row {
        const char* field8;
        bool over;
    };
    // The request asks for 20.00.
    for (const Row& row : {Row{"000000002001", true}, Row{"000000009900", true}, Row{"XX999999999999", true},
                           Row{"000000002000", false}, Row{"000000001999", false}}) {
        SCOPED_TRACE(row.field8);
        CRequest r = Request(TranCodeId::Sale);
        r.partialAuthAllowed = true;
        r.hostResponse = "1" + FS + "AL654321" + FS + "0424" + FS + FS + FS + FS + FS + row.field8;
        EXPECT_EQ(ResponseInterpreter::ApprovesMoreThanAsked(r), row.over);
        const auto outcome = Run(r, r.hostResponse);
        EXPECT_EQ(r.approved, !row.over);
        if (row.over) {
            EXPECT_EQ(outcome, ResponseInterpreter::Outcome::ErrorReply);
            EXPECT_FALSE(r.captured);
            EXPECT_EQ(r.returnCode, ResponseInterpreter::kHostFailure);
            EXPECT_EQ(r.authorize, "2000");
            EXPECT_EQ(r.recordNo, "");
        }
    }
    // ApprovesMoreThanAsked is false without partialAuthAllowed, even when field eight shows
    // 99.00.
    CRequest plain = Request(TranCodeId::Sale);
    plain.hostResponse = "1" + FS + "AL654321" + FS + "0424" + FS + FS + FS + FS + FS + "000000009900";
    EXPECT_FALSE(ResponseInterpreter::ApprovesMoreThanAsked(plain)) << "no partial approval without permission";
}

TEST_F(ResponseInterpretTest, ZeroAuthWithZipAnsweredByAvsCharacter) {
    // With avsRequested, a ZeroAuth answer whose second field is a single AVS character approves.
    // hostAuthCode becomes "000000" plus that character and the record is "00000", and a trailing
    // month-year changes nothing.
    for (const std::string& answer : {"0" + FS + "Y", "0" + FS + "Y" + FS + "0424"}) {
        CRequest r = Request(TranCodeId::ZeroAuth);
        r.avsRequested = true;
        Run(r, answer);
        EXPECT_TRUE(r.approved);
        EXPECT_EQ(r.hostAuthCode, "000000Y");
        EXPECT_EQ(r.recordNo, "00000");
    }
    // Without avsRequested, or with a two-character second field, the same kind of answer is a
    // decline that keeps the host's text.
    CRequest noZip = Request(TranCodeId::ZeroAuth);
    Run(noZip, "0" + FS + "Y");
    EXPECT_FALSE(noZip.approved);
    EXPECT_EQ(noZip.responseText, "Y");

    CRequest longer = Request(TranCodeId::ZeroAuth);
    longer.avsRequested = true;
    Run(longer, "0" + FS + "NO");
    EXPECT_FALSE(longer.approved);
    EXPECT_EQ(longer.responseText, "NO");
}

TEST_F(ResponseInterpretTest, AcquirerReferenceDataByBrand) {
    // 50 characters: "A014", then 46 characters numbered from 4.
    const std::string compliance = "A014" + std::string("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghij");
    ASSERT_EQ(compliance.size(), 50u);
    const std::string answer = "0" + FS + "AP1" + FS + "0424" + FS + "Z" + FS + compliance;
    struct Case {
        const char* type;
        std::string acq;
    };
    // VISA and M/C take the 20 characters that follow "A014". AMEX joins 15 characters from
    // zero-based position 5 with 12 from position 26 of the field, and DCVR gets nothing.
    const Case cases[] = {{"VISA", "0123456789ABCDEFGHIJ"},
                          {"M/C", "0123456789ABCDEFGHIJ"},
                          {"AMEX", "123456789ABCDEF" + std::string("MNOPQRSTUVWX")},
                          {"DCVR", ""}};
    for (const Case& c : cases) {
        CRequest r = Request(TranCodeId::Sale, c.type);
        Run(r, answer);
        EXPECT_EQ(r.acqRefData, c.acq) << c.type;
    }
    // A field one character short of 50 yields no reference data.
    CRequest shortField = Request(TranCodeId::Sale);
    Run(shortField, "0" + FS + "AP1" + FS + "0424" + FS + "Z" + FS + compliance.substr(0, 49));
    EXPECT_EQ(shortField.acqRefData, "");
}

TEST_F(ResponseInterpretTest, CvvResultOnlyWhenCvvWasSent) {
    // "CVV2M" in field seven yields "M", but only when cvvPresent is set on the request.
    const std::string answer = "0" + FS + "AP1" + FS + "0424" + FS + "Y" + FS + FS + FS + "CVV2M";
    CRequest sent = Request(TranCodeId::Sale);
    sent.cvvPresent = true;
    Run(sent, answer);
    EXPECT_EQ(sent.cvvResult, "M");
    CRequest notSent = Request(TranCodeId::Sale);
    Run(notSent, answer);
    EXPECT_EQ(notSent.cvvResult, "");
}

TEST_F(ResponseInterpretTest, BatchOperationAnswerIsUnparsable) {
    // An answer for the batch card class is not read as a card answer: it gives ErrorReply with
    // 4002 and no approval, even though the second field says AP.
    CRequest r = Request(TranCodeId::BatchClose);
    r.cardClass = kCardClassBatch;
    EXPECT_EQ(Run(r, "1" + FS + "AP123456"), ResponseInterpreter::Outcome::ErrorReply);
    EXPECT_EQ(r.returnCode, 4002);
    EXPECT_FALSE(r.approved);
}

// One balance entry: "10", a two-digit amount type, "840C" and a 12-digit amount, 20 characters in
// all.
std::string Entry(const std::string& amountType, const std::string& amount) {
    return "10" + amountType + "840C" + amount;
}

TEST_F(ResponseInterpretTest, BalanceSelection) {
    {
        // Type 01 wins over 02 wherever it appears. A balance inquiry also copies the amount into
        // hostAuthCode: 000000002500 becomes "002500" and 000001234567 becomes "1234567".
        SCOPED_TRACE("available balance wins over ledger balance, whatever the order");
        CRequest r = Request(TranCodeId::Balance);
        Run(r, "0" + FS + "AP" + ESC + "A06812" + Entry("02", "000000009999") + Entry("01", "000000002500") + ESC);
        EXPECT_TRUE(r.approved);
        EXPECT_EQ(r.balance, "000000002500");
        EXPECT_EQ(r.hostAuthCode, "002500");
    }
    {
        SCOPED_TRACE("only ledger entries: the last one");
        CRequest r = Request(TranCodeId::Balance);
        Run(r, "0" + FS + "AP" + ESC + "A06812" + Entry("02", "000000000100") + Entry("02", "000001234567") + ESC);
        EXPECT_EQ(r.balance, "000001234567");
        EXPECT_EQ(r.hostAuthCode, "1234567");
    }
    {
        // A sale reports the balance, but its own AP auth code is kept.
        SCOPED_TRACE("a sale keeps its authorization code and reports the balance");
        CRequest r = Request(TranCodeId::Sale);
        Run(r, "1" + FS + "AP777777" + ESC + "A06811" + Entry("01", "000000000050") + ESC);
        EXPECT_EQ(r.balance, "000000000050");
        EXPECT_EQ(r.hostAuthCode, "777777");
    }
}

TEST_F(ResponseInterpretTest, BalanceInquiryWithoutBalanceFails) {
    // An approved balance inquiry with no usable entry, no block or a truncated entry turns into
    // ErrorReply 4003 with a fixed text. A plain decline stays a Reply.
    const std::string answers[] = {
        "0" + FS + "AP" + ESC + "A06811" + Entry("03", "000000002500") + ESC,  // no usable entry
        "0" + FS + "AP",                                                       // no balance block at all
        "0" + FS + "AP" + ESC + "A06813" + Entry("01", "0000") + ESC,          // entry cut short
    };
    for (const std::string& answer : answers) {
        CRequest r = Request(TranCodeId::Balance);
        EXPECT_EQ(Run(r, answer), ResponseInterpreter::Outcome::ErrorReply);
        EXPECT_FALSE(r.approved);
        EXPECT_FALSE(r.captured);
        EXPECT_EQ(r.returnCode, 4003);
        EXPECT_EQ(r.errorText, "No Balance returned from Host on Balance Transaction.");
    }
    CRequest declined = Request(TranCodeId::Balance);
    EXPECT_EQ(Run(declined, "0" + FS + "INVALID CARD"), ResponseInterpreter::Outcome::Reply);
    EXPECT_EQ(declined.responseText, "INVALID CARD");
}

TEST_F(ResponseInterpretTest, UnknownTagBeforeKnownTagsAndTokenAndVisaIndicators) {
    CRequest r = Request(TranCodeId::Sale);
    // The block sits between ESC markers and is followed by one more FS field. The QQQQ part is
    // passed over, and the tags after it are still read. A0SP declares 018 characters holding
    // subfield 07 ("abc") and subfield 10 ("12345"), which are joined as "TK:abc|12345". A0VI's
    // four characters put "7Z" at indicator positions 2 and 3.
    const std::string block = "QQQQ" + FS + "A066123456" + "A0VI004CR7Z" + "A0SP01807003abc1000512345";
    Run(r, "1" + FS + "AP654321" + ESC + block + ESC + FS + "0424");
    EXPECT_TRUE(r.approved);
    EXPECT_EQ(r.hostAuthCode, "654321");
    EXPECT_EQ(r.hostMonthYear, "0424");
    EXPECT_EQ(r.token, "TK:abc|12345");
    EXPECT_EQ(r.indicators.substr(2, 2), "7Z");
    // The stored answer no longer carries the block (and with it the token).
    EXPECT_EQ(r.hostResponse, "1" + FS + "AP654321" + FS + "0424");
}

TEST_F(ResponseInterpretTest, TokenNeedsMatchingLengthAndBothParts) {
    // A token needs a declared length matching what follows and non-empty subfields 07 and 10.
    // Each of these blocks breaks one of those rules and leaves the token empty.
    const std::string blocks[] = {
        "A0SP01907003abc1000512345",  // declared length one more than what follows
        "A0SP00807003abc",            // no "10"
        "A0SP01807003abc1000012345",  // empty "10", then garbage
    };
    for (const std::string& block : blocks) {
        CRequest r = Request(TranCodeId::Sale);
        Run(r, "1" + FS + "AP1" + ESC + block + ESC);
        EXPECT_EQ(r.token, "") << block;
    }
}

TEST_F(ResponseInterpretTest, MalformedAnswersNeverFault) {
    // These answers are empty, truncated, carry oversized length fields or hold NUL bytes. Each
    // must be interpreted without fault and keep indicators at 20 characters, under Sale, Balance
    // and ZeroAuth with every optional flag set.
    const std::string fixed[] = {
        "",
        FS,
        ESC,
        ESC + ESC,
        "0" + FS,
        "0",
        "1" + FS + "A",
        "1" + FS + "AP" + ESC + "A068",
        "1" + FS + "AP" + ESC + "A0689",
        "1" + FS + "AP" + ESC + "A06819" + ESC,
        "1" + FS + "AP" + ESC + "A0VI999abc" + ESC,
        "1" + FS + "AP" + ESC + "A0SP999" + ESC,
        "1" + FS + "AP" + ESC + "A0SP00507" + ESC,
        "1" + FS + "AP" + ESC + "A0VI" + ESC + FS + FS + FS + FS + FS + FS + FS + "x",
        "1" + FS + "AL" + FS + FS + FS + FS + FS + FS + "1",
        std::string("\0\0\0", 3),
    };
    for (const std::string& answer : fixed) {
        for (TranCodeId id : {TranCodeId::Sale, TranCodeId::Balance, TranCodeId::ZeroAuth}) {
            CRequest r = Request(id, "AMEX");
            r.avsRequested = true;
            r.cvvPresent = true;
            r.partialAuthAllowed = true;
            Run(r, answer);
            EXPECT_EQ(r.indicators.size(), 20u);
        }
    }

    // Answers assembled from field separators, block markers, tags, codes and stray bytes.
    const std::string pieces[] = {FS,     ESC,    "AP",   "AL",    "0",    "1",    "A068", "A0VI", "A0SP",
                                  "A066", "A014", "12",   "999",   "07003", "CR",  "000000001500"};
    // A fixed seed keeps the 2000 random answers the same on every run, so a failure can be
    // replayed. Each answer has 0 to 23 pieces, and about one piece in six is a random byte.
    std::mt19937 rng(20261213);
    for (int i = 0; i < 2000; ++i) {
        std::string answer;
        const int count = static_cast<int>(rng() % 24);
        for (int k = 0; k < count; ++k) {
            if (rng() % 6 == 0) {
                answer += static_cast<char>(rng() & 0xFF);
            } else {
                answer += pieces[rng() % std::size(pieces)];
            }
        }
        // Alternates between Sale and Balance, and uses AMEX for every third answer.
        CRequest r = Request(i % 2 ? TranCodeId::Balance : TranCodeId::Sale, i % 3 ? "VISA" : "AMEX");
        r.partialAuthAllowed = true;
        r.cvvPresent = true;
        Run(r, answer);
        EXPECT_EQ(r.indicators.size(), 20u);
    }
}

// InterpretResponse also builds the reply. A failed balance inquiry marks the request Rejected,
// and its replyText carries the code zero-padded to six digits along with the error text.
TEST(InterpretResponseTest, BuildsTheErrorReplyForFailures) {
    BatchCounters counters;
    RequestContext ctx;
    CRequest r;
    r.tranCodeId = TranCodeId::Balance;
    r.hostResponse = "0" + FS + "AP";
    EXPECT_EQ(InterpretResponse(r, counters, ctx, kNow), ResponseInterpreter::Outcome::ErrorReply);
    EXPECT_EQ(r.kind, RequestKind::Rejected);
    EXPECT_NE(r.replyText.find("<KLTXReturnCode>004003</KLTXReturnCode>"), std::string::npos);
    EXPECT_NE(r.replyText.find("No Balance returned from Host on Balance Transaction."), std::string::npos);
}

}  // namespace
}  // namespace vendrix
