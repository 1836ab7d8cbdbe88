#pragma once
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "batch/DataWriter.h"
#include "batch/SettlementMessages.h"
#include "host/DatawireChannel.h"
#include "host/HostExchange.h"

namespace vendrix {

class BatchCounters;
class ClientRefGenerator;
class CriticalStopRecord;
class Event;
class HostLink;
class ParameterHolder;
class SiteMetrics;

// What the batch close works with. Every reference and pointer is borrowed and must outlive the
// handler made from it.
struct BatchCloseContext {
    HostLink& link;                       // Datawire hosts and the settlement session
    ClientRefGenerator& clientRefs;       // one ClientRef per settlement
    CriticalStopRecord& criticalStop;     // raised when even the blanket close fails
    const ParameterHolder& parameters;    // 1, 2 (header), 7 (restaurant fields), 14 (path)
    Event& shutdown;                      // ends a wait for the dial link
    const Event* lineConnected = nullptr; // the dial link's line-connected event; null: no dial link
    BatchCounters* counters = nullptr;    // gets the new batch number for the totals answer; null: none
    std::uint32_t dialPollMs = 250;       // longest wait between two looks at a dial exchange
    SiteMetrics* metrics = nullptr;       // gets each close's end; null: none
};

// The state-10 handler for BatchClose: settles the open batch with the host and closes it.
BatchCloseHandler MakeBatchCloseHandler(BatchCloseContext context);
// The writer's start-up step for a settlement an earlier run left unfinished (RecoverSettlement).
SettlementRecovery MakeSettlementRecovery(BatchCloseContext context);

// One batch close, run on the database thread with the writer's connection. Blocks that thread
// for the whole upload.
class BatchClose {
public:
    BatchClose(const BatchCloseContext& context, DataWriter& writer);

    // Uploads every settleable row (open, not held, not voided) as header, details two records at
    // a time, and trailer, over Datawire or through the dial link, and closes the batch when the
    // host accepts the trailer. Before the upload the rows to close are kept in the settlement
    // record, which is marked accepted as soon as the host accepts the trailer.
    // 1000: the reply is built (a host refusal included, with adminSuccess clear and the host's
    // words in adminText); 1500 database error, also when the host accepted but the local close
    // failed (the critical stop is then raised); 4016 nothing to settle; 4003 host or transport
    // failure with errorText, and the refusal while the critical stop is raised. The batch
    // closes only after an accepted trailer.
    std::int32_t SendBatch(CRequest& request);

    // Marks the rows of the settlement record closed (voids keep "V"), masks their stored card
    // data, removes the record and advances the batch number, all in one transaction. A row that
    // cannot be marked leads to a blanket close of the rest in the same transaction; a close
    // that cannot be committed is tried once more. True when the rows are closed; on every
    // failure the critical stop is raised and the batch is left as it was.
    bool CloseOpenBatch();
    // What the log and the refused close say while a settlement's trailer went unanswered.
    static std::string UnconfirmedText(const std::string& batch);

    // At start: a settlement the host accepted is closed without a second upload; one started
    // but not accepted keeps its batch number, so that the next BatchClose uploads it again under
    // it. A record that cannot be read raises the critical stop.
    void RecoverSettlement();

private:
    enum class Step { Header, Detail, Trailer };

    struct StoredRow {
        std::string sequence;
        SettleRow row;
    };

    bool ReadSettleableRows(std::vector<StoredRow>& rows, std::int32_t& code);
    // True (with the request's error text) when the recorded settlement's trailer went unanswered
    // or the record cannot be read: no close may upload until the operator decides.
    bool SettlementUnconfirmed(CRequest& request);
    // After a failed trailer exchange: whether the host may have taken the trailer.
    bool TrailerMayHaveArrived(const CRequest& request) const;
    // One message and its answer over the path chosen; false with request.errorText on failure.
    bool Exchange(CRequest& request, Step step, const std::string& message, std::string& answer);
    bool ExchangeDatawire(CRequest& request, Step step, const std::string& message, std::string& answer);
    bool ExchangeDial(CRequest& request, Step step, const std::string& message, std::string& answer);
    // Step 1 of the Datawire path; false with `error` when no host could be reached.
    bool ConnectDatawire(std::string& error);
    void Refused(CRequest& request, const std::string& answer);
    // Marks the settlement record accepted when `answer` accepts the trailer.
    void TrailerAnswered(const std::string& answer);
    void SetBatch(int number);  // 1000 and above become 1
    void RaiseCriticalStop(const std::string& reason);

    const BatchCloseContext& context_;
    DataWriter& writer_;
    bool dial_ = false;
    bool acceptanceUnrecorded_ = false;  // the host accepted, the record could not say so
    std::unique_ptr<DatawireChannel> channel_;
    HostExchange exchange_;
};

}  // namespace vendrix
