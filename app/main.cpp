/*
 * Dispatches on the first argument. Help flags print the usage to stdout. Each known subcommand
 * word runs its command with the arguments that follow it. Anything else goes to RunServerCommand
 * along with the Qt window hooks: no argument at all, the server flags, and --version too.
 */
#include <cstdio>
#include <cstring>

#include "app/Commands.h"
#include "app/ServerCommand.h"
#include "window/QtOperatorWindow.h"
#include "window/SetupDialogPicture.h"

namespace {

// Usage text. Only the help flags print it here, to stdout with status 0.
void PrintUsage(std::FILE* out) {
    std::fputs(
        "usage: vendrix [--console] [/started_as_service] [/id=NAME]   run the payment server\n"
        "       vendrix --version                          print the program's version\n"
        "       vendrix init                               create vendrix.secrets here\n"
        "       vendrix params show                        print the merchant parameters\n"
        "       vendrix params set N=VALUE ...             change merchant parameters\n"
        "       vendrix query [--pid PID | --socket PATH] COMMAND\n"
        "                                                  ask a launcher-mode server\n"
        "       vendrix check                              check the files the server needs\n"
        "       vendrix backup FILE                        copy the batch database, server running or not\n"
        "       vendrix restore FILE                       put a copy back, server stopped\n"
        "       vendrix settlement [accepted | resend]     an unconfirmed batch settlement\n"
        "       vendrix status [-C DIR] [--json]           how the server is doing\n"
        "The working directory is the data directory.\n",
        out);
}

}  // namespace

int main(int argc, char** argv) {
    // Help is checked before any subcommand, and only argv[1] is compared, so "vendrix --help"
    // never starts the server.
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        PrintUsage(stdout);
        return 0;
    }
    // Each subcommand gets the arguments after its own word. For "vendrix params set A=1", argc is
    // 4, the command gets 2, and argv+2 points at "set".
    if (argc >= 2 && std::strcmp(argv[1], "init") == 0) return vendrix::RunInitCommand(argc - 2, argv + 2);
    if (argc >= 2 && std::strcmp(argv[1], "params") == 0) return vendrix::RunParamsCommand(argc - 2, argv + 2);
    if (argc >= 2 && std::strcmp(argv[1], "query") == 0) return vendrix::RunQueryCommand(argc - 2, argv + 2);
    if (argc >= 2 && std::strcmp(argv[1], "check") == 0) return vendrix::RunCheckCommand(argc - 2, argv + 2);
    if (argc >= 2 && std::strcmp(argv[1], "backup") == 0) return vendrix::RunBackupCommand(argc - 2, argv + 2);
    if (argc >= 2 && std::strcmp(argv[1], "restore") == 0) return vendrix::RunRestoreCommand(argc - 2, argv + 2);
    if (argc >= 2 && std::strcmp(argv[1], "settlement") == 0) return vendrix::RunSettlementCommand(argc - 2, argv + 2);
    if (argc >= 2 && std::strcmp(argv[1], "status") == 0) return vendrix::RunStatusCommand(argc - 2, argv + 2);
    // The server command is handed its window factory and setup-picture saver through these hooks
    // rather than naming them itself.
    const vendrix::WindowHooks window{&vendrix::QtOperatorWindow::Create, &vendrix::SaveSetupDialogPicture};
    // argv+1 skips only the program name, so a server flag such as /id=NAME arrives as the
    // command's first argument.
    return vendrix::RunServerCommand(argc - 1, argv + 1, window);
}
