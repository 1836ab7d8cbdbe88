/*
 * Builds the server's shared objects and its workers in dependency order, then wraps each worker
 * in a small part that gives the sequences a uniform Start, Stop and ErrorText. The host link,
 * journal store, reversal worker, batch writer, dispatcher and dial link are created one after
 * another, and each later one receives references or pointers to the earlier ones. Callbacks that
 * reach across workers either capture `this` and read the member when they run, or capture a raw
 * pointer to a worker that already exists. Parts() hands out these wrappers without ownership, and
 * the destructor tears everything down before the plain members go.
 */
#include "app/ServerComponents.h"

#include "app/LauncherStatus.h"
#include "batch/BatchClose.h"
#include "batch/DataWriter.h"
#include "batch/ReversalJournalStore.h"
#include "client/ClientServer.h"
#include "crypto/CryptoContext.h"
#include "host/HostLink.h"
#include "host/SecurityProvider.h"
#include "log/ServerLog.h"
#include "platform/NoticeQueue.h"
#include "platform/ShutdownEvent.h"
#include "platform/SerialPort.h"
#include "platform/Tick.h"
#include "transaction/DialBackupServer.h"
#include "transaction/HostInterface.h"
#include "transaction/ReverseWorker.h"

namespace vendrix {

// Forwards straight to the reversal worker through a reference, so the worker must outlive the
// part; the destructor resets every part before any worker.
class ServerComponents::ReversalPart : public SequencePart {
public:
    explicit ReversalPart(ReverseWorker& worker) : worker_(worker) {}
    bool Start() override { return worker_.Start(); }
    void Stop() override { worker_.Stop(); }
    std::string ErrorText() const override { return worker_.LastErrorText(); }

private:
    ReverseWorker& worker_;
};

// Adds IsCompatible to the common calls, passed through from the writer unchanged.
class ServerComponents::WriterPart : public DataWriterPart {
public:
    explicit WriterPart(DataWriter& writer) : writer_(writer) {}
    bool Start() override { return writer_.Start(); }
    void Stop() override { writer_.Stop(); }
    std::string ErrorText() const override { return writer_.ErrorText(); }
    bool IsCompatible() const override { return writer_.IsCompatible(); }

private:
    DataWriter& writer_;
};

class ServerComponents::DispatcherPart : public SequencePart {
public:
    explicit DispatcherPart(HostInterface& dispatcher) : dispatcher_(dispatcher) {}
    bool Start() override { return dispatcher_.Start(); }
    void Stop() override { dispatcher_.Stop(); }
    std::string ErrorText() const override { return dispatcher_.LastErrorText(); }

private:
    HostInterface& dispatcher_;
};

class ServerComponents::DialPart : public DialLinkPart {
public:
    explicit DialPart(DialBackupServer& server) : server_(server) {}
    // The COM port number comes from the caller at start time and is not stored here.
    bool Start(int com_port) override { return server_.Start(com_port); }
    void Stop() override { server_.Stop(); }
    std::string ErrorText() const override { return server_.LastErrorText(); }

private:
    DialBackupServer& server_;
};

// Opens the journal in the batch file the writer has just made or verified, and hands what an
// earlier run left in it to the reversal worker.
class ServerComponents::JournalPart : public SequencePart {
public:
    JournalPart(ReversalJournalStore& journal, ReverseWorker& worker, DataWriter& writer)
        : journal_(journal), worker_(worker), writer_(writer) {}
    // Clears the last error first so that a retry after a failure does not report old text.
    bool Start() override {
        error_.clear();
        // Opens the file at the writer's path, so the writer must already have started; before
        // that the path is empty.
        if (!journal_.Open(writer_.Path())) {
            error_ = "The reversal journal could not be opened.";
            return false;
        }
        std::vector<JournalEntry> entries;
        if (!journal_.Load(entries)) {
            error_ = "The reversal journal could not be read.";
            return false;
        }
        // The worker only receives the entries once both the open and the read have succeeded.
        worker_.Restore(entries);
        return true;
    }
    // Closes the journal whether or not Start got as far as opening it.
    void Stop() override { journal_.Close(); }
    std::string ErrorText() const override { return error_; }

private:
    ReversalJournalStore& journal_;
    ReverseWorker& worker_;
    DataWriter& writer_;
    std::string error_;
};

// The process-wide log, shutdown event and clock are wired in here, and nowhere below app/.
ServerComponents::ServerComponents(Setup setup)
    : setup_(std::move(setup)),
      critical_stop_(MonotonicTicks::Instance(), CriticalStopRecord::kDefaultFile, ServerLog::Instance()) {
    ServerLog& log = ServerLog::Instance();
    const TickSource& ticks = MonotonicTicks::Instance();
    // metrics_ is declared before registry_, so the pointer refers to a fully built object.
    registry_.SetMetrics(&metrics_);
    if (setup_.launcher_status) {
        LauncherStatus* status = setup_.launcher_status;
        // The lambda keeps the raw LauncherStatus pointer, so that object must outlive counters_.
        counters_.SetOpenItemsListener([status](std::int32_t open_items) { status->Update(open_items); });
    }

    // The link is made first because the batch close context and the dispatcher both take *link_.
    link_ = std::make_unique<HostLink>(HostLinkContext{setup_.provider, parameters_, hosts_, ShutdownEvent(),
                                                       &setup_.notices, log, ticks, ticks, &metrics_});

    // The store is created before the reversal worker, the writer and the dispatcher, which all
    // receive its raw pointer.
    journal_ = std::make_unique<ReversalJournalStore>(setup_.crypto, log);
    ReverseWorkerContext reverse{registry_, &log};
    reverse.journal = journal_.get();
    reverse.shutdown = &ShutdownEvent();
    // The dispatcher is made below and stops before the reversal worker.
    reverse.dispatch = [this] { dispatcher_->RunRound(); };
    reversal_ = std::make_unique<ReverseWorker>(reverse);

    DataWriterSetup writer;
    writer.registry = &registry_;
    writer.counters = &counters_;
    writer.crypto = &setup_.crypto;
    writer.parameters = &parameters_;
    writer.reversals = reversal_.get();
    writer.journal = journal_.get();
    writer.log = &log;
    // The batch close handler and the settlement recovery are both built from this one context, so
    // they share the link, client references, critical stop record and line event.
    BatchCloseContext close{*link_, client_refs_, critical_stop_, parameters_, ShutdownEvent()};
    close.counters = &counters_;
    close.lineConnected = &line_connected_;
    close.metrics = &metrics_;
    writer.batchClose = MakeBatchCloseHandler(close);
    writer.recoverSettlement = MakeSettlementRecovery(close);
    writer.workersRecordApprovals = true;  // the dispatcher's workers call RecordApproved
    writer_ = std::make_unique<DataWriter>(std::move(writer));

    DispatcherContext dispatch(registry_, parameters_, *link_, client_refs_, counters_, ShutdownEvent());
    dispatch.platform = &setup_.config;
    dispatch.crypto = &setup_.crypto;
    dispatch.reversals = reversal_.get();
    dispatch.journal = journal_.get();
    dispatch.notices = &setup_.notices;
    dispatch.close_server = setup_.close_server;
    dispatch.line_connected = &line_connected_;
    // The dial link is made below; a worker asks only once the interfaces run.
    dispatch.dial_serving = [this](std::string& why) {
        // With no dial link, the answer is false and `why` is left unchanged.
        if (dial_ && dial_->Serving()) return true;
        if (dial_) why = dial_->LastErrorText();
        return false;
    };
    dispatch.log = &log;
    // The writer starts before the dispatcher and stops after it.
    DataWriter* recorder = writer_.get();
    // Captures the writer pointer rather than `this`, so the callback does not depend on writer_
    // being reassigned later.
    dispatch.record_approved = [recorder] { recorder->RecordApproved(); };
    dispatcher_ = std::make_unique<HostInterface>(std::move(dispatch));

    // line_connected_ is shared by the dial link, the dispatcher and batch close, and is declared
    // before dial_ so it exists before the dial link is made.
    DialServerContext dial(registry_, parameters_, counters_, ShutdownEvent(), line_connected_);
    const std::string modem_device = setup_.config.modem_device;
    const std::string ca_file = setup_.config.ca_file;
    // The device and CA file are captured by value, so the factory keeps its own copies; each call
    // builds the path for the given port.
    dial.make_port = [modem_device, ca_file](int com_port) {
        return MakeSerialPort(ModemDevicePath(modem_device, com_port), ca_file);
    };
    dial.crypto = &setup_.crypto;
    dial.notices = &setup_.notices;
    dial.log = &log;
    dial.timings.clock = &ticks;
    dial_ = std::make_unique<DialBackupServer>(std::move(dial));

    // The parts come last because each one binds references to workers that must already exist.
    reversal_part_ = std::make_unique<ReversalPart>(*reversal_);
    writer_part_ = std::make_unique<WriterPart>(*writer_);
    dispatcher_part_ = std::make_unique<DispatcherPart>(*dispatcher_);
    dial_part_ = std::make_unique<DialPart>(*dial_);
    journal_part_ = std::make_unique<JournalPart>(*journal_, *reversal_, *writer_);
}

// Workers go in the reverse order of their making; each stops itself if still running.
ServerComponents::~ServerComponents() {
    // Parts go first because they hold references. The writer goes before the reversal worker and
    // the journal, whose pointers it holds. The link goes last because batch close and the
    // dispatcher refer to it. Plain members such as the registry are destroyed after this body
    // runs, so they outlive every worker.
    dial_part_.reset();
    journal_part_.reset();
    dispatcher_part_.reset();
    writer_part_.reset();
    reversal_part_.reset();
    dispatcher_.reset();  // before the dial link: its workers ask whether the link serves
    dial_.reset();
    writer_.reset();
    reversal_.reset();
    journal_.reset();
    link_.reset();
}

// writer_ is always set once construction finishes, so this never dereferences null.
std::string ServerComponents::BatchPath() const { return writer_->Path(); }

InterfaceParts ServerComponents::Parts() {
    // All pointers are non-owning and stay valid only while this object lives.
    InterfaceParts parts;
    parts.reversal = reversal_part_.get();
    parts.writer = writer_part_.get();
    parts.dispatcher = dispatcher_part_.get();
    parts.journal = journal_part_.get();
    parts.dial = dial_part_.get();
    // The launcher-mode query socket is the caller's to add.
    parts.pipe = nullptr;
    // Each call builds a new ClientServer. writer_->Path() is read at call time, so a listener
    // made before the writer starts gets an empty path.
    parts.make_listener = [this]() -> std::unique_ptr<WSServer> {
        SessionContext context{setup_.crypto, registry_,  parameters_,          critical_stop_,
                               counters_,     writer_->Path(), ShutdownEvent(), ServerLog::Instance(),
                               MonotonicTicks::Instance()};
        DataWriter* writer = writer_.get();
        context.check_database = [writer](std::string& error) { return writer->CheckDatabase(error); };
        HostInterface* dispatcher = dispatcher_.get();
        context.dispatch = [dispatcher] { dispatcher->RunRound(); };
        return std::make_unique<ClientServer>(context);
    };
    return parts;
}

}  // namespace vendrix
