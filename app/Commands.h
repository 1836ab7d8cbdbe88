#pragma once

namespace vendrix {

// Sub-commands of the vendrix executable. `argc`/`argv` are the words after the command name.
// Each returns the process exit status and prints a one-line reason on bad use.
int RunServerCommand(int argc, char** argv);  // no sub-command: the server itself
int RunInitCommand(int argc, char** argv);    // vendrix init
int RunParamsCommand(int argc, char** argv);  // vendrix params show | set N=VALUE ...
int RunQueryCommand(int argc, char** argv);   // vendrix query [--pid PID | --socket PATH] COMMAND
int RunCheckCommand(int argc, char** argv);   // vendrix check
int RunBackupCommand(int argc, char** argv);  // vendrix backup FILE
int RunRestoreCommand(int argc, char** argv);  // vendrix restore FILE
int RunSettlementCommand(int argc, char** argv);  // vendrix settlement [show | accepted | resend]
int RunStatusCommand(int argc, char** argv);  // vendrix status [-C DIR] [--json]

}  // namespace vendrix
