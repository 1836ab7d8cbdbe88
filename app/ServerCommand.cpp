#include <openssl/crypto.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/Commands.h"
#include "app/ConsoleOperator.h"
#include "app/CoreDumps.h"
#include "app/InstanceGuard.h"
#include "app/InterfaceSequence.h"
#include "app/LauncherStatus.h"
#include "app/OperatorRecord.h"
#include "app/QueryPart.h"
#include "app/RecordingOperator.h"
#include "app/ProductText.h"
#include "app/ServerCommand.h"
#include "app/ServerComponents.h"
#include "app/ServerOptions.h"
#include "app/ServiceOperator.h"
#include "app/SignalWatcher.h"
#include "config/PlatformConfig.h"
#include "crypto/CryptoContext.h"
#include "crypto/KeyContainer.h"
#include "crypto/Secrets.h"
#include "host/SecurityProvider.h"
#include "log/ServerLog.h"
#include "platform/BuildVersion.h"
#include "platform/Event.h"
#include "platform/NoticeQueue.h"
#include "platform/Tick.h"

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
    op.Notify(text, true);
    if (!detail.empty()) Log("%s", detail.c_str());
    if (op.IsService()) {
        std::fprintf(stderr, "vendrix: %s\n", text.c_str());
        if (!detail.empty()) std::fprintf(stderr, "vendrix: %s\n", detail.c_str());
    } else if (!detail.empty()) {
        std::fprintf(stderr, "vendrix: %s\n", detail.c_str());
    }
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

// The control loop: the start-up sequence, then traffic notices, the 500 ms status refresh and
// the stop/restart requests until a stop, then the shutdown sequence. It runs on the thread
// the operator interfaces call the UI thread: the main thread for the console and the service,
// a thread of its own beside the window's event loop.
void RunInterfaces(InterfaceSequence& sequence, SignalWatcher& signals, NoticeQueue& notices, OperatorInterface& op) {
    sequence.Startup();

    Tick last_status = TickNow();
    Tick last_traffic = last_status;
    bool traffic_shown = false;
    for (;;) {
        // Traffic lines are taken at most every kTrafficGatherMs: a busy server posts two for
        // every sale, and waking this thread for each one costs more than showing them. A
        // line on a quiet server is still shown at once, and stop requests always wake it.
        const std::uint32_t since_traffic = TickElapsed(last_traffic, TickNow());
        if (traffic_shown && since_traffic < kTrafficGatherMs) {
            Event::WaitAny({&signals.Requested()}, kTrafficGatherMs - since_traffic);
        } else {
            Event::WaitAny({&signals.Requested(), &notices.Available()}, InterfaceSequence::kStatusPeriodMs);
        }
        const std::vector<Notice> traffic = notices.Drain();
        traffic_shown = !traffic.empty();
        if (traffic_shown) last_traffic = TickNow();
        for (const Notice& notice : traffic) op.TrafficLine(notice.text);

        if (sequence.StatusTimerRunning() && TickElapsed(last_status, TickNow()) >= InterfaceSequence::kStatusPeriodMs) {
            last_status = TickNow();
            sequence.RefreshStatus();
        }

        const SignalWatcher::Request request = signals.Take();
        if (request == SignalWatcher::Request::Stop) break;
        if (request == SignalWatcher::Request::Restart) {
            Log("Restarting the interfaces with the stored parameters.");
            sequence.Shutdown();
            sequence.Startup();
            last_status = TickNow();
        }
    }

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
        return 2;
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
        std::fputs("vendrix: cannot block the control signals\n", stderr);
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN);  // a vanished peer must end a send, not the process

    PlatformConfig config;
    if (!LoadPlatformConfig(kConfigFile, config, error)) {
        std::fprintf(stderr, "vendrix: %s\n", error.c_str());
        return 1;
    }
    // Before any secret is read: a core file would hold them all.
    if (!config.allow_core_dumps && !TurnOffCoreDumps(error)) {
        std::fprintf(stderr, "vendrix: %s\n", error.c_str());
        return 1;
    }

    // One server per machine. A service refused here leaves without a word.
    InstanceGuard guard;
    const InstanceGuard::Result held = guard.Acquire(config.lock_dir, options.service);
    if (held != InstanceGuard::Result::Acquired) {
        if (!options.service) std::fprintf(stderr, "%s\n", InstanceGuard::RefusalText(held).c_str());
        if (held == InstanceGuard::Result::Error) std::fprintf(stderr, "vendrix: %s\n", guard.ErrorText().c_str());
        return 1;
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
        FatalNotice(*op, "Cannot start: " + error, std::string());
        return ExitBeforeInterfaces(1);
    }
    if (!KeyContainer::CheckFileMode(kKeyFile, error)) {
        CleanseSecrets(secrets);
        FatalNotice(*op, "Cannot start: " + error, std::string());
        return ExitBeforeInterfaces(1);
    }
    CryptoContext crypto(CryptoContext::LinesTo(ServerLog::Instance()));
    crypto.SetLaneCiphers(config.lane_rc4, config.lane_3des);
    const bool crypto_ok = crypto.Start(kKeyFile, secrets, &error);
    CleanseSecrets(secrets);
    if (!crypto_ok) {
        crypto.Release();
        FatalNotice(*op, kCryptoFailedText, error);
        return ExitBeforeInterfaces(1);
    }
    SecurityProvider provider;
    if (!provider.Start(config.ca_file)) {
        const std::string detail = provider.LastErrorText();
        provider.Release();
        crypto.Release();
        FatalNotice(*op, kTlsFailedText, detail);
        return ExitBeforeInterfaces(1);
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
        return ExitBeforeInterfaces(1);
    }

    if (window) {
        // The window's event loop keeps the main thread; the sequences and the notices run on
        // the control thread, which closes the window once the interfaces are down.
        window->Show(OperatorWindowSetup{components->Parameters(), "vendrix.params", [&signals] { signals.RequestStop(); },
                                         [&signals] { signals.RequestRestart(); }, &signals.StopRequested()});
        std::thread control([&] {
            RunInterfaces(sequence, signals, notices, shown);
            window->Quit();
        });
        window->Exec();
        signals.RequestStop();  // in case the loop ended some other way
        control.join();
    } else {
        RunInterfaces(sequence, signals, notices, shown);
    }
    signals.Stop();
    components.reset();
    provider.Release();
    crypto.Release();
    guard.Release();
    window.reset();
    Log("Server Shutdown . . .");
    ServerLog::Instance().Stop();
    return 0;
}

}  // namespace vendrix
