/*
 * Simulates a Datawire host. Handle classifies a request by method, path and the first known
 * element in its body, records it, then under mutex_ picks a rule from the table, settles a
 * Datawire status through a fixed order of checks and fills in the record's answer; the record
 * sink runs after the lock is released. The rule's action then decides the reply: no answer, a
 * dropped connection, HTTP 500, or an XML envelope whose content depends on the request kind, with
 * the card-host answer from BuildFdmsAnswer escaped as its payload. Session contexts start on an
 * accepted initiate, are checked by session requests and removed by terminate.
 */
#include "tools/hostsim/DatawireResponder.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace vendrix::hostsim {
namespace {

// Every envelope starts with this head; Handle closes it with </Response>.
const char* kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Response Version=\"3\">\r\n";

// Month then two-digit year, from local time: March 2029 gives "0329".
std::string TodayMmyy() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d%02d", tm.tm_mon + 1, tm.tm_year % 100);
    return buf;
}

// Echoes the request's own DID and ClientRef back to it.
std::string ClientIdBlock(const RecordedRequest& rec) {
    return "\t<RespClientID>\r\n\t\t<DID>" + rec.did + "</DID>\r\n\t\t<ClientRef>" + rec.client_ref +
           "</ClientRef>\r\n\t</RespClientID>\r\n";
}

std::string StatusElement(const std::string& code) { return "\t<Status StatusCode=\"" + code + "\"></Status>\r\n"; }

// For any method or path other than the discovery GET and POST /sd; the connection is closed after
// it.
std::string NotFound() {
    return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// What the host does with a request, for the record.
std::string AnswerText(const Rule& rule, const std::string& status, bool carries_message) {
    std::string text;
    switch (rule.action) {
        case Rule::Action::NoAnswer: text = "none"; break;
        case Rule::Action::Drop: text = "drop"; break;
        case Rule::Action::Http500: text = "http500"; break;
        default:
            if (status != "OK") {
                text = "status=" + status;
            } else if (rule.action == Rule::Action::DatawireStatus) {
                text = "status=" + rule.status;
            } else if (!carries_message) {
                text = "ok";
            } else if (rule.action == Rule::Action::ReturnCode) {
                text = "returncode=" + std::to_string(rule.return_code);
            } else {
                static const char* const kNames[] = {"approve", "decline", "partial", "balance",
                                                     "settle_ok", "settle_refuse", "raw"};
                // Named by the action's underlying value; a value past the table prints "other".
                const auto index = static_cast<std::size_t>(rule.action);
                text = index < std::size(kNames) ? kNames[index] : "other";
                if (rule.action == Rule::Action::Approve || rule.action == Rule::Action::Partial ||
                    rule.action == Rule::Action::Balance)
                    text += " code=" + (rule.code.empty() ? std::string("123456") : rule.code);
            }
    }
    // The cut is appended to whichever text was chosen, including none and drop.
    if (rule.cut != 0) text += " cut=" + std::to_string(rule.cut);
    return text;
}

}  // namespace

DatawireResponder::DatawireResponder(ResponderSettings settings)
    : settings_(std::move(settings)), next_serial_code_(settings_.first_serial_code) {}

std::string DatawireResponder::PayloadEscape(const std::string& payload) {
    std::string out;
    // Letters and digits pass; every other byte becomes '|' and two lowercase hex digits, so "A=1"
    // becomes "A|3d1".
    for (unsigned char c : payload) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            out += static_cast<char>(c);
        } else {
            char buf[4];
            // Room for '|', two digits and the terminator.
            std::snprintf(buf, sizeof buf, "|%02x", c);
            out += buf;
        }
    }
    return out;
}

std::string DatawireResponder::PayloadUnescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Undoes PayloadEscape: '|' and the next two characters are read as hex in either case, so
        // "A|3d1" gives back "A=1".
        if (text[i] == '|') {
            out += static_cast<char>(std::strtoul(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Finds only the first element with exactly this opening tag, so a tag with attributes never
// matches. A missing or unclosed element gives an empty string, the same as an empty one.
std::string DatawireResponder::ElementText(const std::string& document, const std::string& name) {
    const std::string open = "<" + name + ">";
    std::size_t start = document.find(open);
    if (start == std::string::npos) return {};
    start += open.size();
    std::size_t end = document.find("</" + name + ">", start);
    if (end == std::string::npos) return {};
    return document.substr(start, end - start);
}

std::string DatawireResponder::HttpOk(const std::string& body, bool close) {
    // Content-Length is the body's size; close chooses between Connection: close and Keep-Alive.
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
           (close ? "\r\nConnection: close" : "\r\nConnection: Keep-Alive") + "\r\n\r\n" + body;
}

void DatawireResponder::SetRules(const RuleTable& rules) {
    MutexLock lock(mutex_);
    rules_ = rules;
}

void DatawireResponder::SetDiscoveryUrls(std::vector<std::string> urls) {
    MutexLock lock(mutex_);
    settings_.discovery_urls = std::move(urls);
}

std::vector<RecordedRequest> DatawireResponder::Requests() const {
    MutexLock lock(mutex_);
    return requests_;
}

void DatawireResponder::ClearRequests() {
    MutexLock lock(mutex_);
    requests_.clear();
}

void DatawireResponder::SetRecordSink(std::function<void(const RecordedRequest&)> sink) {
    MutexLock lock(mutex_);
    sink_ = std::move(sink);
}

std::string DatawireResponder::NewSessionContext() {
    char buf[32];
    // The counter is raised before use, so the first context is SIMSESSION00000001; it is stored
    // so session and terminate requests can find it.
    std::snprintf(buf, sizeof buf, "SIMSESSION%08X", ++session_counter_);
    sessions_[buf] = true;
    return buf;
}

HttpReply DatawireResponder::Handle(const HttpRequest& request) {
    HttpReply reply;
    RecordedRequest rec;
    // The discovery GET has no body, so every field but request stays empty.
    if (request.method == "GET" && request.path == "/sd/104") {
        rec.request = "discovery";
    } else if (request.method == "POST" && request.path == "/sd") {
        const std::string& b = request.body;
        // The first match in this order decides, so a body holding both <Ping> and <Transaction>
        // counts as a ping; with none it is "other", later refused as XMLError.
        rec.request = b.find("<Ping>") != std::string::npos                 ? "ping"
                      : b.find("<Transaction>") != std::string::npos        ? "transaction"
                      : b.find("<InitiateSession>") != std::string::npos    ? "initiate"
                      : b.find("<SessionTransaction>") != std::string::npos ? "session"
                      : b.find("<TerminateSession>") != std::string::npos   ? "terminate"
                                                                             : "other";
        rec.client_ref = ElementText(b, "ClientRef");
        rec.did = ElementText(b, "DID");
        rec.auth = ElementText(b, "Auth");
        rec.session_context = ElementText(b, "SessionContext");
        rec.payload = PayloadUnescape(ElementText(b, "Payload"));
    } else {
        // Unknown paths are answered with no record and no rule.
        reply.bytes = NotFound();
        reply.close = true;
        return reply;
    }

    HostMessage message;
    // Only transaction, initiate and session requests with a non-empty payload are parsed; the
    // rule table gets null for every other request.
    const bool carries_message =
        !rec.payload.empty() && (rec.request == "transaction" || rec.request == "initiate" || rec.request == "session");
    if (carries_message) {
        message = ParseHostMessage(rec.payload);
        rec.description = message.MaskedDescription();
        if (message.kind == HostMessage::Kind::Unknown) rec.description += " length=" + std::to_string(rec.payload.size());
    }

    Rule rule;
    std::string status = "OK";
    std::string session_context;
    std::vector<std::string> urls;
    int ping_ms;
    std::function<void(const RecordedRequest&)> sink;
    {
        MutexLock lock(mutex_);
        // The record enters the list before the checks; its answer is written to requests_.back()
        // later in this same locked block, so that entry is still this record.
        requests_.push_back(rec);
        // Copied so it can be called after the lock is released, keeping mutex_ free while the
        // record is written.
        sink = sink_;
        rule = rules_.Match(rec.request, carries_message ? &message : nullptr);
        urls = settings_.discovery_urls;
        ping_ms = settings_.ping_ms;
        const std::string service = ElementText(request.body, "ServiceID");
        // The first check that applies sets the status; later ones are skipped.
        if (rec.request == "other") {
            status = "XMLError";
        } else if (!settings_.required_did.empty() && rec.request != "discovery" && rec.did != settings_.required_did) {
            status = "AuthenticationError";
        } else if ((rec.request == "ping" || rec.request == "transaction" || rec.request == "initiate") &&
                   service != "104") {
            status = "UnknownServiceID";
        } else if (rec.request == "session" || rec.request == "terminate") {
            // Terminate removes its context even when it was unknown; erasing a missing key does
            // nothing.
            if (sessions_.count(rec.session_context) == 0) status = "WrongSessionContext";
            if (rec.request == "terminate") sessions_.erase(rec.session_context);
        }
        // A context only for an accepted initiate whose rule answers normally; DatawireStatus and
        // ReturnCode rules open none.
        if (status == "OK" && rec.request == "initiate" && rule.action != Rule::Action::DatawireStatus &&
            rule.action != Rule::Action::ReturnCode)
            session_context = NewSessionContext();
        const bool approves = rule.action == Rule::Action::Approve || rule.action == Rule::Action::Partial ||
                              rule.action == Rule::Action::Balance;
        // Serial codes go only to approving rules with no code of their own, when
        // first_serial_code >= 0 and the message is an authorization: starting at 42 gives
        // "000042", then "000043"; the modulo takes 1000000 back to "000000".
        if (approves && rule.code.empty() && next_serial_code_ >= 0 && carries_message &&
            message.kind == HostMessage::Kind::Authorization) {
            char code[16];
            std::snprintf(code, sizeof code, "%06lld", next_serial_code_++ % 1000000);
            rule.code = code;
        }
        rec.answer = AnswerText(rule, status, carries_message);
        requests_.back().answer = rec.answer;
    }
    if (sink) sink(rec);

    // The rule's connection behaviour passes through whatever the action.
    reply.close = rule.close;
    reply.split = rule.split;
    reply.cut = rule.cut;
    reply.delay_ms = rule.delay_ms;
    reply.outage = rule.outage;
    reply.outage_ms = rule.outage_ms;
    switch (rule.action) {
        // No bytes are set; the connection code acts on the disposition alone.
        case Rule::Action::NoAnswer:
            reply.disposition = HttpReply::Disposition::NoAnswer;
            return reply;
        case Rule::Action::Drop:
            reply.disposition = HttpReply::Disposition::Drop;
            return reply;
        case Rule::Action::Http500:
            // Connection: close is sent only when the rule closes the connection.
            reply.bytes = std::string("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n") +
                          (reply.close ? "Connection: close\r\n" : "") + "\r\n";
            return reply;
        case Rule::Action::DatawireStatus:
            // A rule's status only replaces OK, so the protocol checks above take precedence over
            // it.
            if (status == "OK") status = rule.status;
            break;
        default:
            break;
    }

    std::string body = kXmlHead;
    if (rec.request != "discovery") body += ClientIdBlock(rec);
    body += StatusElement(status);
    // With any other status, the body holds just the status element, after the client block.
    if (status == "OK") {
        char rc[16];
        // Three digits: 0 gives "000", 7 gives "007"; only ReturnCode rules set anything but 0.
        std::snprintf(rc, sizeof rc, "%03d", rule.action == Rule::Action::ReturnCode ? rule.return_code : 0);
        if (rec.request == "discovery") {
            body += "\t<ServiceDiscoveryResponse>\r\n";
            for (const auto& url : urls) body += "\t\t<ServiceProvider>\r\n\t\t\t<URL>" + url + "</URL>\r\n\t\t</ServiceProvider>\r\n";
            body += "\t</ServiceDiscoveryResponse>\r\n";
        } else if (rec.request == "ping") {
            body += "\t<PingResponse>\r\n\t\t<ServiceCost>\r\n\t\t\t<ServiceID>104</ServiceID>\r\n\t\t\t<TransactionTimeMs>" +
                    std::to_string(ping_ms) + "</TransactionTimeMs>\r\n\t\t</ServiceCost>\r\n\t</PingResponse>\r\n";
        } else if (rec.request == "terminate") {
            body += "\t<TerminateSessionResponse>\r\n\t\t<ReturnCode>" + std::string(rc) +
                    "</ReturnCode>\r\n\t\t<Payload></Payload>\r\n\t</TerminateSessionResponse>\r\n";
        } else {
            const char* wrapper = rec.request == "transaction" ? "TransactionResponse"
                                  : rec.request == "initiate"  ? "InitiateSessionResponse"
                                                               : "SessionTransactionResponse";
            std::string answer;
            // A ReturnCode rule sends an empty payload.
            if (rule.action != Rule::Action::ReturnCode) answer = BuildFdmsAnswer(rule, message, TodayMmyy());
            body += std::string("\t<") + wrapper + ">\r\n";
            // Present only in the answer to an initiate that opened a session.
            if (!session_context.empty()) body += "\t\t<SessionContext>" + session_context + "</SessionContext>\r\n";
            body += "\t\t<ReturnCode>" + std::string(rc) + "</ReturnCode>\r\n\t\t<Payload>" + PayloadEscape(answer) +
                    "</Payload>\r\n\t</" + wrapper + ">\r\n";
        }
    }
    body += "</Response>\r\n";
    reply.bytes = HttpOk(body, reply.close);
    return reply;
}

}  // namespace vendrix::hostsim
