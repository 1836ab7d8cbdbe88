// The start-up and shutdown sequences against stand-in workers: their order, their texts, the
// dispatcher's retry question and which workers a failure stops.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/AppTestSupport.h"
#include "app/InterfaceSequence.h"
#include "client/BasicWSServer.h"
#include "config/CriticalStopRecord.h"
#include "config/ParameterStore.h"
#include "log/ServerLog.h"
#include "operator/OperatorInterface.h"
#include "transaction/RequestRegistry.h"

namespace vendrix {
namespace {

using namespace apptest;

// Everything the sequences do, in order, as one list of words.
using Trace = std::vector<std::string>;

// Each notice, question and progress text is pushed onto the shared trace, so a test can compare
// the whole sequence at once. Titles are kept in their own list, so status refreshes stay out of
// the trace.
class RecordingOperator : public OperatorInterface {
public:
    RecordingOperator(Trace& trace, bool service) : trace_(trace), service_(service) {}
    bool IsService() const override { return service_; }
    void Notify(const std::string& text, bool log_it, std::uint32_t) override {
        trace_.push_back(std::string(log_it ? "notify+log: " : "notify: ") + text);
    }
    // In service mode the service answer is returned. Otherwise the next queued answer is taken
    // from the front, and the default is used once the queue is empty.
    int AskRetry(const std::string& text, int default_answer, int service_answer, std::uint32_t) override {
        trace_.push_back("ask: " + text);
        if (service_) return service_answer;
        if (answers.empty()) return default_answer;
        const int a = answers.front();
        answers.erase(answers.begin());
        return a;
    }
    void BeginProgress() override {}
    void Progress(const std::string& text) override { trace_.push_back("progress: " + text); }
    void EndProgress() override {}
    void TrafficLine(const std::string&) override {}
    void Title(const std::string& text, bool) override { titles.push_back(text); }

    std::vector<int> answers;  // the operator's answers to the questions, in turn
    std::vector<std::string> titles;

private:
    Trace& trace_;
    bool service_;
};

// Start records its name and fails while failures is above zero, counting down each time. With
// failures = 2 it fails twice, then succeeds. The sequence reads error and compatible back through
// ErrorText and IsCompatible.
class FakePart : public DataWriterPart {
public:
    FakePart(Trace& trace, std::string name) : trace_(trace), name_(std::move(name)) {}
    bool Start() override {
        trace_.push_back("start " + name_);
        if (failures > 0) {
            --failures;
            return false;
        }
        return true;
    }
    void Stop() override { trace_.push_back("stop " + name_); }
    std::string ErrorText() const override { return error; }
    bool IsCompatible() const override { return compatible; }

    int failures = 0;
    std::string error;
    bool compatible = true;

private:
    Trace& trace_;
    std::string name_;
};

class FakeDial : public DialLinkPart {
public:
    explicit FakeDial(Trace& trace) : trace_(trace) {}
    // The port the sequence passes in is recorded, so a test can check that it came from
    // kModemComPort. ok decides every Start.
    bool Start(int port) override {
        trace_.push_back("start dial " + std::to_string(port));
        return ok;
    }
    void Stop() override { trace_.push_back("stop dial"); }
    std::string ErrorText() const override { return "Could not open the modem port"; }
    bool ok = true;

private:
    Trace& trace_;
};

class FakePipe : public PipeServerPart {
public:
    explicit FakePipe(Trace& trace) : trace_(trace) {}
    bool Start() override {
        trace_.push_back("start pipe");
        if (failures > 0) {
            --failures;
            return false;
        }
        return true;
    }
    void Stop() override { trace_.push_back("stop pipe"); }
    // The code 98 returned here is the one the log line in
    // PipeServerThatFailedIsStartedOnTheNextPass looks for.
    int ErrorCode() const override { return 98; }
    int failures = 0;

private:
    Trace& trace_;
};

class InterfaceSequenceTest : public ::testing::Test {
protected:
    // A configured parameter record is written first, so Startup passes the configuration check
    // unless a test changes the file.
    void SetUp() override {
        fs::create_directory(dir_.File("logs"));
        log_ = std::make_unique<ServerLog>(dir_.File("logs"));
        critical_ = std::make_unique<CriticalStopRecord>(MonotonicTicks::Instance(), dir_.File("CriticalInfo.Dat"),
                                                         *log_);
        SaveParams({});
    }

    // Each call writes the whole record again: defaults, then a merchant id and partner name, then
    // the given overrides. ASSERT_TRUE fails the test when the store refuses a key or value.
    void SaveParams(std::map<unsigned, std::string> values) {
        ParameterStore store = ParameterStore::Defaults();
        store.SetValue(kMerchantId, "ABC123456789");
        store.SetValue(kPartnerName, "Lane Shop");
        for (auto& [k, v] : values) ASSERT_TRUE(store.SetValue(k, v));
        WriteFile(dir_.File("vendrix.params"), store.Serialize() + "\n");
    }

    // Each call replaces op_ with a new operator, so titles and queued answers start empty. Tests
    // set answers after Make for that reason. By default the journal is left out and the dial link
    // is included.
    std::unique_ptr<InterfaceSequence> Make(bool service, bool launcher = false, bool with_dial = true,
                                            bool with_journal = false) {
        op_ = std::make_unique<RecordingOperator>(trace_, service);
        InterfaceParts parts;
        parts.journal = with_journal ? &journal_ : nullptr;
        parts.reversal = &reversal_;
        parts.writer = &writer_;
        parts.dispatcher = &dispatcher_;
        parts.dial = with_dial ? &dial_ : nullptr;
        parts.pipe = &pipe_;
        // Every call is recorded as "new listener", even when listener_allowed_ is false and no
        // listener is returned.
        parts.make_listener = [this]() -> std::unique_ptr<WSServer> {
            trace_.push_back("new listener");
            if (!listener_allowed_) return nullptr;
            return std::make_unique<BasicWSServer>(*log_);
        };
        SequenceSetup setup{*op_, registry_, params_, *critical_, parts};
        setup.parameter_file = dir_.File("vendrix.params");
        setup.listen_port = port_;
        setup.launcher = launcher;
        setup.log = log_.get();
        // Small waits keep the shutdown's wait for client sessions short.
        setup.timings.session_wait_step_ms = 10;
        setup.timings.session_grace_ms = 50;
        return std::make_unique<InterfaceSequence>(setup);
    }

    std::string LogFile() {
        log_->Flush();
        return ReadFile(log_->MainFileName());
    }

    ScratchDir dir_;
    std::unique_ptr<ServerLog> log_;
    std::unique_ptr<CriticalStopRecord> critical_;
    RequestRegistry registry_;
    ParameterHolder params_;
    Trace trace_;
    std::unique_ptr<RecordingOperator> op_;
    FakePart reversal_{trace_, "reversal"};
    FakePart writer_{trace_, "writer"};
    FakePart dispatcher_{trace_, "dispatcher"};
    FakePart journal_{trace_, "journal"};
    FakeDial dial_{trace_};
    FakePipe pipe_{trace_};
    bool listener_allowed_ = true;
    int port_ = 0;  // 0: any free port
};

// The reversal worker stops last: the dispatcher's workers and the batch writer queue reversals
// until they have stopped.
const Trace kShutdownTrace = {
    "progress: Stopping New Client Connections ...",
    "progress: Shutting down FDMS (Datawire) Interface ...",
    "stop dispatcher",
    "progress: Shutting down Dial Backup...",
    "progress: Shutting down Clients...",
    "progress: Flushing ODBC Writes...",
    "stop writer",
    "progress: Shutting down the Server Transaction Reversal Thread ...",
    "stop reversal",
};

// a is taken by value, so the caller's first list is copied before b is appended.
Trace Concat(Trace a, const Trace& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(InterfaceSequenceTest, StartsInOrderAndStopsInReverse) {
    auto seq = Make(false);
    CRequest stale;
    // A request left over from before Startup. The count check below proves Startup empties the
    // registry.
    registry_.Add(stale);
    EXPECT_EQ(seq->Startup(), InterfaceSequence::State::Up);
    EXPECT_EQ(trace_, (Trace{"progress: Starting the Server Transaction Reversal Thread ...", "start reversal",
                             "start writer", "progress: Doing Service Discovery to FDMS (Datawire) ...",
                             "start dispatcher", "progress: Initializing Client TCP/IP Interface....",
                             "new listener"}));
    EXPECT_EQ(registry_.Count(), 0);  // cleared before the workers start
    ASSERT_NE(seq->Listener(), nullptr);
    EXPECT_EQ(seq->Listener()->ConnectionLimit(), 200);
    EXPECT_TRUE(seq->Listener()->IsAcceptThreadRunning());
    EXPECT_TRUE(seq->StatusTimerRunning());
    EXPECT_EQ(params_.Snapshot().Value(kPartnerName), "Lane Shop");
    ASSERT_FALSE(op_->titles.empty());
    // The first title already names the stored partner, before the store in force is loaded.
    EXPECT_EQ(op_->titles.front(), "Vendrix 5.20 Lane Shop OFFLINE       OFFLINE");
    seq->RefreshStatus();
    // rfind with a start of 0 tests for a prefix, because the line ends with the current clock.
    EXPECT_EQ(op_->titles.back().rfind("  Vendrix 5.20 Lane Shop  #Requests-> 0    #Sockets-> 0     ", 0), 0u)
        << op_->titles.back();

    trace_.clear();
    seq->Shutdown();
    EXPECT_EQ(trace_, kShutdownTrace);
    EXPECT_EQ(seq->Listener(), nullptr);
    EXPECT_FALSE(seq->StatusTimerRunning());
    EXPECT_EQ(seq->CurrentState(), InterfaceSequence::State::Stopped);
    const std::string log = LogFile();
    // If either line is missing, find returns npos and the order check fails. So it also proves
    // both lines were logged.
    EXPECT_LT(log.find("TCP/IP Server initialized successfully."), log.find("Interfaces initialized successfully."));
    EXPECT_NE(log.find("Interfaces Stopped."), std::string::npos);

    // A second pass makes a new listener.
    trace_.clear();
    EXPECT_EQ(seq->Startup(), InterfaceSequence::State::Up);
    EXPECT_EQ(trace_.back(), "new listener");
    seq->Shutdown();
}

// The journal lives in the batch file: opened once the writer has made it, before any sale can be
// sent; closed after the reversal worker. A journal that cannot be opened stops everything.
TEST_F(InterfaceSequenceTest, JournalOpensAfterTheWriterAndClosesLast) {
    // Arguments in order: interactive, no launcher, with the dial link, with the journal.
    auto seq = Make(false, false, true, true);
    EXPECT_EQ(seq->Startup(), InterfaceSequence::State::Up);
    EXPECT_EQ(trace_, (Trace{"progress: Starting the Server Transaction Reversal Thread ...", "start reversal",
                             "start writer", "start journal",
                             "progress: Doing Service Discovery to FDMS (Datawire) ...", "start dispatcher",
                             "progress: Initializing Client TCP/IP Interface....", "new listener"}));
    trace_.clear();
    seq->Shutdown();
    Trace expected = kShutdownTrace;
    expected.push_back("stop journal");
    EXPECT_EQ(trace_, expected);

    trace_.clear();
    // With the journal failing once, the notice appears exactly once and the dispatcher is never
    // started. The trace still ends with "stop journal", so the failed journal is closed as well.
    journal_.failures = 1;
    journal_.error = "The reversal journal could not be opened.";
    EXPECT_EQ(seq->Startup(), InterfaceSequence::State::Stopped);
    EXPECT_EQ(std::count(trace_.begin(), trace_.end(),
                         "notify+log: Failed to open the Reversal Journal!\r\nThe reversal journal could not be "
                         "opened.\r\nFATAL ERROR!"),
              1);
    EXPECT_EQ(std::count(trace_.begin(), trace_.end(), "start dispatcher"), 0);
    EXPECT_EQ(trace_.back(), "stop journal");
}

TEST_F(InterfaceSequenceTest, StatusLineFormat) {
    // The partner " " and the counts 3 and 12 show where each field falls in the fixed spacing.
    EXPECT_EQ(InterfaceSequence::StatusLine(" ", 3, 12, "14:03:07"),
              "  Vendrix 5.20    #Requests-> 3    #Sockets-> 12     14:03:07");
}

TEST_F(InterfaceSequenceTest, ConfigurationAndCriticalStopEndTheSequenceBeforeAnyWorker) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string notice;
        InterfaceSequence::Failure failure;  // what a service makes of it: none of these can pass
        std::string partner;                 // in the offline title, the only one shown
    };
    using F = InterfaceSequence::Failure;
    const Case cases[] = {
        {"no record", [&] { fs::remove(dir_.File("vendrix.params")); },
         "notify+log: Configuration not Set! - Use Setup | Merchant Parameters", F::NotConfigured, " "},
        {"defaults stored",
         [&] { WriteFile(dir_.File("vendrix.params"), ParameterStore::Defaults().Serialize() + "\n"); },
         "notify+log: Configuration not Set! - Use Setup | Merchant Parameters", F::NotConfigured, " "},
        {"unreadable",
         [&] {
             // A directory at the parameter path cannot be read as a file, which gives
             // BadConfiguration rather than NotConfigured.
             fs::remove(dir_.File("vendrix.params"));
             fs::create_directory(dir_.File("vendrix.params"));
         },
         "notify+log: Problem reading Configuration File - Use Setup | Merchant Parameters", F::BadConfiguration, " "},
        {"critical stop",
         [&] {
             // remove_all is needed because the case before left a directory here. SaveParams
             // restores a configured record, so only the critical stop blocks Startup, and the
             // title now names the partner.
             fs::remove_all(dir_.File("vendrix.params"));
             SaveParams({});
             WriteFile(dir_.File("CriticalInfo.Dat"), std::string("\x05") + "Stop!");
         },
         "notify+log: Stop!", F::CriticalStop, "Lane Shop"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        trace_.clear();
        auto seq = Make(false);
        EXPECT_EQ(seq->Startup(), InterfaceSequence::State::Stopped);
        EXPECT_EQ(trace_, (Trace{c.notice}));
        EXPECT_EQ(seq->LastFailure(), c.failure);
        EXPECT_EQ(op_->titles, (std::vector<std::string>{"Vendrix 5.20 " + c.partner + " OFFLINE       OFFLINE"}));
    }
}

TEST_F(InterfaceSequenceTest, DispatcherRetryIsTheOperatorsChoice) {
    // Two failures and two Yes answers trace as: start, ask, stop, start, ask, stop, then a third
    // start that succeeds. Each question is the part's ErrorText followed by "\r\n   Retry?".
    dispatcher_.failures = 2;
    dispatcher_.error = "No discovered host";
    auto seq = Make(false);
    op_->answers = {kAnswerYes, kAnswerYes};
    EXPECT_EQ(seq->Startup(), InterfaceSequence::State::Up);
    const Trace expected = {"start dispatcher", "ask: No discovered host\r\n   Retry?", "stop dispatcher",
                            "start dispatcher", "ask: No discovered host\r\n   Retry?", "stop dispatcher",
                            "start dispatcher"};
    // The search starts at the first "start dispatcher", skipping the progress lines that come
    // before it.
    const auto first = std::find(trace_.begin(), trace_.end(), "start dispatcher");
    EXPECT_EQ(Trace(first, first + static_cast<long>(expected.size())), expected);
    seq->Shutdown();
}

TEST_F(InterfaceSequenceTest, DispatcherFailureStopsEverythingOnNo) {
    // The interactive operator answers No from its queue. The service operator returns its service
    // answer, which gives the same result. With an empty ErrorText, the question and FailureText
    // both read "Success".
    for (bool service : {false, true}) {
        SCOPED_TRACE(service ? "service" : "interactive");
        dispatcher_.failures = 1;
        dispatcher_.error = "";
        trace_.clear();
        auto seq = Make(service);
        op_->answers = {kAnswerNo};
        EXPECT_EQ(seq->Startup(), InterfaceSequence::State::Stopped);
        const Trace expected = Concat(
            {"progress: Starting the Server Transaction Reversal Thread ...", "start reversal", "start writer",
             "progress: Doing Service Discovery to FDMS (Datawire) ...", "start dispatcher",
             "ask: Success\r\n   Retry?"},
            kShutdownTrace);
        EXPECT_EQ(trace_, expected);
        EXPECT_EQ(seq->LastFailure(), InterfaceSequence::Failure::MayPass);
        EXPECT_EQ(seq->FailureText(), "host unreachable: Success");
    }
}

TEST_F(InterfaceSequenceTest, WorkerFailuresStopOnlyWhatStarted) {
    // Reversal worker.
    reversal_.failures = 1;
    auto seq = Make(false);
    EXPECT_EQ(seq->Startup(), InterfaceSequence::State::Stopped);
    Trace shutdown_reversal_only = kShutdownTrace;
    std::erase(shutdown_reversal_only, "stop dispatcher");
    std::erase(shutdown_reversal_only, "stop writer");
    EXPECT_EQ(trace_, Concat({"progress: Starting the Server Transaction Reversal Thread ...", "start reversal",
                              "notify+log: Failed to start Server Transaction Reversal Thread!"},
                             shutdown_reversal_only));

    // Batch writer.
    trace_.clear();
    // The reversal part's failure count is already used up, so this time the writer is the first
    // to fail, and the dispatcher is never started.
    writer_.failures = 1;
    writer_.error = "cannot open CORVANE_DB";
    seq = Make(false);
    EXPECT_EQ(seq->Startup(), InterfaceSequence::State::Stopped);
    Trace shutdown_no_dispatcher = kShutdownTrace;
    std::erase(shutdown_no_dispatcher, "stop dispatcher");
    EXPECT_EQ(trace_, Concat({"progress: Starting the Server Transaction Reversal Thread ...", "start reversal",
                              "start writer",
                              "notify+log: DataWriter Failed Reason: cannot open CORVANE_DB\r\nFATAL ERROR!"},
                             shutdown_no_dispatcher));
    EXPECT_EQ(seq->LastFailure(), InterfaceSequence::Failure::MayPass);

    // Incompatible database: the writer is stopped at once, and again by the shutdown.
    trace_.clear();
    // The writer's failure count was used up by the case before, so here it starts, and only the
    // version check fails.
    writer_.compatible = false;
    seq = Make(false);
    EXPECT_EQ(seq->Startup(), InterfaceSequence::State::Stopped);
    EXPECT_EQ(trace_, Concat({"progress: Starting the Server Transaction Reversal Thread ...", "start reversal",
                              "start writer",
                              "notify+log: This Version of the 'dbVendrix' Database is NOT compatible\r\nwith this "
                              "version of Vendrix! - FATAL Error",
                              "progress: Stopping DataWriter ... ", "stop writer"},
                             shutdown_no_dispatcher));
    EXPECT_EQ(seq->LastFailure(), InterfaceSequence::Failure::IncompatibleDatabase);
}

TEST_F(InterfaceSequenceTest, DialBackupOnlyForTransportOneOrTwo) {
    struct Case {
        std::string transport;
        bool dial_ok;
        bool launcher;
        bool with_dial;
        InterfaceSequence::State state;
        std::vector<std::string> expected;  // lines that must be in the trace, in order
        bool dial_text;
    };
    // Transport 0 never touches the dial link. Transport 1 starts it on port 3. A failing link
    // stops everything unless the launcher flag is set, in which case Startup reaches Up.
    // Transport 1 with no link part stops with the "not available" notice.
    const Case cases[] = {
        {"0", true, false, true, InterfaceSequence::State::Up, {"new listener"}, false},
        {"1", true, false, true, InterfaceSequence::State::Up,
         {"progress: Starting Dial Backup Support...", "start dial 3", "new listener"}, true},
        {"2", false, false, true, InterfaceSequence::State::Stopped,
         {"start dial 3", "notify+log: Could not open the modem port", "stop dial"}, true},
        {"2", false, true, true, InterfaceSequence::State::Up, {"start dial 3", "new listener"}, true},
        {"1", false, false, false, InterfaceSequence::State::Stopped,
         {"progress: Starting Dial Backup Support...",
          "notify+log: Dial Backup Support is not available in this installation - set TRANSPORT METHOD to 0 (IP "
          "only)."},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("transport " + c.transport + (c.launcher ? " launcher" : "") + (c.with_dial ? "" : " no link"));
        // The record is rewritten for each case, so no transport setting carries over.
        SaveParams({{kTransportMethod, c.transport}, {kModemComPort, "3"}});
        dial_.ok = c.dial_ok;
        trace_.clear();
        auto seq = Make(false, c.launcher, c.with_dial);
        EXPECT_EQ(seq->Startup(), c.state);
        auto at = trace_.begin();
        // Each line is searched for from where the one before it was found, so order is checked.
        // Once a line is missing, at stays at the end and every later line fails too.
        for (const std::string& line : c.expected) {
            at = std::find(at, trace_.end(), line);
            EXPECT_NE(at, trace_.end()) << line;
        }
        const bool dial_shown =
            std::find(trace_.begin(), trace_.end(), "progress: Starting Dial Backup Support...") != trace_.end();
        EXPECT_EQ(dial_shown, c.dial_text);
        seq->Shutdown();
    }
}

TEST_F(InterfaceSequenceTest, ListenerFailures) {
    // The port is taken: the workers stay up, the failure is shown and its code logged.
    PortHolder taken;
    // PortHolder keeps the port in use, so the listener cannot open it, while the workers it
    // follows stay up.
    port_ = taken.Port();
    auto taken_seq = Make(false);
    EXPECT_EQ(taken_seq->Startup(), InterfaceSequence::State::UpWithoutClients);
    EXPECT_EQ(trace_.back(), "notify: Failed to start TCP/IP Server!");
    EXPECT_FALSE(taken_seq->StatusTimerRunning());
    EXPECT_NE(LogFile().find("Failed to initialize TCP/IP Server interface return code: 3."), std::string::npos);
    EXPECT_EQ(LogFile().find("Interfaces initialized successfully."), std::string::npos);
    taken_seq->Shutdown();
    // The port is reset so the next sequence made takes any free port.
    port_ = 0;

    // No listener could be made: everything stops, then the failure is told.
    listener_allowed_ = false;
    trace_.clear();
    auto seq = Make(false);
    EXPECT_EQ(seq->Startup(), InterfaceSequence::State::Stopped);
    EXPECT_EQ(trace_.back(), "notify+log: Failed to Allocate memory for TCP/IP Server!");
    EXPECT_EQ(trace_[trace_.size() - 2], "stop reversal");
}

// A pipe server that failed to start is started again by the next pass, and one that runs is
// neither started twice nor stopped by the shutdown sequence.
TEST_F(InterfaceSequenceTest, PipeServerThatFailedIsStartedOnTheNextPass) {
    // The pipe fails once here, in launcher mode. The first pass logs the failure code and starts
    // the pipe only once.
    pipe_.failures = 1;
    auto seq = Make(false, true);
    seq->Startup();
    EXPECT_NE(LogFile().find("Failed to initialize Pipe Server. Interface return code: 98."),
              std::string::npos);
    seq->Shutdown();
    EXPECT_EQ(std::count(trace_.begin(), trace_.end(), "start pipe"), 1);
    trace_.clear();
    // The second pass starts the pipe again because it failed before. The third pass finds it
    // running and does not start it. Neither shutdown stops it; only StopPipeServer does.
    seq->Startup();
    seq->Shutdown();
    seq->Startup();
    EXPECT_EQ(std::count(trace_.begin(), trace_.end(), "start pipe"), 1);
    EXPECT_EQ(std::count(trace_.begin(), trace_.end(), "stop pipe"), 0);
    seq->Shutdown();
    seq->StopPipeServer();
    EXPECT_EQ(trace_.back(), "stop pipe");
}

}  // namespace
}  // namespace vendrix
