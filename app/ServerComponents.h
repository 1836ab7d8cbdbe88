#pragma once
#include <functional>
#include <memory>

#include "app/InterfaceParts.h"
#include "config/CriticalStopRecord.h"
#include "config/ParameterStore.h"
#include "config/PlatformConfig.h"
#include "host/ClientRefGenerator.h"
#include "host/HostList.h"
#include "platform/Event.h"
#include "platform/SiteMetrics.h"
#include "transaction/BatchCounters.h"
#include "transaction/RequestRegistry.h"

namespace vendrix {

class CryptoContext;
class DataWriter;
class DialBackupServer;
class HostInterface;
class HostLink;
class LauncherStatus;
class NoticeQueue;
class ReversalJournalStore;
class ReverseWorker;
class SecurityProvider;

// The process's long-lived objects that the interfaces share, and the real workers behind the
// sequences' parts: the request registry, the parameters in force, the critical stop record,
// the batch counters, the host list and link, the reversal journal, the reversal worker, the
// batch writer, the dispatcher and the client listener factory.
//
// Built once on the UI thread after the key container and the TLS provider have started; both
// must outlive it. Destroyed on the UI thread after the last shutdown sequence.
class ServerComponents {
public:
    struct Setup {
        PlatformConfig config;
        CryptoContext& crypto;
        SecurityProvider& provider;
        NoticeQueue& notices;                // traffic notices for the operator
        std::function<void()> close_server;  // asks the UI thread to shut the server down
        LauncherStatus* launcher_status = nullptr;  // launcher mode: mirrors the open-item count
    };

    explicit ServerComponents(Setup setup);
    ~ServerComponents();
    ServerComponents(const ServerComponents&) = delete;
    ServerComponents& operator=(const ServerComponents&) = delete;

    // The parts for the sequences; valid as long as this object.
    InterfaceParts Parts();

    RequestRegistry& Registry() { return registry_; }
    ParameterHolder& Parameters() { return parameters_; }
    CriticalStopRecord& CriticalStop() { return critical_stop_; }
    BatchCounters& Counters() { return counters_; }
    // What the status and metrics files report.
    const SiteMetrics& Metrics() const { return metrics_; }
    const ReverseWorker& Reversals() const { return *reversal_; }
    std::string BatchPath() const;  // the batch database file; empty before the writer starts

private:
    class ReversalPart;
    class WriterPart;
    class DispatcherPart;
    class DialPart;
    class JournalPart;

    Setup setup_;
    SiteMetrics metrics_;
    RequestRegistry registry_;
    ParameterHolder parameters_;
    CriticalStopRecord critical_stop_;
    BatchCounters counters_;
    HostList hosts_;
    ClientRefGenerator client_refs_;
    std::unique_ptr<HostLink> link_;
    std::unique_ptr<ReversalJournalStore> journal_;
    std::unique_ptr<ReverseWorker> reversal_;
    std::unique_ptr<DataWriter> writer_;
    std::unique_ptr<HostInterface> dispatcher_;
    Event line_connected_{Event::Mode::Manual};  // set by the dial link while a call is up
    std::unique_ptr<DialBackupServer> dial_;
    std::unique_ptr<ReversalPart> reversal_part_;
    std::unique_ptr<WriterPart> writer_part_;
    std::unique_ptr<DispatcherPart> dispatcher_part_;
    std::unique_ptr<DialPart> dial_part_;
    std::unique_ptr<JournalPart> journal_part_;
};

}  // namespace vendrix
