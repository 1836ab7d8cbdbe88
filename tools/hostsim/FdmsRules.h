#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/hostsim/FdmsMessage.h"

namespace vendrix::hostsim {

// What the simulator does with one request, chosen by the first rule that matches.
//
// A rule is one line of key=value words (values may be double-quoted; "\x1c"-style escapes are
// allowed inside quotes). Match keys: request (discovery|ping|transaction|initiate|session|
// terminate), kind (auth|header|detail|trailer), type (type code), amount, min_amount,
// max_amount (field 3 in cents). The action key `action` takes:
//   approve   code= avs= cvv= acq= token=A|B capture=0|1   "1" FS "AP"+code ...
//   decline   text=                                         "0" FS text
//   partial   code= value=                                  "AL" with field 8 = value (cents)
//   balance   value= code=                                  approval with an A068 block
//   settle_ok control=                                      "0" FS "OK"+control
//   settle_refuse text=                                     "0" FS text
//   raw       payload=                                      the payload as given
//   none                                                    no answer; the connection stays open
//   http500                                                 HTTP 500
//   dwstatus  status=                                       Datawire Status StatusCode
//   returncode code=                                        Datawire ReturnCode
//   drop                                                    connection closed without an answer
// Any rule may add delay=ms (answer late), close=1 ("Connection: close" and close after the
// answer), split=N (send the HTTP answer in records of N bytes) and cut=N (send only the first N
// bytes of the HTTP answer, then drop the connection without a TLS close: an answer lost
// mid-way).
// Any rule may also start an outage of the whole host once it has matched: outage=refuse (every
// new connection is closed as soon as it is accepted) or outage=silent (every new connection is
// accepted and never answered, so its TLS handshake never ends), lasting outage_ms=MS (without
// it: until the simulator stops). The matching request itself is still answered as the rule says.
// Over the modem (request=modem for card-host messages, request=dial for the ATDT command):
//   action=result text=WORDS   the modem answers ATDT with WORDS instead of "CONNECT 2400"
//   action=none                no answer at all (ATDT, or a card-host message)
//   action=drop                the carrier drops halfway through the answer
//   line=bad_lrc               the first answer frame carries a wrong LRC (then the right one)
//   line=nak                   the message is NAK'd and nothing follows, no ENQ either
//   line=nak_enq               the message is NAK'd with the ENQ in the same write (then resent
//                              frames are answered)
//   line=stall delay=ms        (request=dial) after CONNECT the modem takes nothing in for ms
//   line=stream                (request=init, any AT command but ATDT/ATH/ATO) the modem answers
//                              with endless bytes and no line end
// Lines starting with "#" and blank lines are ignored.
struct Rule {
    enum class Action {
        Approve, Decline, Partial, Balance, SettleOk, SettleRefuse, Raw,
        NoAnswer, Http500, DatawireStatus, ReturnCode, Drop, DialResult,
    };

    std::string request;
    std::string kind;
    std::string type;
    std::optional<long long> amount, min_amount, max_amount;

    Action action = Action::Approve;
    std::string code;
    std::string text = "DECLINED";
    long long value = 0;  // partial or balance amount
    std::string avs = "Y";
    std::string cvv;
    std::string acq;
    std::string token;
    bool capture = true;
    std::string control = "0000001";
    std::string status = "OtherError";
    int return_code = 0;
    std::string payload;
    std::uint32_t delay_ms = 0;
    bool close = false;
    std::size_t split = 0;
    std::string line;  // modem line fault: "bad_lrc", "nak", "nak_enq", "stall" or "stream"
    std::size_t cut = 0;
    std::string outage;             // "refuse" or "silent": the host goes away after this request
    std::uint32_t outage_ms = 0;    // how long; 0: until the simulator stops

    bool Matches(const std::string& request_kind, const HostMessage* message) const;
};

class RuleTable {
public:
    // Parses and appends one rule. False with `error` naming the bad word.
    bool AddLine(const std::string& line, std::string& error);
    bool LoadFile(const std::string& path, std::string& error);

    // The first matching rule, or the built-in answer (approve / settle_ok) when none matches.
    Rule Match(const std::string& request_kind, const HostMessage* message) const;
    // The first rule naming `request_kind` in its request key; false when none does.
    bool MatchNamed(const std::string& request_kind, Rule& out) const;

    std::size_t Size() const { return rules_.size(); }

private:
    std::vector<Rule> rules_;
};

// The card-host answer for the answering actions (approve ... raw), with `today_mmyy` for
// field 3 of an approval.
std::string BuildFdmsAnswer(const Rule& rule, const HostMessage& message, const std::string& today_mmyy);

}  // namespace vendrix::hostsim
