/*
 * Implements the "vendrix params" command, whose arguments start after "params"; RunParamsCommand
 * picks the show or set sub-command. Show prints the parameters in force with the password masked,
 * and refuses to do so outside a data directory. Set checks the data directory's owner, parses
 * every N=VALUE argument and hands them all to SetStoredParameters. Each error goes to stderr with
 * its own exit code for bad use, refusal, missing permission or not configured.
 */
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/Commands.h"
#include "app/DataDirectory.h"
#include "app/ExitCodes.h"
#include "config/ParameterChange.h"
#include "config/ParameterFile.h"
#include "config/ParameterStore.h"

namespace vendrix {

namespace {

constexpr const char* kUsage =
    "usage: vendrix params show                  print the merchant parameters in force\n"
    "       vendrix params set N=VALUE ...       change parameters by number and write vendrix.params\n"
    "Each value must fit its parameter's type; nothing is written when any value is refused.\n";

constexpr const char* kMaskedPassword = "****";

// Used for refusals about the data, which exit kExitFailure; BadUse is for malformed command
// lines, which exit kExitUsage.
int Refuse(const std::string& reason) {
    std::fprintf(stderr, "vendrix params: %s\n", reason.c_str());
    return kExitFailure;
}

int BadUse(const std::string& reason) {
    std::fprintf(stderr, "vendrix params: %s (see vendrix params --help)\n", reason.c_str());
    return kExitUsage;
}

int Show(const ParameterFile& file) {
    ParameterStore store;
    std::string origin, error;
    if (!LoadParametersInForce(file, store, origin, error)) return Refuse(error);
    // Run in the wrong directory, the defaults would look like a server's parameters: a
    // directory with none of the server's files is not its data directory.
    struct stat st {};
    // Applies only when the origin text begins "no " and neither DataDirectory::kSecretsFile nor
    // vendrix.conf exists.
    if (origin.rfind("no ", 0) == 0 && ::stat(DataDirectory::kSecretsFile, &st) != 0 && ::stat("vendrix.conf", &st) != 0) {
        std::fprintf(stderr,
                     "vendrix params: %s holds no %s, vendrix.secrets or vendrix.conf: not a data directory "
                     "(run it in the server's working directory)\n",
                     DataDirectory::Path().c_str(), file.Path().c_str());
        return kExitNotConfigured;
    }
    // An all-default store is still listed, but is marked as not configured.
    const bool configured = !store.Equals(ParameterStore::Defaults());
    std::printf("Parameters in force (%s)%s\n", origin.c_str(), configured ? "" : " - not configured");
    std::printf("%-4s %-34s %s\n", "No.", "Name", "Value");
    for (const auto& [number, p] : store.Parameters()) {
        std::string value = p.value;
        // Only a non-empty password is masked, so empty brackets show that no password is set.
        if (number == kPassword && !value.empty()) value = kMaskedPassword;
        // Brackets show values that are blank or end in blanks.
        std::printf("%-4u %-34s [%s]\n", number, p.name.c_str(), value.c_str());
    }
    return 0;
}

int Set(const ParameterFile& file, int argc, char** argv) {
    if (argc == 0) return BadUse("set needs at least one N=VALUE");
    std::string not_owner;
    // The owner check comes before any parsing, so a wrong user gets kExitNoPermission even when
    // the arguments are malformed.
    if (!DataDirectory::CheckOwner("vendrix params set ...", not_owner)) {
        std::fprintf(stderr, "vendrix params: %s\n", not_owner.c_str());
        return kExitNoPermission;
    }
    std::vector<ParameterChange> changes;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto eq = arg.find('=');
        const std::string number_text = arg.substr(0, eq);
        // The number must be one to four digits, so stoul cannot overflow. "12=ABC" gives
        // parameter 12 with "ABC" and "12=" gives an empty value, while "=5", "x=5" and "12345=5"
        // are bad use. Everything after the first '=' is the value, including any further '='.
        if (eq == std::string::npos || number_text.empty() || number_text.size() > 4 ||
            number_text.find_first_not_of("0123456789") != std::string::npos) {
            return BadUse("argument " + std::to_string(i + 1) + " is not N=VALUE");
        }
        changes.push_back({static_cast<unsigned>(std::stoul(number_text)), arg.substr(eq + 1)});
    }
    std::string refusal;
    // Reached only when every argument parsed; any malformed one has already returned.
    if (!SetStoredParameters(file, changes, refusal)) return Refuse(refusal);
    std::printf("%s written\n", file.Path().c_str());
    return 0;
}

}  // namespace

int RunParamsCommand(int argc, char** argv) {
    // Help is recognised only as the first argument, ahead of the sub-command.
    if (argc >= 1 && (std::strcmp(argv[0], "--help") == 0 || std::strcmp(argv[0], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 0) return BadUse("missing sub-command: show or set");
    const ParameterFile file;
    if (std::strcmp(argv[0], "show") == 0) {
        if (argc != 1) return BadUse("show takes no arguments");
        return Show(file);
    }
    if (std::strcmp(argv[0], "set") == 0) return Set(file, argc - 1, argv + 1);
    return BadUse(std::string("unknown sub-command '") + argv[0] + "'");
}

}  // namespace vendrix
