/*
 * Turns rule-file lines into Rule values, picks the first rule that fits a request, and renders
 * the card-host answer text for the answering actions. LoadFile feeds each line to AddLine, which
 * tokenizes it with SplitWords and fills a Rule key by key before appending it to rules_. The
 * order of lines is therefore the order of matching. Match and MatchNamed only read rules_, and
 * BuildFdmsAnswer turns the chosen Rule plus the current MMYY into an FS-separated answer,
 * optionally followed by an ESC-wrapped data block.
 */
#include "tools/hostsim/FdmsRules.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/ControlChars.h"

namespace vendrix::hostsim {
namespace {

// Splits a rule line into words; double quotes keep spaces and allow \\, \", \t, \r, \n, \xNN.
bool SplitWords(const std::string& line, std::vector<std::string>& words, std::string& error) {
    // A quote may open mid-word and does not separate words, so a"b c"d yields the single word "ab
    // cd", and "" yields an empty word.
    std::string current;
    bool in_word = false, quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\' && i + 1 < line.size()) {
                char e = line[++i];
                // \x needs two characters after it, otherwise the 'x' itself is kept; "\x1c"
                // becomes the byte 0x1C.
                if (e == 'x' && i + 2 < line.size()) {
                    current += static_cast<char>(std::strtoul(line.substr(i + 1, 2).c_str(), nullptr, 16));
                    i += 2;
                } else {
                    current += e == 't' ? '\t' : e == 'r' ? '\r' : e == 'n' ? '\n' : e;
                }
            } else {
                current += c;
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (in_word) words.push_back(current);
            current.clear();
            in_word = false;
        } else if (c == '"') {
            quoted = true;
            in_word = true;
        } else {
            current += c;
            in_word = true;
        }
    }
    // A quote still open at the end fails the whole line, so nothing is appended.
    if (quoted) {
        error = "unterminated quote";
        return false;
    }
    if (in_word) words.push_back(current);
    return true;
}

bool ParseNumber(const std::string& text, long long& out) {
    // Only unsigned decimal text of 1 to 15 digits is accepted, which keeps stoll within range;
    // signs, spaces and empty values fail.
    if (text.empty() || text.size() > 15) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    out = std::stoll(text);
    return true;
}

std::string Pad12(long long cents) {
    char buf[32];
    // Negative amounts lose their sign. 1250 prints as 000000001250, and values wider than twelve
    // digits print in full.
    std::snprintf(buf, sizeof buf, "%012lld", cents < 0 ? -cents : cents);
    return buf;
}

std::string Len3(std::size_t n) {
    char buf[8];
    // Always three digits, taken modulo 1000: 7 prints as 007.
    std::snprintf(buf, sizeof buf, "%03zu", n % 1000);
    return buf;
}

}  // namespace

bool Rule::Matches(const std::string& request_kind, const HostMessage* message) const {
    // An empty request key matches every request kind.
    if (!request.empty() && request != request_kind) return false;
    // A rule with no message criteria matches even when there is no message at all.
    if (kind.empty() && type.empty() && !amount && !min_amount && !max_amount) return true;
    if (message == nullptr) return false;
    if (!kind.empty() && kind != message->KindName()) return false;
    if (!type.empty() && type != message->type_code) return false;
    long long a = message->Amount();
    // Amount() is -1 when field 3 is absent or not numeric. Parsed bounds are never negative, so
    // any amount, min_amount or max_amount criterion rejects such a message.
    if (amount && a != *amount) return false;
    if (min_amount && a < *min_amount) return false;
    if (max_amount && (a < 0 || a > *max_amount)) return false;
    return true;
}

bool RuleTable::AddLine(const std::string& line, std::string& error) {
    std::vector<std::string> words;
    if (!SplitWords(line, words, error)) return false;
    // A comment needs '#' as the first character of the first word; blank lines give no words.
    if (words.empty() || words[0][0] == '#') return true;
    Rule rule;
    for (const std::string& word : words) {
        std::size_t eq = word.find('=');
        // Every word must contain '=' after a non-empty key. A later repeat of a key overrides the
        // earlier one.
        if (eq == std::string::npos || eq == 0) {
            error = "expected key=value: " + word;
            return false;
        }
        const std::string key = word.substr(0, eq);
        const std::string value = word.substr(eq + 1);
        long long number = 0;
        auto need_number = [&](long long& into) {
            if (!ParseNumber(value, number)) return false;
            into = number;
            return true;
        };
        bool ok = true;
        if (key == "request") {
            rule.request = value;
        } else if (key == "kind") {
            rule.kind = value;
        } else if (key == "type") {
            rule.type = value;
        } else if (key == "amount") {
            ok = need_number(number);
            rule.amount = number;
        } else if (key == "min_amount") {
            ok = need_number(number);
            rule.min_amount = number;
        } else if (key == "max_amount") {
            ok = need_number(number);
            rule.max_amount = number;
        } else if (key == "action") {
            static const std::pair<const char*, Rule::Action> kActions[] = {
                {"approve", Rule::Action::Approve},      {"decline", Rule::Action::Decline},
                {"partial", Rule::Action::Partial},      {"balance", Rule::Action::Balance},
                {"settle_ok", Rule::Action::SettleOk},   {"settle_refuse", Rule::Action::SettleRefuse},
                {"raw", Rule::Action::Raw},              {"none", Rule::Action::NoAnswer},
                {"http500", Rule::Action::Http500},      {"dwstatus", Rule::Action::DatawireStatus},
                {"returncode", Rule::Action::ReturnCode}, {"drop", Rule::Action::Drop},
                {"result", Rule::Action::DialResult},
            };
            // An unknown action name leaves ok false, which fails the line.
            ok = false;
            for (const auto& [name, action] : kActions) {
                if (value == name) {
                    rule.action = action;
                    ok = true;
                }
            }
        } else if (key == "code") {
            rule.code = value;
            long long rc = 0;
            // The text is always kept for the answer. A numeric code below one million also sets
            // return_code; otherwise return_code keeps its previous value.
            if (ParseNumber(value, rc) && rc < 1000000) rule.return_code = static_cast<int>(rc);
        } else if (key == "text") {
            rule.text = value;
        } else if (key == "value") {
            ok = need_number(rule.value);
        } else if (key == "avs") {
            rule.avs = value;
        } else if (key == "cvv") {
            rule.cvv = value;
        } else if (key == "acq") {
            rule.acq = value;
        } else if (key == "token") {
            // The token must contain '|', which BuildFdmsAnswer splits on.
            ok = value.find('|') != std::string::npos;
            rule.token = value;
        } else if (key == "capture") {
            // Any value other than "0" turns the flag on.
            rule.capture = value != "0";
        } else if (key == "control") {
            rule.control = value;
        } else if (key == "status") {
            rule.status = value;
        } else if (key == "payload") {
            rule.payload = value;
        } else if (key == "delay") {
            long long ms = 0;
            // Delays are capped at one hour (3600000 ms), so the value fits the 32-bit field.
            ok = ParseNumber(value, ms) && ms <= 3600000;
            rule.delay_ms = static_cast<std::uint32_t>(ms);
        } else if (key == "line") {
            ok = value == "bad_lrc" || value == "nak" || value == "nak_enq" || value == "stall" || value == "stream";
            rule.line = value;
        } else if (key == "close") {
            rule.close = value != "0";
        } else if (key == "split") {
            long long n = 0;
            // Records of 1 to 16384 bytes; 0 is rejected here, while the field's default of 0
            // means no splitting.
            ok = ParseNumber(value, n) && n > 0 && n <= 16384;
            rule.split = static_cast<std::size_t>(n);
        } else if (key == "outage") {
            ok = value == "refuse" || value == "silent";
            rule.outage = value;
        } else if (key == "outage_ms") {
            long long ms = 0;
            // Between 1 ms and 24 hours. Leaving outage_ms out keeps 0, which the field treats as
            // lasting until the simulator stops.
            ok = ParseNumber(value, ms) && ms > 0 && ms <= 24LL * 3600000;
            rule.outage_ms = static_cast<std::uint32_t>(ms);
        } else if (key == "cut") {
            long long n = 0;
            ok = ParseNumber(value, n) && n > 0 && n <= 65536;
            rule.cut = static_cast<std::size_t>(n);
        } else {
            error = "unknown key: " + key;
            return false;
        }
        if (!ok) {
            error = "bad value: " + word;
            return false;
        }
    }
    // A rule is appended only once every word has passed, so a bad line adds nothing.
    rules_.push_back(std::move(rule));
    return true;
}

bool RuleTable::LoadFile(const std::string& path, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read rules file " + path;
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // The first bad line stops loading; rules from earlier lines stay in the table.
        if (!AddLine(line, error)) {
            // The message is prefixed with the file and line, as in "rules.txt:7: unknown key:
            // foo".
            error = path + ":" + std::to_string(number) + ": " + error;
            return false;
        }
    }
    return true;
}

Rule RuleTable::Match(const std::string& request_kind, const HostMessage* message) const {
    // The first match wins, so more specific rules must come earlier in the file.
    for (const Rule& rule : rules_)
        if (rule.Matches(request_kind, message)) return rule;
    // A default Rule is an approval, answered with code 123456 and AVS "Y". Settlement messages
    // get settle_ok instead, and type "51" a balance of 12345 cents.
    Rule fallback;
    if (message != nullptr) {
        switch (message->kind) {
            case HostMessage::Kind::SettleHeader:
            case HostMessage::Kind::SettleDetail:
            case HostMessage::Kind::SettleTrailer:
                fallback.action = Rule::Action::SettleOk;
                break;
            default:
                if (message->type_code == "51") {
                    fallback.action = Rule::Action::Balance;
                    fallback.value = 12345;
                }
                break;
        }
    }
    return fallback;
}

// Compares only the request key, ignoring kind, type and amounts; an empty request_kind matches
// the first rule without a request key.
bool RuleTable::MatchNamed(const std::string& request_kind, Rule& out) const {
    for (const Rule& rule : rules_) {
        if (rule.request == request_kind) {
            out = rule;
            return true;
        }
    }
    return false;
}

std::string BuildFdmsAnswer(const Rule& rule, const HostMessage& message, const std::string& today_mmyy) {
    const std::string fs(1, ctl::FS);
    // A rule without code= answers with 123456.
    const std::string code = rule.code.empty() ? "123456" : rule.code;
    switch (rule.action) {
        case Rule::Action::Decline:
        case Rule::Action::SettleRefuse:
            return "0" + fs + rule.text;
        case Rule::Action::SettleOk:
            return "0" + fs + "OK" + rule.control;
        case Rule::Action::Raw:
            return rule.payload;
        case Rule::Action::Partial:
            // After the capture flag come "AL"+code, MMYY, AVS and three empty fields, then the
            // amount as twelve digits in the eighth place.
            return std::string(rule.capture ? "1" : "0") + fs + "AL" + code + fs + today_mmyy + fs + rule.avs + fs +
                   fs + fs + fs + Pad12(rule.value);
        case Rule::Action::Approve:
        case Rule::Action::Balance: {
            std::string answer = std::string(rule.capture ? "1" : "0") + fs + "AP" + code + fs + today_mmyy + fs +
                                 rule.avs;
            // With acq or cvv set, field 5 holds "A014"+acq padded or cut to 50 characters (empty
            // without acq) and field 6 is empty. Field 7 holds "0000"+cvv when cvv is set.
            if (!rule.acq.empty() || !rule.cvv.empty()) {
                std::string compliance;
                if (!rule.acq.empty()) {
                    compliance = "A014" + rule.acq;
                    compliance.resize(50, ' ');
                }
                answer += fs + compliance + fs;
                if (!rule.cvv.empty()) answer += fs + "0000" + rule.cvv;
            }
            std::string block;
            // Only the balance action gets this piece, with value as twelve digits at its end.
            if (rule.action == Rule::Action::Balance)
                block += "A06821" + std::string("0001840C") + Pad12(rule.value);
            if (!rule.token.empty()) {
                std::size_t bar = rule.token.find('|');
                std::string a = rule.token.substr(0, bar), b = rule.token.substr(bar + 1);
                // Token "AB|CDE" gives items "07002AB10003CDE", 15 characters long, so the block
                // piece is "A0SP015" followed by them.
                std::string items = "07" + Len3(a.size()) + a + "10" + Len3(b.size()) + b;
                block += "A0SP" + Len3(items.size()) + items;
            }
            // The block follows the last field directly, with no FS, and has one ESC on each side.
            if (!block.empty()) answer += std::string(1, ctl::ESC) + block + std::string(1, ctl::ESC);
            (void)message;
            return answer;
        }
        default:
            // The actions without a card-host answer (none, http500, dwstatus, returncode, drop,
            // result) give an empty string.
            return {};
    }
}

}  // namespace vendrix::hostsim
