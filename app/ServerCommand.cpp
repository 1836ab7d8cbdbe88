#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "app/Commands.h"
#include "client/BasicWSServer.h"
#include "config/PlatformConfig.h"
#include "log/ServerLog.h"

namespace vendrix {

namespace {

constexpr const char* kConfigFile = "vendrix.conf";
constexpr const char* kLogDirectory = "CORVANE_LOGS";
constexpr int kClientConnectionLimit = 200;

void PrintServerUsage(std::FILE* out) {
    std::fputs(
        "usage: vendrix [/started_as_service] [/id=NAME]\n"
        "Runs the payment server in the working directory (its data directory) until SIGINT or\n"
        "SIGTERM. Settings come from vendrix.conf there; a missing file means all defaults.\n"
        "  /started_as_service   run as a service\n"
        "  /id=NAME              run in launcher mode under NAME\n",
        out);
}

struct ServerOptions {
    bool help = false;
    bool service = false;
    std::string launcher_id;
};

bool ParseServerArguments(int argc, char** argv, ServerOptions& options, std::string& error) {
    for (int i = 0; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--help" || word == "-h") {
            options.help = true;
        } else if (word == "/started_as_service") {
            options.service = true;
        } else if (word.rfind("/id=", 0) == 0) {
            if (word.size() == 4) {
                error = "/id= needs a name";
                return false;
            }
            options.launcher_id = word.substr(4);
        } else {
            error = "unknown argument '" + word + "' (see vendrix --help)";
            return false;
        }
    }
    return true;
}

}  // namespace

int RunServerCommand(int argc, char** argv) {
    ServerOptions options;
    std::string error;
    if (!ParseServerArguments(argc, argv, options, error)) {
        std::fprintf(stderr, "vendrix: %s\n", error.c_str());
        return 2;
    }
    if (options.help) {
        PrintServerUsage(stdout);
        return 0;
    }

    // Termination signals are taken by sigwait below; blocking them before any thread starts
    // makes every thread inherit the mask, so no thread is interrupted by them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) != 0) {
        std::fputs("vendrix: cannot block the termination signals\n", stderr);
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN);  // a vanished peer must end a send, not the process

    PlatformConfig config;
    if (!LoadPlatformConfig(kConfigFile, config, error)) {
        std::fprintf(stderr, "vendrix: %s\n", error.c_str());
        return 1;
    }

    if (::mkdir(kLogDirectory, 0750) != 0 && errno != EEXIST)
        std::fputs("vendrix: Unable to create Log Directory - logging disabled!\n", stderr);

    auto server = std::make_unique<BasicWSServer>();
    server->SetConnectionLimit(kClientConnectionLimit);
    const int rc = server->Start(config.listen_port);
    if (rc != 0) {
        const int socket_error = server->LastSocketError();
        Log("Failed to initialize TCP/IP Server interface return code: %d.", rc);
        std::fprintf(stderr, "vendrix: Failed to start TCP/IP Server! (return code %d, port %d: %s)\n", rc,
                     config.listen_port, std::strerror(socket_error));
        server.reset();
        ServerLog::Instance().Stop();
        return 1;
    }
    Log("TCP/IP Server initialized successfully.");
    std::printf("vendrix: listening on port %d\n", server->BoundPort());
    std::fflush(stdout);

    int signal_number = 0;
    while (sigwait(&stop_signals, &signal_number) != 0) {
    }

    if (server->StopAcceptThread() == 1) Log("Error Stopping TCP/IP Accept thread!");
    server->SetGoingOffLine();
    server.reset();  // waits for the client sessions to end
    Log("Interfaces Stopped.");
    Log("Server Shutdown . . .");
    ServerLog::Instance().Stop();
    return 0;
}

}  // namespace vendrix
