#include <openssl/crypto.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/Commands.h"
#include "app/ConsoleOperator.h"
#include "app/CoreDumps.h"
#include "app/DataDirectory.h"
#include "app/ExitCodes.h"
#include "app/InstanceGuard.h"
#include "app/InterfaceSequence.h"
#include "app/LauncherStatus.h"
#include "app/OpenFileLimit.h"
#include "app/OperatorRecord.h"
#include "app/QueryPart.h"
#include "app/RecordingOperator.h"
#include "app/ServerCommand.h"
#include "app/ServerComponents.h"
#include "app/ServerOptions.h"
#include "app/ServiceOperator.h"
#include "app/SignalWatcher.h"
#include "app/SitePublisher.h"
#include "app/StartupRetry.h"
#include "app/StderrReport.h"
#include "client/WSServer.h"
#include "config/PlatformConfig.h"
#include "crypto/CryptoContext.h"
#include "crypto/KeyContainer.h"
#include "crypto/Secrets.h"
#include "host/SecurityProvider.h"
#include "log/LogRetention.h"
#include "log/ServerLog.h"
#include "operator/ProductText.h"
#include "platform/BuildVersion.h"
#include "platform/Event.h"
#include "platform/NoticeQueue.h"
#include "platform/ServiceNotifier.h"
#include "platform/Tick.h"
#include "transaction/BatchCounters.h"

namespace vendrix {

namespace {

constexpr const char* kConfigFile = "vendrix.conf";
constexpr const char* kLogDirectory = "CORVANE_LOGS";
constexpr const char* kSecretsFile = "vendrix.secrets";
constexpr const char* kKeyFile = "vendrix.key";

constexpr const char* kLogDirFailedText = "Unable to create Log Directory - logging disabled!";
constexpr const char* kCryptoFailedText =
    "Could Not Start Crypto API \r\nEnsure that 128 bit encryption is installed.- FATAL Error!!";
constexpr const char* kTlsFailedText =
    "Could Not Start SSPI \r\nEnsure that 128 bit encryption is installed.- FATAL Error!!";

void PrintServerUsage(std::FILE* out) {
    std::fputs(
        "usage: vendrix [--console] [/started_as_service] [/id=NAME]\n"
        "       vendrix --version\n"
        "Runs the payment server in the working directory (its data directory). Settings come\n"
        "from vendrix.conf there (a missing file means all defaults), the merchant parameters\n"
        "from vendrix.params, the secrets from vendrix.secrets (see 'vendrix init').\n"
        "SIGTERM or SIGINT stops the server; SIGHUP restarts its interfaces with the parameters\n"
        "stored now.\n"
        "With a display (DISPLAY or WAYLAND_DISPLAY set) the server shows its operator window.\n"
        "  --console             keep the operator in the terminal even with a display\n"
        "  /started_as_service   run as a service: nothing is shown, every notice is logged\n"
        "  /id=NAME              launcher mode: keep the status file for the management tool\n"
        "                        and answer it on the query socket (see 'vendrix query --help')\n",
        out);
}

void Cleanse(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

void CleanseSecrets(Secrets& secrets) {
    Cleanse(secrets.passphrase_a);
    Cleanse(secrets.passphrase_c);
    Cleanse(secrets.stored_data_passphrase);
    Cleanse(secrets.bdk_hex);
}

// A fatal start-up failure: the operator is told (a service logs it), and a service also
// leaves the reason on its standard error, which the service manager keeps.
void FatalNotice(OperatorInterface& op, const std::string& text, const std::string& detail) {
    if (op.IsService()) {
        // One error line for the journal, with the detail that says why.
        Log("%s", text.c_str());
        ReportToStderr(true, kPriorityError, detail.empty() ? text : text + " " + detail);
        if (!detail.empty()) Log("%s", detail.c_str());
        return;
    }
    op.Notify(text, true);
    if (!detail.empty()) Log("%s", detail.c_str());
    if (!detail.empty()) std::fprintf(stderr, "vendrix: %s\n", detail.c_str());
}

std::string WorkingDirectory() {
    char buffer[4096];
    if (::getcwd(buffer, sizeof buffer) == nullptr) return {};
    return buffer;
}

int ExitBeforeInterfaces(int status) {
    ServerLog::Instance().Stop();
    return status;
}

bool DisplaySet() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

// Takes "--console" out of the words; the rest are the server's options.
std::vector<char*> WithoutConsoleWord(int argc, char** argv, bool& console) {
    std::vector<char*> rest;
    console = false;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--console") == 0) {
            console = true;
        } else {
            rest.push_back(argv[i]);
        }
    }
    return rest;
}

// While traffic keeps coming, the control loop takes it at most this often.
constexpr std::uint32_t kTrafficGatherMs = 50;

// How often the control loop looks whether the local date moved on (for the log retention).
constexpr std::uint32_t kRetentionCheckMs = 60 * 1000;

// What only a service does around the sequences: it tells the service manager how it is doing,
// tries a failed start-up again by itself, and ends with an exit status when a person must act.
struct ServiceRun {
    ServiceNotifier& notifier;
    StartupRetry& retry;
    const BatchCounters& counters;
    int listen_port = 0;
    int exit_status = kExitOk;
};

int ExitStatusOf(InterfaceSequence::Failure failure) {
    switch (failure) {
        case InterfaceSequence::Failure::NotConfigured: return kExitNotConfigured;
        case InterfaceSequence::Failure::BadConfiguration: return kExitBadConfiguration;
        case InterfaceSequence::Failure::CriticalStop: return kExitCriticalStop;
        case InterfaceSequence::Failure::IncompatibleDatabase: return kExitIncompatibleDatabase;
        case InterfaceSequence::Failure::None:
        case InterfaceSequence::Failure::MayPass: break;
    }
    return kExitFailure;
}

std::string ServingStatus(const InterfaceSequence& sequence, const BatchCounters& counters) {
    const int lanes = sequence.Listener() ? sequence.Listener()->SessionCount() : 0;
    char line[128];
    std::snprintf(line, sizeof line, "serving %d lane%s, batch %03d open: %d item%s", lanes, lanes == 1 ? "" : "s",
                  static_cast<int>(counters.BatchNumber()), static_cast<int>(counters.OpenItems()),
                  counters.OpenItems() == 1 ? "" : "s");
    return line;
}

// Tells the status file what the interfaces do now.
void PublishState(const InterfaceSequence& sequence, const ServiceRun* service, SitePublisher& publisher) {
    const InterfaceSequence::State state = sequence.CurrentState();
    if (state == InterfaceSequence::State::Up || state == InterfaceSequence::State::UpWithoutClients) {
        const bool listening = sequence.Listener() != nullptr;
        publisher.SetState("up", std::string(), listening, listening ? sequence.Listener()->SessionCount() : 0);
    } else if (state == InterfaceSequence::State::Starting) {
        publisher.SetState("starting", std::string(), false, 0);
    } else {
        const bool retrying = service != nullptr && service->retry.Pending();
        publisher.SetState(retrying ? "retrying" : "stopped", sequence.FailureText(), false, 0);
    }
}

// After a service's start-up: ready when it came up; a new try scheduled when its failure may
// pass; false (with the exit status set) when a person must act.
bool AfterServiceStartup(InterfaceSequence& sequence, ServiceRun& run) {
    if (sequence.CurrentState() == InterfaceSequence::State::Up) {
        run.retry.Reset();
        ReportToStderr(true, kPriorityNotice,
                       "interfaces up; lanes connect on port " + std::to_string(run.listen_port));
        run.notifier.Ready(ServingStatus(sequence, run.counters));
        return true;
    }
    const InterfaceSequence::Failure failure = sequence.LastFailure();
    if (failure == InterfaceSequence::Failure::MayPass) {
        const std::uint32_t pause_s = run.retry.Failed() / 1000;
        const std::string text = sequence.FailureText() + "; retrying in " + std::to_string(pause_s) + " s";
        Log("Interface start-up failed: %s.", text.c_str());
        ReportToStderr(true, kPriorityWarning, "start-up failed: " + text);
        run.notifier.Status(text);
        run.notifier.ExtendStart(run.retry.RemainingMs() + 90 * 1000);
        return true;
    }
    run.exit_status = ExitStatusOf(failure);
    const std::string text = sequence.FailureText();
    ReportToStderr(true, kPriorityError, "cannot start: " + text);
    run.notifier.Status("stopped: " + text);
    return false;
}

// The control loop: the start-up sequence, then traffic notices, the 500 ms status refresh and
// the stop/restart requests until a stop, then the shutdown sequence. It runs on the thread
// the operator interfaces call the UI thread: the main thread for the console and the service,
// a thread of its own beside the window's event loop. A service (`service` not null) also tries
// a failed start-up again after a pause, and leaves the loop when a person must act. Old daily
// log files go at start and whenever the date moves on.
void RunInterfaces(InterfaceSequence& sequence, SignalWatcher& signals, NoticeQueue& notices, OperatorInterface& op,
                   ServiceRun* service, const std::function<void()>& prune_logs, SitePublisher& publisher) {
    auto start = [&] {
        if (service) service->notifier.KeepAlive();
        publisher.SetState("starting", std::string(), false, 0);
        sequence.Startup();
        const bool go_on = !service || AfterServiceStartup(sequence, *service);
        PublishState(sequence, service, publisher);
        return go_on;
    };
    prune_logs();
    bool running = start();

    Tick last_status = TickNow();
    Tick last_traffic = last_status;
    Tick last_prune = last_status;
    bool traffic_shown = false;
    while (running) {
        if (service) service->notifier.KeepAlive();
        std::uint32_t wait_ms = InterfaceSequence::kStatusPeriodMs;
        if (service && service->retry.Pending() && service->retry.RemainingMs() < wait_ms)
            wait_ms = service->retry.RemainingMs();
        // The watchdog hears from this thread several times per interval, however short.
        if (service && service->notifier.WatchdogMs() > 0 && service->notifier.WatchdogMs() / 4 < wait_ms)
            wait_ms = service->notifier.WatchdogMs() / 4;
        // Traffic lines are taken at most every kTrafficGatherMs: a busy server posts two for
        // every sale, and waking this thread for each one costs more than showing them. A
        // line on a quiet server is still shown at once, and stop requests always wake it.
        const std::uint32_t since_traffic = TickElapsed(last_traffic, TickNow());
        if (traffic_shown && since_traffic < kTrafficGatherMs) {
            Event::WaitAny({&signals.Requested()}, kTrafficGatherMs - since_traffic);
        } else {
            Event::WaitAny({&signals.Requested(), &notices.Available()}, wait_ms);
        }
        const std::vector<Notice> traffic = notices.Drain();
        traffic_shown = !traffic.empty();
        if (traffic_shown) last_traffic = TickNow();
        for (const Notice& notice : traffic) op.TrafficLine(notice.text);

        if (sequence.StatusTimerRunning() && TickElapsed(last_status, TickNow()) >= InterfaceSequence::kStatusPeriodMs) {
            last_status = TickNow();
            sequence.RefreshStatus();
            if (service) service->notifier.Status(ServingStatus(sequence, service->counters));
            PublishState(sequence, service, publisher);
        }
        if (TickElapsed(last_prune, TickNow()) >= kRetentionCheckMs) {
            last_prune = TickNow();
            prune_logs();
        }

        const SignalWatcher::Request request = signals.Take();
        if (request == SignalWatcher::Request::Stop) break;
        if (request == SignalWatcher::Request::Restart) {
            Log("Restarting the interfaces with the stored parameters.");
            if (service) service->retry.Reset();  // a person asked: at once, and the pauses start over
            sequence.Shutdown();
            running = start();
            last_status = TickNow();
        } else if (service && service->retry.Due()) {
            Log("Trying the interface start-up again.");
            sequence.Shutdown();
            running = start();
            last_status = TickNow();
        }
    }

    if (service) service->notifier.Stopping("stopping: waiting for the lanes' last replies");
    publisher.SetState("stopping", std::string(), false, 0);
    sequence.Shutdown();
    sequence.StopPipeServer();
}

}  // namespace

int RunServerCommand(int argc, char** argv) { return RunServerCommand(argc, argv, WindowHooks()); }

int RunServerCommand(int argc, char** argv, const WindowHooks& hooks) {
    const OperatorWindowFactory& make_window = hooks.make_window;
    ServerOptions options;
    std::string error;
    bool console = false;
    std::vector<char*> words = WithoutConsoleWord(argc, argv, console);
    if (!ParseServerOptions(static_cast<int>(words.size()), words.data(), options, error)) {
        std::fprintf(stderr, "vendrix: %s\n", error.c_str());
        return kExitUsage;
    }
    if (options.help) {
        PrintServerUsage(stdout);
        return 0;
    }
    if (options.version) {
        std::printf("%s %s\n", kOriginalFilename, kFileVersion);
        return 0;
    }

    // The control signals are taken by the watcher thread; blocking them before any thread
    // starts makes every thread inherit the mask.
    if (!SignalWatcher::BlockControlSignals()) {
        ReportToStderr(options.service, kPriorityError, "cannot block the control signals");
        return kExitFailure;
    }
    ::signal(SIGPIPE, SIG_IGN);  // a vanished peer must end a send, not the process

    // The server writes its directory: files another user (root included) left there are ones
    // it may not be able to read later.
    if (!DataDirectory::CheckOwner("vendrix /started_as_service", error)) {
        ReportToStderr(options.service, kPriorityError, error);
        return kExitNoPermission;
    }

    PlatformConfig config;
    if (!LoadPlatformConfig(kConfigFile, config, error)) {
        ReportToStderr(options.service, kPriorityError, error);
        return kExitBadConfiguration;
    }
    // Before any secret is read: a core file would hold them all.
    if (!config.allow_core_dumps && !TurnOffCoreDumps(error)) {
        ReportToStderr(options.service, kPriorityError, error);
        return kExitFailure;
    }
    // A server left at a low limit still runs; the lanes' connections are bounded anyway.
    if (!RaiseOpenFileLimit(error)) ReportToStderr(options.service, kPriorityWarning, error);

    // One server per machine. An interactive operator sees the refusal the way it was always
    // worded; a service says it in one line for the journal.
    InstanceGuard guard;
    const InstanceGuard::Result held = guard.Acquire(config.lock_dir, options.service);
    if (held != InstanceGuard::Result::Acquired) {
        if (held == InstanceGuard::Result::Error) {
            ReportToStderr(options.service, kPriorityError, guard.ErrorText());
            return kExitFailure;
        }
        if (options.service) {
            ReportToStderr(true, kPriorityError, "another vendrix server runs (instance lock in " + config.lock_dir + ")");
        } else {
            std::fprintf(stderr, "%s\n", InstanceGuard::RefusalText(held).c_str());
        }
        return kExitLockHeld;
    }

    const bool log_dir_ok = ::mkdir(kLogDirectory, 0750) == 0 || errno == EEXIST;

    SignalWatcher signals;
    std::unique_ptr<OperatorWindow> window;
    if (!options.service && !console && make_window && DisplaySet()) {
        window = make_window(error);
        if (!window) std::fprintf(stderr, "vendrix: no operator window (%s); the console is used\n", error.c_str());
    }
    std::unique_ptr<OperatorInterface> own_op;
    if (options.service) {
        own_op = std::make_unique<ServiceOperator>();
    } else if (!window) {
        const int input = ::isatty(STDIN_FILENO) ? STDIN_FILENO : -1;
        own_op = std::make_unique<ConsoleOperator>(stdout, input, ::isatty(STDOUT_FILENO) != 0, &signals.StopRequested());
    }
    OperatorInterface* const op = window ? &window->Operator() : own_op.get();
    if (!log_dir_ok) op->Notify(kLogDirFailedText, false);

    Secrets secrets;
    if (!LoadSecrets(kSecretsFile, secrets, error)) {
        struct stat st {};
        const bool missing = ::stat(kSecretsFile, &st) != 0 && errno == ENOENT;
        FatalNotice(*op, "Cannot start: " + error, std::string());
        return ExitBeforeInterfaces(missing ? kExitNotConfigured : kExitBadConfiguration);
    }
    if (!KeyContainer::CheckFileMode(kKeyFile, error)) {
        CleanseSecrets(secrets);
        FatalNotice(*op, "Cannot start: " + error, std::string());
        return ExitBeforeInterfaces(kExitBadConfiguration);
    }
    CryptoContext crypto(CryptoContext::LinesTo(ServerLog::Instance()));
    crypto.SetLaneCiphers(config.lane_rc4, config.lane_3des);
    const bool crypto_ok = crypto.Start(kKeyFile, secrets, &error);
    CleanseSecrets(secrets);
    if (!crypto_ok) {
        crypto.Release();
        FatalNotice(*op, kCryptoFailedText, error);
        return ExitBeforeInterfaces(kExitFailure);
    }
    SecurityProvider provider;
    if (!provider.Start(config.ca_file)) {
        const std::string detail = provider.LastErrorText();
        provider.Release();
        crypto.Release();
        FatalNotice(*op, kTlsFailedText, detail);
        return ExitBeforeInterfaces(config.ca_file.empty() ? kExitFailure : kExitBadConfiguration);
    }

    Log("Server Startup %s (%s)", StartupProductField().c_str(), WorkingDirectory().c_str());

    NoticeQueue notices;
    std::unique_ptr<LauncherStatus> launcher_status;
    if (options.Launcher()) launcher_status = std::make_unique<LauncherStatus>(config.launcher_status_file);

    auto components = std::make_unique<ServerComponents>(ServerComponents::Setup{
        config, crypto, provider, notices, [&signals] { signals.RequestStop(); }, launcher_status.get()});
    InterfaceParts parts = components->Parts();

    // The title and traffic the operator sees, kept for the launcher-mode query socket.
    OperatorRecord record;
    RecordingOperator shown(*op, record);
    std::unique_ptr<QueryPart> query;
    if (options.Launcher()) {
        // "APP SETTINGS FORM" draws the setup dialog off-screen from the parameters in force;
        // without the window library it answers that the form cannot be made.
        FormPictureRenderer renderer;
        if (hooks.save_settings_picture) {
            ParameterHolder& parameters = components->Parameters();
            renderer = [&parameters, save = hooks.save_settings_picture](const std::string& path) {
                std::string why;
                if (save(parameters.Snapshot(), path, why)) return FormPictureResult::Ok;
                Log("Settings form picture failed: %s", why.c_str());
                if (why.rfind("cannot write", 0) == 0) return FormPictureResult::WriteFailed;
                if (why.rfind("no off-screen drawing", 0) == 0) return FormPictureResult::DialogFailed;
                return FormPictureResult::PrepareFailed;
            };
        }
        query = std::make_unique<QueryPart>(QueryPartSetup{.socket_dir = config.pipe_dir,
                                                           .documents_dir = config.documents_dir,
                                                           .log_location = WorkingDirectory() + "/" + kLogDirectory,
                                                           .view = &record,
                                                           .form_renderer = std::move(renderer)});
    }
    parts.pipe = query.get();
    InterfaceSequence sequence(SequenceSetup{shown, components->Registry(), components->Parameters(),
                                             components->CriticalStop(), parts, "vendrix.params",
                                             config.listen_port, options.Launcher()});

    if (!signals.Start()) {
        FatalNotice(*op, "Could not start the signal watcher.", std::string());
        components.reset();
        provider.Release();
        crypto.Release();
        return ExitBeforeInterfaces(kExitFailure);
    }

    const int retention_days = config.log_retention_days;
    const std::function<void()> prune_logs = [retention_days, last_day = -1]() mutable {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        if (local.tm_yday == last_day) return;
        last_day = local.tm_yday;
        const LogRetention::Result pruned = LogRetention::RemoveOld(kLogDirectory, "KLT", retention_days, now);
        if (pruned.removed > 0) Log("Removed %d daily log files older than %d days.", pruned.removed, retention_days);
        if (!pruned.error.empty()) Log("Cannot remove an old log file: %s", pruned.error.c_str());
    };
    ServiceNotifier notifier;
    StartupRetry retry(MonotonicTicks::Instance(), static_cast<std::uint32_t>(config.start_retry_seconds) * 1000);
    ServiceRun service_run{notifier, retry, components->Counters(), config.listen_port};
    ServiceRun* const service = options.service ? &service_run : nullptr;

    const char* const mode = options.service ? "service" : options.Launcher() ? "launcher" : "interactive";
    ServerComponents& parts_owner = *components;
    SitePublisher publisher(SitePublisher::Setup{SitePublisher::StatusPath(config), config.metrics_file, mode,
                                                 config.listen_port, parts_owner.Metrics(), parts_owner.Counters(),
                                                 parts_owner.Reversals(), parts_owner.CriticalStop(),
                                                 [&parts_owner] { return parts_owner.BatchPath(); }});
    if (!publisher.Start()) Log("The status file thread could not be started.");

    if (window) {
        // The window's event loop keeps the main thread; the sequences and the notices run on
        // the control thread, which closes the window once the interfaces are down.
        window->Show(OperatorWindowSetup{components->Parameters(), "vendrix.params", [&signals] { signals.RequestStop(); },
                                         [&signals] { signals.RequestRestart(); }, &signals.StopRequested()});
        std::thread control([&] {
            RunInterfaces(sequence, signals, notices, shown, service, prune_logs, publisher);
            window->Quit();
        });
        window->Exec();
        signals.RequestStop();  // in case the loop ended some other way
        control.join();
    } else {
        RunInterfaces(sequence, signals, notices, shown, service, prune_logs, publisher);
    }
    signals.Stop();
    // A critical stop while serving ends a service like one found at start: a person must act.
    std::string critical_text;
    if (service && service_run.exit_status == kExitOk && !components->CriticalStop().CheckAtStartup(critical_text)) {
        service_run.exit_status = kExitCriticalStop;
        ReportToStderr(true, kPriorityError, "critical stop: " + critical_text);
        notifier.Status("stopped: critical stop: " + critical_text);
    }
    publisher.Stop("stopped", critical_text.empty() ? sequence.FailureText() : critical_text);
    components.reset();
    provider.Release();
    crypto.Release();
    guard.Release();
    window.reset();
    Log("Server Shutdown . . .");
    ServerLog::Instance().Stop();
    return service_run.exit_status;
}

}  // namespace vendrix
