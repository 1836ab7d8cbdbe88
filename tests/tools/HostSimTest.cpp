/*
 * Tests the card-host simulator in layers. The FDMS message parser and its card masking come
 * first, then the rule table that picks an answer for each request. Next, the Datawire responder
 * is driven with hand-built HTTP requests and no network. Last, the TLS server is hit by many
 * concurrent OpenSSL clients, and its request log is checked for masking. Requests are assembled
 * from FS-separated strings by small helpers, and answers are read back with the responder's own
 * ElementText and PayloadUnescape. Each test builds its own responder or server, so no state is
 * shared between tests.
 */
#include <fstream>
#include <sstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tools/hostsim/DatawireResponder.h"
#include "tools/hostsim/FdmsMessage.h"
#include "tools/hostsim/FdmsRules.h"
#include "tools/hostsim/HostSimServer.h"
#include "tools/hostsim/TestCa.h"

namespace vendrix::hostsim {
namespace {

// FS separates message fields. ESC surrounds the additional-data blocks in the expected answers
// below.
const std::string FS = "\x1C";
const std::string ESC = "\x1B";

// A swiped credit sale: fields 3, 4, 21, 29, 30, 31 (presence map "p@HN").
std::string SaleMessage(const std::string& amount, const std::string& type = "11") {
    // The amount is a decimal string in cents, so "1234" parses to Amount 1234 and "2500" is a
    // $25.00 sale. type defaults to 11, and 51 gives a balance inquiry.
    return "E.123456789012654321" + FS + "p@HN" + FS + type + FS + amount + FS + "4111111111111111=2512101" + FS +
           "A014Y" + std::string(21, ' ') + "A0491 123" + FS + "90" + FS + "1" + FS + "00" + FS;
}

// A rejected line fails the current test with the line and the parser's message. The remaining
// lines are still added, so the test goes on with a partial table.
RuleTable Rules(std::initializer_list<const char*> lines) {
    RuleTable table;
    std::string error;
    for (const char* line : lines) EXPECT_TRUE(table.AddLine(line, error)) << line << ": " << error;
    return table;
}

TEST(FdmsMessageTest, ParsesAuthorizationAndSettlementMessages) {
    HostMessage sale = ParseHostMessage(SaleMessage("1234"));
    EXPECT_EQ(sale.kind, HostMessage::Kind::Authorization);
    EXPECT_EQ(sale.type_code, "11");
    EXPECT_EQ(sale.Amount(), 1234);
    EXPECT_EQ(sale.fields.at(29), "90");
    EXPECT_EQ(sale.fields.at(31), "00");

    EXPECT_EQ(PresenceMapFields("p@HN"), (std::vector<int>{3, 4, 21, 29, 30, 31}));
    // Field 32's place is the extension flag; bytes 4-7 carry 35 and up.
    EXPECT_EQ(PresenceMapFields("@@@A`@@@"), (std::vector<int>{35}));

    // Settlement messages: the header is told apart by its type 98. The trailer (type 99) exposes
    // its record count and total unchanged as strings.
    EXPECT_EQ(ParseHostMessage("E.123456789012654321" + FS + "@@@@" + FS + "98").kind, HostMessage::Kind::SettleHeader);
    HostMessage trailer = ParseHostMessage("B.99" + FS + "@@A`" + FS + "99" + FS + "002" + FS + "00000600");
    EXPECT_EQ(trailer.kind, HostMessage::Kind::SettleTrailer);
    EXPECT_EQ(trailer.trailer_count, "002");
    EXPECT_EQ(trailer.trailer_amount, "00000600");

    // Two detail records: fields 3, 5, 6, 7, 23 then 3, 4, 7, 23.
    HostMessage detail = ParseHostMessage("B.95" + FS + "n@B@" + FS + "54" + FS + "1000" + FS + "4111111111111111" + FS +
                                          "1225" + FS + "0105" + FS + "1" + FS + "r@B@" + FS + "54" + FS + "400" + FS +
                                          "5500000000000004=2512" + FS + "0105" + FS + "2" + FS);
    // Two presence maps inside one B.95 message give two records, each read with its own map.
    ASSERT_EQ(detail.records.size(), 2u);
    EXPECT_EQ(detail.records[0].fields.at(5), "4111111111111111");
    EXPECT_EQ(detail.records[1].fields.at(23), "2");

    // Unrecognised or empty input yields Kind::Unknown rather than an error.
    EXPECT_EQ(ParseHostMessage("garbage").kind, HostMessage::Kind::Unknown);
    EXPECT_EQ(ParseHostMessage("").kind, HostMessage::Kind::Unknown);
}

TEST(FdmsMessageTest, DescriptionMasksCardData) {
    // Card numbers keep only their last four digits, and the track data after '=' is hidden too.
    std::string text = ParseHostMessage(SaleMessage("1234")).MaskedDescription();
    EXPECT_EQ(text.find("4111111111111111"), std::string::npos);
    EXPECT_NE(text.find("XXXXXXXXXXXX1111=XXXXXXX"), std::string::npos);
    EXPECT_NE(text.find("A0491XXXX"), std::string::npos);
    // An all-blank field stays blank, while field 35 is masked whole whatever it holds.
    EXPECT_EQ(MaskField(5, std::string(19, ' ')), std::string(19, ' '));
    EXPECT_EQ(MaskField(35, "0123456789ABCDEF"), std::string(16, 'X'));
}

// Each case builds a one-rule table and checks the exact answer bytes for a $25.00 sale. In
// approvals, the third argument ("0125") appears verbatim as the third field. For example,
// partial's value=1500 ends its answer as twelve zero-padded digits, 000000001500, after empty
// fields.
TEST(FdmsRulesTest, AnswersHaveTheHostLayout) {
    HostMessage sale = ParseHostMessage(SaleMessage("2500"));
    struct Case {
        const char* rule;
        std::string answer;
    } cases[] = {
        {"action=approve code=654321", "1" + FS + "AP654321" + FS + "0125" + FS + "Y"},
        {"action=decline text=\"DO NOT HONOR\"", "0" + FS + "DO NOT HONOR"},
        {"action=partial code=111111 value=1500",
         "1" + FS + "AL111111" + FS + "0125" + FS + "Y" + FS + FS + FS + FS + "000000001500"},
        {"action=balance value=12345 code=000000",
         "1" + FS + "AP000000" + FS + "0125" + FS + "Y" + ESC + "A068210001840C000000012345" + ESC},
        {"action=approve code=1 token=ABC|1234",
         "1" + FS + "AP1" + FS + "0125" + FS + "Y" + ESC + "A0SP0170700" + "3ABC10004" + "1234" + ESC},
        {"action=approve code=2 avs=Z cvv=M acq=VISAREF0000000000001 capture=0",
         "0" + FS + "AP2" + FS + "0125" + FS + "Z" + FS + "A014VISAREF0000000000001" + std::string(26, ' ') + FS + FS +
             "0000M"},
        {"action=settle_ok control=778899", "0" + FS + "OK778899"},
        {"action=settle_refuse text=\"BAD TOTAL\"", "0" + FS + "BAD TOTAL"},
        {"action=raw payload=\"0\\x1cXY\"", "0" + FS + "XY"},
    };
    for (const auto& c : cases) {
        // All cases share one EXPECT, so the trace tags any failure with its rule text.
        SCOPED_TRACE(c.rule);
        RuleTable table = Rules({c.rule});
        EXPECT_EQ(BuildFdmsAnswer(table.Match("transaction", &sale), sale, "0125"), c.answer);
    }
}

TEST(FdmsRulesTest, FirstMatchingRuleWinsAndDefaultsApprove) {
    // Rules are tried in order, and the first whose conditions all hold wins. Comment and blank
    // lines add no rule. A request no rule matches gets a default: Approve for sales and
    // discovery, and SettleOk for a settlement header.
    RuleTable table = Rules({
        "# faults by amount",
        "",
        "kind=auth amount=500 action=http500",
        "kind=auth min_amount=1000 max_amount=1999 action=decline text=LIMIT",
        "type=51 action=balance value=777",
        "request=ping action=dwstatus status=Timeout",
        "kind=trailer action=settle_refuse text=NO",
    });
    HostMessage m500 = ParseHostMessage(SaleMessage("500"));
    HostMessage m1500 = ParseHostMessage(SaleMessage("1500"));
    HostMessage m2500 = ParseHostMessage(SaleMessage("2500"));
    HostMessage balance = ParseHostMessage(SaleMessage("0", "51"));
    HostMessage trailer = ParseHostMessage("B.99" + FS + "@@A`" + FS + "99" + FS + "001" + FS + "00000100");
    HostMessage header = ParseHostMessage("E.123456789012654321" + FS + "@@@@" + FS + "98");
    EXPECT_EQ(table.Match("transaction", &m500).action, Rule::Action::Http500);
    // 1500 lies within min_amount..max_amount, so it is declined. 2500 is above that range and
    // falls through to the default approve.
    EXPECT_EQ(table.Match("transaction", &m1500).action, Rule::Action::Decline);
    EXPECT_EQ(table.Match("transaction", &m2500).action, Rule::Action::Approve);
    // The balance inquiry (type 51, amount 0) misses both amount rules and matches on its type,
    // carrying value 777.
    EXPECT_EQ(table.Match("transaction", &balance).value, 777);
    // Requests without a message are matched with nullptr, and request=ping matches by the request
    // name alone.
    EXPECT_EQ(table.Match("ping", nullptr).action, Rule::Action::DatawireStatus);
    EXPECT_EQ(table.Match("discovery", nullptr).action, Rule::Action::Approve);
    EXPECT_EQ(table.Match("session", &trailer).action, Rule::Action::SettleRefuse);
    EXPECT_EQ(table.Match("initiate", &header).action, Rule::Action::SettleOk);

    RuleTable bad;
    std::string error;
    // Each bad line is refused and adds nothing: an unknown action or key, a non-integer amount,
    // an unclosed quote, an unknown outage mode, and a zero outage length.
    EXPECT_FALSE(bad.AddLine("action=explode", error));
    EXPECT_FALSE(bad.AddLine("colour=red", error));
    EXPECT_EQ(error, "unknown key: colour");
    EXPECT_FALSE(bad.AddLine("amount=12.50", error));
    EXPECT_FALSE(bad.AddLine("text=\"open", error));
    EXPECT_FALSE(bad.AddLine("action=drop outage=sometimes", error));
    EXPECT_FALSE(bad.AddLine("action=drop outage=silent outage_ms=0", error));
    EXPECT_EQ(bad.Size(), 0u);

    // The outage mode and its length in milliseconds are carried on the matched Rule.
    RuleTable outage = Rules({"kind=auth action=drop outage=refuse outage_ms=60000"});
    const Rule gone = outage.Match("transaction", &m500);
    EXPECT_EQ(gone.outage, "refuse");
    EXPECT_EQ(gone.outage_ms, 60000u);
}

// --- Datawire answers, driven through the responder directly -------------------------------

std::string Envelope(const std::string& body) {
    // The fixed DID is what the DID-checking responders below compare against. ClientRef is echoed
    // back in answers and written to the request log.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Request>\r\n\t<ReqClientID>\r\n\t\t<DID>00011122233344455566</DID>"
           "\r\n\t\t<App>X</App>\r\n\t\t<Auth>123456789012|654321</Auth>\r\n\t\t<ClientRef>0336001V000500</ClientRef>\r\n"
           "\t</ReqClientID>\r\n" +
           body + "</Request>\r\n";
}

HttpRequest Post(const std::string& body) { return HttpRequest{"POST", "/sd", {}, Envelope(body)}; }

// SessionTransaction and TerminateSession carry the session context instead of a ServiceID. Every
// other kind gets service 104, which the responder accepts; 105 is refused below.
HttpRequest TransactionRequest(const std::string& kind, const std::string& payload, const std::string& context = "") {
    std::string body = "\t<" + kind + ">\r\n";
    if (!context.empty()) body += "\t\t<SessionContext>" + context + "</SessionContext>\r\n";
    if (kind != "SessionTransaction" && kind != "TerminateSession") body += "\t\t<ServiceID>104</ServiceID>\r\n";
    // The payload is escaped with the responder's own PayloadEscape, so the FS bytes survive
    // inside the XML.
    body += "\t\t<Payload>" + DatawireResponder::PayloadEscape(payload) + "</Payload>\r\n\t</" + kind + ">\r\n";
    return Post(body);
}

// Reads the answer's Payload element back and undoes the escaping.
std::string Payload(const HttpReply& reply) {
    return DatawireResponder::PayloadUnescape(DatawireResponder::ElementText(reply.bytes, "Payload"));
}

// The body of an HTTP reply is everything after the first blank line.
std::string BodyOf(const std::string& http) { return http.substr(http.find("\r\n\r\n") + 4); }

TEST(DatawireResponderTest, DiscoveryPingAndTransaction) {
    // 17 comes back as TransactionTimeMs, and the empty third setting accepts the envelope's DID.
    DatawireResponder responder(ResponderSettings{{"https://h1:1/sd", "https://h2:2/sd"}, 17, ""});
    HttpReply discovery = responder.Handle(HttpRequest{"GET", "/sd/104", {}, ""});
    // Discovery is a GET on the service path. Its answer lists each configured URL, with a
    // Content-Length equal to the body's size.
    EXPECT_EQ(discovery.bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_NE(discovery.bytes.find("<URL>https://h1:1/sd</URL>"), std::string::npos);
    EXPECT_NE(discovery.bytes.find("<URL>https://h2:2/sd</URL>"), std::string::npos);
    EXPECT_NE(discovery.bytes.find("Content-Length: " + std::to_string(BodyOf(discovery.bytes).size()) + "\r\n"),
              std::string::npos);

    HttpReply ping = responder.Handle(Post("\t<Ping>\r\n\t\t<ServiceID>104</ServiceID>\r\n\t</Ping>\r\n"));
    EXPECT_EQ(DatawireResponder::ElementText(ping.bytes, "TransactionTimeMs"), "17");
    EXPECT_NE(ping.bytes.find("<Status StatusCode=\"OK\">"), std::string::npos);

    responder.SetRules(Rules({"action=approve code=424242"}));
    HttpReply sale = responder.Handle(TransactionRequest("Transaction", SaleMessage("1000")));
    EXPECT_EQ(DatawireResponder::ElementText(sale.bytes, "ReturnCode"), "000");
    // The first 11 characters are '1', FS, 'AP424242' and FS: the approve layout carrying the
    // rule's code.
    EXPECT_EQ(Payload(sale).substr(0, 11), "1" + FS + "AP424242" + FS);
    EXPECT_EQ(DatawireResponder::ElementText(sale.bytes, "ClientRef"), "0336001V000500");

    // Every handled request is recorded, discovery and ping included, so the sale is the third
    // record. Its raw payload is kept as sent, while its description is masked.
    auto requests = responder.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].request, "transaction");
    EXPECT_EQ(requests[2].payload, SaleMessage("1000"));
    EXPECT_EQ(requests[2].description.find("4111111111111111"), std::string::npos);
}

TEST(DatawireResponderTest, SettlementSessionCarriesItsContext) {
    DatawireResponder responder(ResponderSettings{});
    responder.SetRules(Rules({"kind=trailer action=settle_ok control=000123"}));
    // InitiateSession returns a context that the later SessionTransaction and TerminateSession
    // must echo.
    HttpReply start =
        responder.Handle(TransactionRequest("InitiateSession", "E.123456789012654321" + FS + "@@@@" + FS + "98"));
    const std::string context = DatawireResponder::ElementText(start.bytes, "SessionContext");
    ASSERT_FALSE(context.empty());
    // No rule matches the header, so the session opens with control number 0000001.
    EXPECT_EQ(Payload(start), "0" + FS + "OK0000001");

    HttpReply trailer = responder.Handle(TransactionRequest(
        "SessionTransaction", "B.99" + FS + "@@A`" + FS + "99" + FS + "001" + FS + "00000100", context));
    EXPECT_EQ(Payload(trailer), "0" + FS + "OK000123");

    // An unknown context is refused with a WrongSessionContext status instead of an FDMS answer.
    HttpReply stranger = responder.Handle(TransactionRequest("SessionTransaction", "B.95", "NOSUCH"));
    EXPECT_NE(stranger.bytes.find("StatusCode=\"WrongSessionContext\""), std::string::npos);

    // Terminate answers with an empty payload and status OK.
    HttpReply end = responder.Handle(TransactionRequest("TerminateSession", "", context));
    EXPECT_NE(end.bytes.find("<Payload></Payload>"), std::string::npos);
    EXPECT_NE(end.bytes.find("StatusCode=\"OK\""), std::string::npos);
    // The session is gone after its terminate.
    HttpReply after = responder.Handle(TransactionRequest("SessionTransaction", "B.95", context));
    EXPECT_NE(after.bytes.find("StatusCode=\"WrongSessionContext\""), std::string::npos);
}

TEST(DatawireResponderTest, SerialCodesAndAnswersTellApprovalsApart) {
    // Approvals without their own code take serial codes counting from 41. Amounts 100 and 200 get
    // 000041 and 000042, and the dropped 300 gets none. 400 gets 000043, even though its answer is
    // cut after 20 bytes.
    DatawireResponder responder(ResponderSettings{{}, 10, "", 41});
    responder.SetRules(Rules({"amount=300 action=drop", "amount=400 cut=20", "amount=500 action=approve code=777777",
                              "amount=600 action=decline"}));
    for (const char* amount : {"100", "200", "300", "400", "500", "600"})
        responder.Handle(TransactionRequest("Transaction", SaleMessage(amount)));
    responder.Handle(Post("\t<Ping>\r\n\t\t<ServiceID>104</ServiceID>\r\n\t</Ping>\r\n"));
    std::vector<std::string> answers;
    // Each record's answer is a short summary of what was sent; the ping's is "ok".
    for (const auto& r : responder.Requests()) answers.push_back(r.answer);
    // A cut answer still approved at the host; a rule's own code is kept and uses no serial.
    EXPECT_EQ(answers, (std::vector<std::string>{"approve code=000041", "approve code=000042", "drop",
                                                 "approve code=000043 cut=20", "approve code=777777", "decline",
                                                 "ok"}));
}

TEST(DatawireResponderTest, FaultsAndProtocolErrors) {
    // The required DID equals the envelope's, so these requests pass the DID check and reach the
    // rules.
    DatawireResponder responder(ResponderSettings{{}, 10, "00011122233344455566"});
    responder.SetRules(Rules({
        "amount=100 action=http500",
        "amount=200 action=dwstatus status=AuthenticationError",
        "amount=300 action=returncode code=5",
        "amount=400 action=none",
        "amount=500 action=drop",
        "amount=600 action=approve delay=250 close=1 split=10",
        "amount=700 action=approve cut=40",
    }));
    HttpReply r500 = responder.Handle(TransactionRequest("Transaction", SaleMessage("100")));
    // http500 replaces the whole HTTP reply, dwstatus sets the Datawire status, and returncode is
    // padded to three digits, so 5 becomes 005.
    EXPECT_EQ(r500.bytes.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u);
    HttpReply auth = responder.Handle(TransactionRequest("Transaction", SaleMessage("200")));
    EXPECT_NE(auth.bytes.find("<Status StatusCode=\"AuthenticationError\">"), std::string::npos);
    HttpReply rc = responder.Handle(TransactionRequest("Transaction", SaleMessage("300")));
    EXPECT_EQ(DatawireResponder::ElementText(rc.bytes, "ReturnCode"), "005");
    // none and drop are checked through the reply's disposition, NoAnswer or Drop.
    EXPECT_EQ(responder.Handle(TransactionRequest("Transaction", SaleMessage("400"))).disposition,
              HttpReply::Disposition::NoAnswer);
    EXPECT_EQ(responder.Handle(TransactionRequest("Transaction", SaleMessage("500"))).disposition,
              HttpReply::Disposition::Drop);
    HttpReply late = responder.Handle(TransactionRequest("Transaction", SaleMessage("600")));
    // delay, close and split are carried on the reply for the server to apply. close also adds a
    // Connection: close header to the answer.
    EXPECT_EQ(late.delay_ms, 250u);
    EXPECT_TRUE(late.close);
    EXPECT_EQ(late.split, 10u);
    EXPECT_NE(late.bytes.find("\r\nConnection: close\r\n"), std::string::npos);
    HttpReply cut = responder.Handle(TransactionRequest("Transaction", SaleMessage("700")));
    EXPECT_EQ(cut.cut, 40u);
    EXPECT_GT(cut.bytes.size(), 40u);  // the whole answer is built; the server sends only its head

    // Service 105 is refused as UnknownServiceID, a body that is not a Request as XMLError, and
    // any other path with a 404.
    HttpReply wrong_service = responder.Handle(Post("\t<Ping>\r\n\t\t<ServiceID>105</ServiceID>\r\n\t</Ping>\r\n"));
    EXPECT_NE(wrong_service.bytes.find("StatusCode=\"UnknownServiceID\""), std::string::npos);
    HttpReply junk = responder.Handle(HttpRequest{"POST", "/sd", {}, "<nonsense/>"});
    EXPECT_NE(junk.bytes.find("StatusCode=\"XMLError\""), std::string::npos);
    HttpReply missing = responder.Handle(HttpRequest{"GET", "/other", {}, ""});
    EXPECT_EQ(missing.bytes.rfind("HTTP/1.1 404", 0), 0u);

    // A responder expecting another DID refuses the envelope's DID with AuthenticationError.
    DatawireResponder strict(ResponderSettings{{}, 10, "SOMEONEELSE"});
    HttpReply refused = strict.Handle(TransactionRequest("Transaction", SaleMessage("1")));
    EXPECT_NE(refused.bytes.find("StatusCode=\"AuthenticationError\""), std::string::npos);
}

TEST(DatawireResponderTest, PayloadEscapingRoundTrips) {
    std::string bytes;
    for (int c = 0; c < 256; ++c) bytes += static_cast<char>(c);
    // Letters and digits pass through, while a space becomes |20 and a dot |2e: a bar and two hex
    // digits each. All 256 byte values round-trip.
    EXPECT_EQ(DatawireResponder::PayloadEscape("A 1."), "A|201|2e");
    EXPECT_EQ(DatawireResponder::PayloadUnescape(DatawireResponder::PayloadEscape(bytes)), bytes);
}

// --- The server over real TLS ---------------------------------------------------------------

TEST(HostSimServerTest, RecordsRequestsMaskedAndServesManyConnections) {
    TestCa ca;
    std::string error;
    ASSERT_TRUE(ca.Create("Sim Test CA", error)) << error;
    KeyAndCertificate leaf;
    CertificateRequest request;
    request.common_name = "localhost";
    request.ip_addresses = {"127.0.0.1"};
    ASSERT_TRUE(ca.Issue(request, leaf, error)) << error;

    // The request log goes into a private directory, so parallel runs do not share it.
    char dir_template[] = "/tmp/vendrix-hostsim-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string record = std::string(dir_template) + "/requests.log";

    HostSimOptions options;
    options.cert_pem = leaf.CertificatePem();
    options.key_pem = leaf.KeyPem();
    options.record_file = record;
    HostSimServer sim(std::move(options));
    ASSERT_TRUE(sim.Start(error)) << error;
    ASSERT_NE(sim.Port(), 0);

    // Plain OpenSSL clients, more connections at once than the kept server threads, each with
    // two requests; every connection is answered once before any sends its second request, so
    // all of them are open together.
    constexpr int kClients = static_cast<int>(HostSimServer::kKeptServers) + 4;
    // A client context sets no peer verification, so the handshake succeeds without loading the
    // test CA.
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    std::atomic<int> gone{0};
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
            BioPtr bio(BIO_new_ssl_connect(ctx.get()));
            BIO_set_conn_hostname(bio.get(), ("127.0.0.1:" + std::to_string(sim.Port())).c_str());
            // A failed connect counts as gone, so the threads waiting below can still reach the
            // total.
            if (BIO_do_connect(bio.get()) != 1) {
                ++gone;
                return;
            }
            for (int k = 0; k < 2; ++k) {
                while (k == 1 && answered.load() + gone.load() < kClients) std::this_thread::yield();
                HttpRequest req = TransactionRequest("Transaction", SaleMessage("1000"));
                std::string http = "POST /sd HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(req.body.size()) +
                                   "\r\n\r\n" + req.body;
                BIO_write(bio.get(), http.data(), static_cast<int>(http.size()));
                std::string got;
                char buf[4096];
                // Reads until the end of the XML response, because Content-Length is not parsed
                // here.
                while (got.find("</Response>\r\n") == std::string::npos) {
                    int n = BIO_read(bio.get(), buf, sizeof buf);
                    if (n <= 0) {
                        // Only a failure on the first request counts as gone. A later one leaves
                        // answered short, and the total check below reports it.
                        if (k == 0) ++gone;
                        return;
                    }
                    got.append(buf, static_cast<std::size_t>(n));
                }
                // An answer counts as approved when "AP" appears anywhere in the reply bytes.
                if (got.find("AP") != std::string::npos) {
                    ++answered;
                } else if (k == 0) {
                    ++gone;
                }
            }
        });
    }
    for (auto& t : clients) t.join();
    // Two answers per client, with exactly one accepted connection per client, show both requests
    // went over one connection kept open.
    EXPECT_EQ(answered.load(), 2 * kClients);
    EXPECT_EQ(sim.AcceptedConnections(), kClients);
    sim.Stop();

    std::ifstream in(record);
    std::stringstream text;
    text << in.rdbuf();
    // The log holds the request name and ClientRef and the masked card number, never the full one.
    EXPECT_NE(text.str().find("request=transaction clientref=0336001V000500"), std::string::npos);
    EXPECT_NE(text.str().find("XXXXXXXXXXXX1111"), std::string::npos);
    EXPECT_EQ(text.str().find("4111111111111111"), std::string::npos);
    ::unlink(record.c_str());
    ::rmdir(dir_template);
}

}  // namespace
}  // namespace vendrix::hostsim
