/*
 * Implements `vendrix init`. After the argument and ownership checks, it has CreateSecretsFile
 * write vendrix.secrets in the working directory. It then prints where the file went, never the
 * values.
 */
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/Commands.h"
#include "app/DataDirectory.h"
#include "app/ExitCodes.h"
#include "crypto/Secrets.h"

namespace vendrix {

namespace {

constexpr const char* kSecretsFile = "vendrix.secrets";

void PrintInitUsage(std::FILE* out) {
    std::fputs(
        "usage: vendrix init\n"
        "Creates vendrix.secrets in the working directory (the data directory) with fresh random\n"
        "pass phrases and keys, mode 0600. An existing file is never replaced.\n",
        out);
}

}  // namespace

int RunInitCommand(int argc, char** argv) {
    if (argc >= 1 && (std::strcmp(argv[0], "--help") == 0 || std::strcmp(argv[0], "-h") == 0)) {
        PrintInitUsage(stdout);
        return 0;
    }
    if (argc >= 1) {
        std::fprintf(stderr, "vendrix init: unexpected argument '%s' (see vendrix init --help)\n", argv[0]);
        return kExitUsage;
    }

    std::string error;
    // The owner check comes before CreateSecretsFile, so nothing is written when another user owns
    // the directory.
    if (!DataDirectory::CheckOwner("vendrix init", error)) {
        std::fprintf(stderr, "vendrix init: %s\n", error.c_str());
        return kExitNoPermission;
    }
    // Any failure of CreateSecretsFile prints its error text and ends with kExitFailure.
    if (!CreateSecretsFile(kSecretsFile, error)) {
        std::fprintf(stderr, "vendrix init: %s\n", error.c_str());
        return kExitFailure;
    }
    std::string path = kSecretsFile;
    char cwd[4096];
    // The absolute path is shown when getcwd succeeds; otherwise the bare file name is shown.
    if (::getcwd(cwd, sizeof cwd) != nullptr) path = std::string(cwd) + "/" + kSecretsFile;

    // The values themselves are never printed: they are read from the file on this machine.
    std::printf(
        "Created %s (mode 0600).\n"
        "Provision every POS lane with the values of passphrase_a and passphrase_c from that file.\n"
        "The values are not shown here; copy them from the file over a secure channel and keep it\n"
        "readable by the server's user only.\n",
        path.c_str());
    return 0;
}

}  // namespace vendrix
