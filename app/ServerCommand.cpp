#include <openssl/crypto.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "app/Commands.h"
#include "app/ConsoleOperator.h"
#include "app/CoreDumps.h"
#include "app/InstanceGuard.h"
#include "app/InterfaceSequence.h"
#include "app/LauncherStatus.h"
#include "app/ProductText.h"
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
        "usage: vendrix [/started_as_service] [/id=NAME]\n"
        "Runs the payment server in the working directory (its data directory). Settings come\n"
        "from vendrix.conf there (a missing file means all defaults), the merchant parameters\n"
        "from vendrix.params, the secrets from vendrix.secrets (see 'vendrix init').\n"
        "SIGTERM or SIGINT stops the server; SIGHUP restarts its interfaces with the parameters\n"
        "stored now.\n"
        "  /started_as_service   run as a service: nothing is shown, every notice is logged\n"
        "  /id=NAME              launcher mode: keep the status file for the management tool\n",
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

}  // namespace

int RunServerCommand(int argc, char** argv) {
    ServerOptions options;
    std::string error;
    if (!ParseServerOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "vendrix: %s\n", error.c_str());
        return 2;
    }
    if (options.help) {
        PrintServerUsage(stdout);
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
    std::unique_ptr<OperatorInterface> op;
    if (options.service) {
        op = std::make_unique<ServiceOperator>();
    } else {
        const int input = ::isatty(STDIN_FILENO) ? STDIN_FILENO : -1;
        op = std::make_unique<ConsoleOperator>(stdout, input, ::isatty(STDOUT_FILENO) != 0, &signals.StopRequested());
    }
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
    CryptoContext crypto;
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
    InterfaceSequence sequence(SequenceSetup{*op, components->Registry(), components->Parameters(),
                                             components->CriticalStop(), components->Parts(), "vendrix.params",
                                             config.listen_port, options.Launcher()});

    if (!signals.Start()) {
        FatalNotice(*op, "Could not start the signal watcher.", std::string());
        components.reset();
        provider.Release();
        crypto.Release();
        return ExitBeforeInterfaces(1);
    }

    sequence.Startup();

    // The UI loop: traffic notices, the 500 ms status refresh, and the stop/restart requests.
    Tick last_status = TickNow();
    for (;;) {
        Event::WaitAny({&signals.Requested(), &notices.Available()}, InterfaceSequence::kStatusPeriodMs);
        for (const Notice& notice : notices.Drain()) op->TrafficLine(notice.text);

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
    signals.Stop();
    components.reset();
    provider.Release();
    crypto.Release();
    guard.Release();
    Log("Server Shutdown . . .");
    ServerLog::Instance().Stop();
    return 0;
}

}  // namespace vendrix
