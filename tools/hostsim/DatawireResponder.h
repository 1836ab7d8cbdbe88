#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/ThreadAnnotations.h"
#include "tools/hostsim/FdmsRules.h"

namespace vendrix::hostsim {

struct HttpRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// What the connection does after a request.
struct HttpReply {
    enum class Disposition { Answer, NoAnswer, Drop };
    Disposition disposition = Disposition::Answer;
    std::string bytes;          // the whole HTTP response
    bool close = false;         // close the connection after the answer
    std::size_t split = 0;      // write in records of this many bytes (0: as one write)
    std::size_t cut = 0;        // write only this many bytes, then drop the connection (0: all)
    std::uint32_t delay_ms = 0; // wait before answering
    std::string outage;             // the host goes away now: "refuse", "silent" or empty
    std::uint32_t outage_ms = 0;    // for this long; 0: until it stops
};

// One request as received. `payload` is the decoded card-host message and stays in memory
// for tests only; `description` (card data masked) is what goes to the record file.
struct RecordedRequest {
    std::string request;  // discovery, ping, transaction, initiate, session, terminate, other
    std::string client_ref;
    std::string did;
    std::string auth;
    std::string session_context;
    std::string payload;
    std::string description;
    // What the host did: "approve code=C", "decline", "drop", "status=S", ... with " cut=N" when
    // only part of the answer goes out. Filled for every request.
    std::string answer;
};

struct ResponderSettings {
    std::vector<std::string> discovery_urls;  // as listed in the discovery answer
    int ping_ms = 10;                         // TransactionTimeMs of a ping answer
    std::string required_did;                 // empty: any DID is accepted
    // >= 0: approvals whose rule names no code get the codes first_serial_code, +1, ... (six
    // digits), so that every approval can be told apart; < 0: the rule's code or "123456".
    long long first_serial_code = -1;
};

// Answers Datawire requests: the discovery GET and the XML envelopes of POST /sd. Card-host
// payloads are answered by the rule table. Thread-safe: every connection thread calls Handle.
class DatawireResponder {
public:
    explicit DatawireResponder(ResponderSettings settings);

    HttpReply Handle(const HttpRequest& request) EXCLUDES(mutex_);

    void SetRules(const RuleTable& rules) EXCLUDES(mutex_);
    void SetDiscoveryUrls(std::vector<std::string> urls) EXCLUDES(mutex_);
    std::vector<RecordedRequest> Requests() const EXCLUDES(mutex_);
    void ClearRequests() EXCLUDES(mutex_);

    // Called with each record as it is made (the record file).
    void SetRecordSink(std::function<void(const RecordedRequest&)> sink) EXCLUDES(mutex_);

    static std::string PayloadEscape(const std::string& payload);
    static std::string PayloadUnescape(const std::string& text);
    static std::string ElementText(const std::string& document, const std::string& name);
    static std::string HttpOk(const std::string& body, bool close);

private:
    std::string NewSessionContext() REQUIRES(mutex_);

    mutable Mutex mutex_;
    ResponderSettings settings_ GUARDED_BY(mutex_);
    RuleTable rules_ GUARDED_BY(mutex_);
    std::map<std::string, bool> sessions_ GUARDED_BY(mutex_);
    unsigned session_counter_ GUARDED_BY(mutex_) = 0;
    long long next_serial_code_ GUARDED_BY(mutex_) = 0;
    std::vector<RecordedRequest> requests_ GUARDED_BY(mutex_);
    std::function<void(const RecordedRequest&)> sink_ GUARDED_BY(mutex_);
};

}  // namespace vendrix::hostsim
