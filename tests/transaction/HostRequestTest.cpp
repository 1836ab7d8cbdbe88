// Host request messages, compared byte for byte with texts written out from the message layout.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>

#include "config/ParameterStore.h"
#include "transaction/CRequest.h"
#include "transaction/FieldBitmap.h"
#include "transaction/HostFieldList.h"
#include "transaction/HostRequestBuilder.h"

namespace vendrix {
namespace {

// FS ends every field and the header in the expected texts; ESC appears only as the last character
// of the A069 piece below.
const std::string FS = "\x1C";
const std::string ESC = "\x1B";
// Expected header for Params(): "E.", the merchant id, the terminal id, then FS. The Header test
// below shows how longer ids are cut down.
const std::string HDR = "E.445566778899TRM001" + FS;
// Padding helpers for fixed-width parts of the expected texts, e.g. Sp(3) is three spaces and
// Zeros(2) is "00".
std::string Sp(std::size_t n) { return std::string(n, ' '); }
std::string Zeros(std::size_t n) { return std::string(n, '0'); }
// Fixed pieces expected verbatim. TOKEN is exactly what TokenPiece() returns, and it shows up only
// in cases run with the token parameter on.
const std::string A069 = "A0690110B     000000000000VDS008" + ESC;
const std::string TOKEN = "A0SP015010013060040001";

// Defaults plus ids that match HDR. `token` turns kUseToken to "Y" or "N". Each SetValue is
// checked, so a rejected value fails the test instead of quietly leaving the default in place.
ParameterStore Params(bool token, const std::string& category = "0") {
    ParameterStore p = ParameterStore::Defaults();
    EXPECT_TRUE(p.SetValue(kMerchantId, "445566778899"));
    EXPECT_TRUE(p.SetValue(kTerminalId, "TRM001"));
    EXPECT_TRUE(p.SetValue(kMerchantCategory, category));
    EXPECT_TRUE(p.SetValue(kUseToken, token ? "Y" : "N"));
    return p;
}

// A constant message time keeps the expected texts stable. Its date-time appears in the debit PIN
// fields ("261213140506") and its trace number "123456" in debit sales.
HostMessageTime FixedTime() { return HostMessageTime{"261213140506", "123456"}; }

// Keyed entry: the track is account, FS, expiry, and swiped stays false. In the expected texts a
// keyed card sends account and expiry as two fields, and its bitmap text starts with 'l'.
CRequest Keyed(TranCodeId id, const std::string& account, const std::string& type) {
    CRequest r;
    r.tranCodeId = id;
    r.accountNumber = account;
    r.expiry = "1225";
    r.trackData = account + FS + "1225";
    r.cardType = type;
    r.purchase = "1000";
    r.authorize = "1000";
    return r;
}

// Swiped entry: a track with an '=' separator replaces the keyed track. The expected texts send
// the whole track as one field with no separate expiry, and the bitmap text starts with 'p'.
CRequest Swiped(TranCodeId id, const std::string& account, const std::string& type) {
    CRequest r = Keyed(id, account, type);
    r.swiped = true;
    r.trackData = account + "=25121010000000000";
    return r;
}

// Address data for AVS. In every expected text it adds a trailing field with the zip padded to
// nine characters and the address padded to twenty, and the bitmap text grows from four characters
// to eight.
void WithZip(CRequest& r) {
    r.zip = "30301";
    r.address = "1 Main St";
    r.avsRequested = true;
}

// One named message case. `make` builds a fresh request on each run, so cases never share a
// mutated request. `token` selects the Params variant, and `expected` is the whole host request
// text.
struct MessageCase {
    const char* name;
    std::function<CRequest()> make;
    bool token;
    std::string expected;
    std::string indicators;  // empty: not checked
};

// Builds each case with FixedTime. SCOPED_TRACE puts the case name on any failure. The
// twenty-character indicator length is checked even when the indicator text itself is left
// unchecked.
void RunCases(const std::vector<MessageCase>& cases) {
    for (const MessageCase& c : cases) {
        SCOPED_TRACE(c.name);
        CRequest r = c.make();
        HostRequestBuilder(Params(c.token)).Build(r, FixedTime());
        EXPECT_EQ(r.hostRequest, c.expected);
        if (!c.indicators.empty()) {
            EXPECT_EQ(r.indicators, c.indicators);
        }
        EXPECT_EQ(r.indicators.size(), 20u);
    }
}

// Test account numbers: the AMEX one has 15 digits and the others have 16.
const std::string VISA = "4111111111111111";
const std::string MC = "5454545454545454";
const std::string AMEX = "371449635398431";
const std::string DCVR = "6011000990139424";

// The first six marks fit in four bitmap characters. Marking 35 switches Extended on and doubles
// the text to eight characters, and the fourth character changes as well. Marking 64 changes only
// the last character.
TEST(FieldBitmapTest, MarksSixFieldsPerByteAndExtendsFrom35) {
    FieldBitmap m;
    for (int n : {3, 4, 21, 29, 30, 31}) EXPECT_TRUE(m.Mark(n)) << n;
    EXPECT_EQ(m.Text(), "\x70\x40\x48\x4E");
    EXPECT_FALSE(m.Extended());
    EXPECT_TRUE(m.Mark(35));
    EXPECT_TRUE(m.Extended());
    EXPECT_EQ(m.Text(), "\x70\x40\x48\x4F\x60\x40\x40\x40");
    EXPECT_TRUE(m.Mark(64));
    EXPECT_EQ(m.Text().back(), '\x41');
    EXPECT_TRUE(m.IsMarked(21));
    EXPECT_FALSE(m.IsMarked(22));
}

// Numbers with no place in the layout make Mark return false. This includes negatives, gaps such
// as 9 or 17, 32–34 just below the extension at 35, and anything past 64. The text stays "@@@@",
// the empty four-character map, and is not extended.
TEST(FieldBitmapTest, FieldsWithoutAPlaceChangeNothing) {
    FieldBitmap m;
    for (int n : {-1, 0, 1, 2, 9, 10, 17, 18, 25, 26, 32, 33, 34, 41, 42, 65, 1000}) {
        EXPECT_FALSE(m.Mark(n)) << n;
    }
    EXPECT_EQ(m.Text(), "@@@@");
    EXPECT_FALSE(m.Extended());
}

// Text orders values by field number, and duplicates of one number keep the order they were added
// in. Each value is followed by FS. Value returns the first value for a duplicate and an empty
// string for an absent field.
TEST(HostFieldListTest, KeepsAscendingNumbersAndAddingOrderAmongEquals) {
    HostFieldList l;
    l.Add(31, "c");
    l.Add(3, "a1");
    l.Add(21, "b");
    l.Add(3, "a2");
    EXPECT_EQ(l.Text(), "a1" + FS + "a2" + FS + "b" + FS + "c" + FS);
    EXPECT_EQ(l.Bitmap().Text(), "\x60\x40\x48\x42");
    EXPECT_EQ(l.Value(3), "a1");
    EXPECT_EQ(l.Value(4), "");
}

// The header keeps the last 12 characters of the merchant id and the last 6 of the terminal id, so
// "00123456789012" becomes "123456789012" and "00TERM01" becomes "TERM01". Shorter ids go out
// whole.
TEST(HostRequestPiecesTest, HeaderTakesTheLastCharactersOfTheIds) {
    EXPECT_EQ(HostRequestBuilder::Header("00123456789012", "00TERM01"), "E.123456789012TERM01" + FS);
    EXPECT_EQ(HostRequestBuilder::Header("1234", "T1"), "E.1234T1" + FS);
}

// Without the flag the block is just "A068211". With it, eight spaces follow, then a count digit
// (1 with only the authorized amount, 5 with all four healthcare amounts) and one entry per
// amount, each zero-padded to twelve digits ("1000" becomes "000000001000").
TEST(HostRequestPiecesTest, PartialAuthBlockWithHealthcareAmounts) {
    CRequest r;
    r.authorize = "1000";
    EXPECT_EQ(HostRequestBuilder::PartialAuthBlock(r, false), "A068211");
    EXPECT_EQ(HostRequestBuilder::PartialAuthBlock(r, true), "A068211" + Sp(8) + "1004S840C000000001000");
    r.prescription = "500";
    r.vision = "100";
    r.dental = "250";
    r.clinical = "150";
    // Entries come out U, V, W, X, carrying prescription, vision, clinical and dental in that
    // order. This differs from the order the amounts were set in above.
    EXPECT_EQ(HostRequestBuilder::PartialAuthBlock(r, true),
              "A068211" + Sp(8) + "5004S840C000000001000" + "004U840C000000000500" + "004V840C000000000100" +
                  "004W840C000000000150" + "004X840C000000000250");
}

// A three-digit CVV gets a space before it, a four-digit one gets none, and an empty or non-digit
// value yields no piece. The lane id is zero-padded to eight characters. The token reversal piece
// carries "abc" and "12345" from the original token, each behind a length.
TEST(HostRequestPiecesTest, CvvLaneAndTokenPieces) {
    EXPECT_EQ(HostRequestBuilder::CvvPiece("123"), "A0491 123");
    EXPECT_EQ(HostRequestBuilder::CvvPiece("1234"), "A04911234");
    EXPECT_EQ(HostRequestBuilder::CvvPiece(""), "");
    EXPECT_EQ(HostRequestBuilder::CvvPiece("12a"), "");
    EXPECT_EQ(HostRequestBuilder::LanePiece("L7"), "A0SD013LN008000000L7");
    EXPECT_EQ(HostRequestBuilder::LanePiece(""), "A0SD013LN00800000000");
    EXPECT_EQ(HostRequestBuilder::TokenPiece(), TOKEN);
    EXPECT_EQ(HostRequestBuilder::TokenReversalPiece("TK:abc|12345"), "R0SP03301001306004000107003abc1000512345");
    EXPECT_EQ(HostRequestBuilder::TokenReversalPiece(""), "");
    // ZipField cuts the zip to nine characters and pads the address to twenty.
    EXPECT_EQ(HostRequestBuilder::ZipField("123456789012", "A"), "123456789A" + Sp(19));
}

// The trace number is the last six digits of the tenths count, "736001" of 133444736001.
TEST(HostRequestPiecesTest, TraceNumberIsTenthsOfASecondSince1601) {
    // 1700000000.123 s after 1970 is 133444736001 tenths after 1601.
    const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123LL));
    const HostMessageTime m = HostMessageTime::At(t);
    EXPECT_EQ(m.traceNumber, "736001");
    // localDateTime is yymmddhhmmss in local time, so the expected value is computed with
    // localtime_r. That keeps the check correct under any machine time zone.
    const std::time_t secs = 1700000000;
    std::tm local{};
    localtime_r(&secs, &local);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d%02d%02d%02d%02d%02d", local.tm_year % 100, local.tm_mon + 1, local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec);
    EXPECT_EQ(m.localDateTime, buf);
}

TEST(HostRequestTest, CreditAuthorizationByBrand) {
    // Per-brand compliance texts, each exactly fifty characters after "A014".
    const std::string visaCompliance = "A014Y" + Sp(21) + Zeros(24);
    const std::string mcCompliance = "A014 " + Sp(33) + Zeros(12);
    RunCases({
        {"keyed VISA sale with zip, CVV and partial",
         [] {
             // Keyed with CVV present: the two fields after the track send "01", then "1", then
             // "71". The swiped case below sends "90" and "00" instead, and its indicators change
             // to match.
             CRequest r = Keyed(TranCodeId::Sale, VISA, "VISA");
             WithZip(r);
             r.cvvData = "123";
             r.cvvPresent = true;
             r.partialAuthAllowed = true;
             return r;
         },
         false,
         HDR + "l@HO@H@@" + FS + "11" + FS + "1000" + FS + VISA + FS + "1225" + FS + visaCompliance + "A0VI000" +
             "A068211" + A069 + "A0491 123" + FS + "01" + FS + "1" + FS + "71" + FS + "30301    1 Main St" + Sp(11) + FS,
         "11   01171" + Sp(10)},
        {"swiped VISA sale with zip sends 00", [] {
             CRequest r = Swiped(TranCodeId::Sale, VISA, "VISA");
             WithZip(r);
             return r;
         },
         false,
         HDR + "p@HO@H@@" + FS + "11" + FS + "1000" + FS + VISA + "=25121010000000000" + FS + visaCompliance +
             "A0VI000" + A069 + FS + "90" + FS + "1" + FS + "00" + FS + "30301    1 Main St" + Sp(11) + FS,
         "11   90100" + Sp(10)},
        {"contactless VISA AuthOnly with token", [] {
             // Contactless swiped sends "91" where a plain swipe sends "90". AuthOnly uses type
             // code "41".
             CRequest r = Swiped(TranCodeId::AuthOnly, VISA, "VISA");
             r.contactless = true;
             return r;
         },
         true,
         HDR + "p@HN" + FS + "41" + FS + "1000" + FS + VISA + "=25121010000000000" + FS + visaCompliance + "A0VI000" +
             A069 + TOKEN + FS + "91" + FS + "1" + FS + "00" + FS,
         "41   91100" + Sp(10)},
        {"keyed M/C ZeroAuth with zip, partial, token and lane", [] {
             CRequest r = Keyed(TranCodeId::ZeroAuth, MC, "M/C");
             // A zero-amount ZeroAuth still sends type "41" and amount "0". It is the only listed
             // credit case that carries the lane piece with a lane id, "LANE7".
             r.purchase = r.authorize = "0";
             WithZip(r);
             r.partialAuthAllowed = true;
             r.laneId = "LANE7";
             return r;
         },
         true,
         HDR + "l@HO@H@@" + FS + "41" + FS + "0" + FS + MC + FS + "1225" + FS + mcCompliance + "A068211" + A069 +
             TOKEN + "A0SD013LN008000LANE7" + FS + "01" + FS + "1" + FS + "00" + FS + "30301    1 Main St" + Sp(11) +
             FS,
         ""},
        {"swiped AMEX PreAuth with four-digit CVV", [] {
             // AMEX gets its own blank compliance text and no brand piece. The four-digit CVV goes
             // out without padding even though cvvPresent stays false.
             CRequest r = Swiped(TranCodeId::PreAuth, AMEX, "AMEX");
             r.cvvData = "1234";
             return r;
         },
         false,
         HDR + "p@HN" + FS + "11" + FS + "1000" + FS + AMEX + "=25121010000000000" + FS + "A014X" + Sp(45) + A069 +
             "A04911234" + FS + "90" + FS + "1" + FS + "00" + FS,
         ""},
        {"keyed DCVR sale with partial and token", [] {
             CRequest r = Keyed(TranCodeId::Sale, DCVR, "DCVR");
             r.partialAuthAllowed = true;
             r.cvvData = "12a";  // not digits only: no CVV piece
             return r;
         },
         true,
         HDR + "l@HN" + FS + "11" + FS + "1000" + FS + DCVR + FS + "1225" + FS + mcCompliance + "A0DS000" + "A068211" +
             A069 + TOKEN + FS + "01" + FS + "1" + FS + "00" + FS,
         ""},
        {"restaurant sale authorizes purchase plus gratuity", [] {
             // Authorize includes the gratuity, so the amount field sends "1150" rather than the
             // purchase. The expected text carries the lane piece with an empty lane ("00000000").
             CRequest r = Swiped(TranCodeId::Sale, MC, "M/C");
             r.gratuity = "150";
             r.authorize = "1150";
             return r;
         },
         false,
         HDR + "p@HN" + FS + "11" + FS + "1150" + FS + MC + "=25121010000000000" + FS + mcCompliance + A069 +
             "A0SD013LN00800000000" + FS + "90" + FS + "1" + FS + "00" + FS,
         ""},
        {"brand without additional data", [] { return Keyed(TranCodeId::Sale, "9999999999999999", "OTHER"); }, true,
         HDR + "l@@N" + FS + "11" + FS + "1000" + FS + "9999999999999999" + FS + "1225" + FS + "01" + FS + "1" + FS +
             "00" + FS,
         ""},
    });
}

// A balance inquiry sends type "51" and amount "000" whatever the request's amounts are.
TEST(HostRequestTest, BalanceInquiryByBrand) {
    RunCases({
        {"swiped VISA", [] { return Swiped(TranCodeId::Balance, VISA, "VISA"); }, true,
         HDR + "p@HN" + FS + "51" + FS + "000" + FS + VISA + "=25121010000000000" + FS + "A014Y" + Sp(21) + Zeros(24) +
             "A0VI000A0681" + A069 + FS + "90" + FS + "1" + FS + "00" + FS,
         "51" + Sp(18)},
        {"keyed M/C with zip", [] {
             CRequest r = Keyed(TranCodeId::Balance, MC, "M/C");
             WithZip(r);
             return r;
         },
         true,
         HDR + "l@HO@H@@" + FS + "51" + FS + "000" + FS + MC + FS + "1225" + FS + "A014P" + Sp(45) + "A068210" + A069 +
             FS + "01" + FS + "1" + FS + "00" + FS + "30301    1 Main St" + Sp(11) + FS,
         ""},
        {"keyed VISA with zip", [] {
             CRequest r = Keyed(TranCodeId::Balance, VISA, "VISA");
             WithZip(r);
             r.cvvData = "123";
             // VISA still sends the short "A0681" block here, so partialAuthAllowed does not
             // change a balance message. Other brands send "A068210".
             r.partialAuthAllowed = true;
             return r;
         },
         true,
         HDR + "l@HO@H@@" + FS + "51" + FS + "000" + FS + VISA + FS + "1225" + FS + "A014Y" + Sp(21) + Zeros(24) +
             "A0VI000A0681" + A069 + FS + "01" + FS + "1" + FS + "71" + FS + "30301    1 Main St" + Sp(11) + FS,
         ""},
        {"AMEX", [] { return Swiped(TranCodeId::Balance, AMEX, "AMEX"); }, false,
         HDR + "p@HN" + FS + "51" + FS + "000" + FS + AMEX + "=25121010000000000" + FS + "A014X" + Sp(45) + "A068210" +
             FS + "90" + FS + "1" + FS + "00" + FS,
         ""},
        {"DCVR", [] { return Swiped(TranCodeId::Balance, DCVR, "DCVR"); }, false,
         HDR + "p@HN" + FS + "51" + FS + "000" + FS + DCVR + "=25121010000000000" + FS + "A0DS000A068210" + FS + "90" +
             FS + "1" + FS + "00" + FS,
         ""},
    });
}

// The account is the track up to '='. With no '=', find gives npos and substr takes the whole
// track. Authorize is 2000 plus the cash back, e.g. "500" gives "2500". A non-numeric cash back
// makes stoi throw.
CRequest Debit(const std::string& track, const std::string& cashBack) {
    CRequest r;
    r.tranCodeId = TranCodeId::DebitSale;
    r.cardClass = kCardClassDebit;
    r.cardType = "Debit";
    r.trackData = track;
    r.accountNumber = track.substr(0, track.find('='));
    r.purchase = "2000";
    r.cashBack = cashBack;
    r.authorize = cashBack.empty() ? "2000" : std::to_string(2000 + std::stoi(cashBack));
    r.pinBlock = "1234567890ABCDEF";
    r.derivedKey = "9876543210E00001";
    r.refNo = "CLIENTREF";
    r.refNoOut = "CLIENTREF";
    return r;
}

TEST(HostRequestTest, DebitSaleAndReversal) {
    const std::string track = "6011000990139424=25121010000000000";
    // The KSN field is "A056FFFF" followed by the derived key. pinEtc is the PIN block, "9" and
    // FixedTime's date-time.
    const std::string ksn = "A056FFFF9876543210E00001";
    const std::string pinEtc = "1234567890ABCDEF" + FS + "9" + FS + "261213140506" + FS;
    // Cash back changes the type from "11" to "13", sends the cash-back total as the amount, and
    // appends "500" as a last field. "000" is treated exactly like no cash back.
    RunCases({
        {"sale without cash back", [&] { return Debit(track, ""); }, false,
         HDR + "p@HO|@@@" + FS + "11" + FS + "2000" + FS + track + FS + ksn + FS + "90" + FS + "1" + FS + "00" + FS +
             pinEtc + "123456" + FS,
         "11" + Sp(18)},
        {"sale with cash back and token", [&] { return Debit(track, "500"); }, true,
         HDR + "p@HO~@@@" + FS + "13" + FS + "2500" + FS + track + FS + ksn + TOKEN + FS + "90" + FS + "1" + FS + "00" +
             FS + pinEtc + "123456" + FS + "500" + FS,
         ""},
        {"zero cash back is no cash back", [&] { return Debit(track, "000"); }, false,
         HDR + "p@HO|@@@" + FS + "11" + FS + "2000" + FS + track + FS + ksn + FS + "90" + FS + "1" + FS + "00" + FS +
             pinEtc + "123456" + FS,
         ""},
    });

    // The sale's trace number becomes the reply's RefNo and is what its reversal sends back.
    CRequest sale = Debit(track, "500");
    HostRequestBuilder(Params(true)).Build(sale, FixedTime());
    EXPECT_EQ(sale.refNoOut, "123456");

    // The copy keeps the sale's refNoOut "123456". The later time's trace "999999" must not
    // appear: the reversal sends the new date-time but the original trace. A cash-back sale
    // reverses with type "73", and one without uses "71".
    CRequest reversal = sale;
    reversal.tranCodeId = TranCodeId::DebitReversal;
    const HostMessageTime later{"261213140600", "999999"};
    HostRequestBuilder(Params(true)).Build(reversal, later);
    // The reversal goes out keyed, with the account and "1225" as separate fields instead of the
    // sale's track.
    EXPECT_EQ(reversal.hostRequest, HDR + "l@HO~@@@" + FS + "73" + FS + "2500" + FS + "6011000990139424" + FS + "1225" +
                                        FS + ksn + FS + "01" + FS + "1" + FS + "00" + FS + "1234567890ABCDEF" + FS +
                                        "9" + FS + "261213140600" + FS + "123456" + FS + "500" + FS);
    EXPECT_EQ(reversal.indicators.substr(0, 2), "73");
    EXPECT_EQ(reversal.refNoOut, "123456");

    RunCases({
        {"reversal of a track without separator", [] {
             // With no separator the whole track goes out as one swiped field, "90".
             CRequest r = Debit("6011000990139424", "");
             r.tranCodeId = TranCodeId::DebitReversal;
             r.refNoOut = "654321";
             return r;
         },
         false,
         HDR + "p@HO|@@@" + FS + "71" + FS + "2000" + FS + "6011000990139424" + FS + ksn + FS + "90" + FS + "1" + FS +
             "00" + FS + pinEtc + "654321" + FS,
         ""},
        {"reversal of a track cut short after the separator", [] {
             // A track cut after '=' goes out keyed ("01"), with the account and an empty expiry
             // field.
             CRequest r = Debit("6011000990139424=25", "");
             r.tranCodeId = TranCodeId::DebitReversal;
             r.refNoOut = "654321";
             return r;
         },
         false,
         HDR + "l@HO|@@@" + FS + "71" + FS + "2000" + FS + "6011000990139424" + FS + FS + ksn + FS + "01" + FS + "1" +
             FS + "00" + FS + pinEtc + "654321" + FS,
         ""},
    });
}

// Reversal base: the auth code goes out as its own field. The last three fields come from the
// original indicators' characters 6–7, 8 and 9–10. From "11   01171" that gives "01", "1" and
// "71".
CRequest CreditReversal(const std::string& account, const std::string& type) {
    CRequest r = Keyed(TranCodeId::CreditReversal, account, type);
    r.requestAuthCode = "A1B2C3";
    r.originalIndicators = "11   01171" + Sp(10);
    return r;
}

TEST(HostRequestTest, CreditReversalByBrand) {
    const std::string amt = "000000001000";
    const std::string acq = "ACQREF0123456789ABCD";
    RunCases({
        {"VISA with reference data, partial original and token", [&] {
             CRequest r = CreditReversal(VISA, "VISA");
             r.acqRefDataIn = acq;
             // A '1' in the fifth position, which these cases call a partial original, adds the
             // R053 piece. With an original token present, the account field goes out as nineteen
             // spaces.
             r.originalIndicators = "11  101171" + Sp(10);
             r.originalToken = "TK:abc|12345";
             return r;
         },
         false,
         HDR + "l@LN" + FS + "31" + FS + "1000" + FS + Sp(19) + FS + "1225" + FS + "R014" + acq + "  " + amt + amt +
             "R053" + amt + "R0SP03301001306004000107003abc1000512345" + FS + "A1B2C3" + FS + "01" + FS + "1" + FS +
             "71" + FS,
         "31" + Sp(18)},
        {"VISA without reference data", [] { return CreditReversal(VISA, "VISA"); }, false,
         HDR + "l@LN" + FS + "31" + FS + "1000" + FS + VISA + FS + "1225" + FS + "R014Y" + Sp(21) + amt + amt + FS +
             "A1B2C3" + FS + "01" + FS + "1" + FS + "71" + FS,
         ""},
        {"M/C with reference data", [&] {
             CRequest r = CreditReversal(MC, "M/C");
             r.acqRefDataIn = acq;
             // "11   90100" yields "90", "1" and "00" as the trailing fields.
             r.originalIndicators = "11   90100";
             return r;
         },
         false,
         HDR + "l@LN" + FS + "31" + FS + "1000" + FS + MC + FS + "1225" + FS + "R014" + acq + "  " + Sp(12) + amt + FS +
             "A1B2C3" + FS + "90" + FS + "1" + FS + "00" + FS,
         ""},
        {"M/C without reference data, with zip", [] {
             CRequest r = CreditReversal(MC, "M/C");
             // Reference data this short is not sent: the compliance text matches the no-reference
             // form "R014P".
             r.acqRefDataIn = "SHORT";
             WithZip(r);
             return r;
         },
         false,
         HDR + "l@LO@H@@" + FS + "31" + FS + "1000" + FS + MC + FS + "1225" + FS + "R014P" + Sp(33) + amt + FS +
             "A1B2C3" + FS + "01" + FS + "1" + FS + "71" + FS + "30301    1 Main St" + Sp(11) + FS,
         ""},
        {"AMEX", [] { return CreditReversal(AMEX, "AMEX"); }, false,
         HDR + "l@LN" + FS + "31" + FS + "1000" + FS + AMEX + FS + "1225" + FS + "R014" + Sp(34) + amt + FS + "A1B2C3" +
             FS + "01" + FS + "1" + FS + "71" + FS,
         ""},
        {"DCVR without partial or token has no field 21", [] { return CreditReversal(DCVR, "DCVR"); }, false,
         HDR + "l@DN" + FS + "31" + FS + "1000" + FS + DCVR + FS + "1225" + FS + "A1B2C3" + FS + "01" + FS + "1" + FS +
             "71" + FS,
         ""},
        {"DCVR partial original", [&] {
             CRequest r = CreditReversal(DCVR, "DCVR");
             r.originalIndicators = "11  1";  // short: missing positions go out as spaces
             return r;
         },
         false,
         HDR + "l@LN" + FS + "31" + FS + "1000" + FS + DCVR + FS + "1225" + FS + "R053" + amt + FS + "A1B2C3" + FS +
             "  " + FS + " " + FS + "  " + FS,
         ""},
    });
}

// Overrides the id the inner helper set and fixes authorize at "1000".
CRequest Fsa(TranCodeId id, CRequest r) {
    r.tranCodeId = id;
    r.authorize = "1000";
    return r;
}

TEST(HostRequestTest, FsaSaleAndReversal) {
    const std::string amt = "000000001000";
    // The count digit 3 covers the authorized amount plus two healthcare amounts. The entries stay
    // in U–X order: U and X for VISA, V and W for M/C.
    const std::string vBlock = "A068211" + Sp(8) + "3004S840C" + amt + "004U840C000000000500" + "004X840C000000000250";
    const std::string mBlock = "A068211" + Sp(8) + "3004S840C" + amt + "004V840C000000000100" + "004W840C000000000150";
    auto visa = [] {
        CRequest r = Fsa(TranCodeId::FsaSale, Swiped(TranCodeId::FsaSale, VISA, "VISA"));
        r.prescription = "500";
        r.dental = "250";
        r.cvvData = "123";  // never sent with FSA
        return r;
    };
    auto mc = [] {
        CRequest r = Fsa(TranCodeId::FsaSale, Keyed(TranCodeId::FsaSale, MC, "M/C"));
        r.vision = "100";
        r.clinical = "150";
        WithZip(r);
        return r;
    };
    RunCases({
        {"VISA sale swiped", visa, true,
         HDR + "p@HN" + FS + "11" + FS + "1000" + FS + VISA + "=25121010000000000" + FS + "A014Y" + Sp(19) + "M " +
             Zeros(24) + vBlock + "A0VI000" + A069 + FS + "90" + FS + "1" + FS + "00" + FS,
         "11" + Sp(18)},
        {"M/C sale keyed with zip", mc, true,
         HDR + "l@HO@H@@" + FS + "11" + FS + "1000" + FS + MC + FS + "1225" + FS + "A014P" + Sp(19) + "M" + Sp(25) +
             mBlock + FS + "01" + FS + "1" + FS + "00" + FS + "30301    1 Main St" + Sp(11) + FS,
         ""},
        {"AMEX sale has no field 21", [] { return Fsa(TranCodeId::FsaSale, Keyed(TranCodeId::FsaSale, AMEX, "AMEX")); },
         false,
         HDR + "l@@N" + FS + "11" + FS + "1000" + FS + AMEX + FS + "1225" + FS + "01" + FS + "1" + FS + "00" + FS, ""},
        {"VISA reversal of a tokenized partial approval", [&] {
             CRequest r = visa();
             r.tranCodeId = TranCodeId::ReverseFsaSale;
             r.requestAuthCode = "OLD123";
             // The reference text itself does not appear in the expected message. The R053 and
             // token reversal pieces do, and the account becomes nineteen spaces.
             r.acqRefDataIn = "0123456789ABCDEFGHIJpAL";
             r.originalToken = "TK:abc|12345";
             return r;
         },
         false,
         HDR + "l@LN" + FS + "31" + FS + "1000" + FS + Sp(19) + FS + "1225" + FS + "R014Y" + Sp(19) + "M " + amt + amt +
             vBlock + "A0VI000" + A069 + "R053" + amt + "R0SP03301001306004000107003abc1000512345" + FS + "OLD123" +
             FS + "01" + FS + "1" + FS + "00" + FS,
         "31" + Sp(18)},
        {"M/C reversal keyed with zip", [&] {
             CRequest r = mc();
             r.tranCodeId = TranCodeId::ReverseFsaSale;
             r.requestAuthCode = "OLD123";
             return r;
         },
         false,
         HDR + "l@LO@H@@" + FS + "31" + FS + "1000" + FS + MC + FS + "1225" + FS + "R014P" + Sp(19) + "M " + Sp(12) +
             amt + mBlock + FS + "OLD123" + FS + "01" + FS + "1" + FS + "00" + FS + "30301    1 Main St" + Sp(11) + FS,
         ""},
    });
}

// Build replaces any earlier indicators: 24 characters of junk become the normal twenty-character
// value.
TEST(HostRequestTest, BuildResetsIndicatorsAndKeepsThemTwentyLong) {
    CRequest r = Keyed(TranCodeId::Sale, VISA, "VISA");
    r.indicators = "XXXXXXXXXXXXXXXXXXXXXXXX";
    HostRequestBuilder(Params(false)).Build(r, FixedTime());
    EXPECT_EQ(r.indicators, "11   01100" + Sp(10));
}

}  // namespace
}  // namespace vendrix
