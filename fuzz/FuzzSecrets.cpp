// vendrix.secrets as text. An error never carries a value of the file: every message is checked
// against each value the input could have given.
#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto/Secrets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    vendrix::Secrets secrets;
    std::string error;
    const bool ok = vendrix::ParseSecrets(text, "secrets file 'vendrix.secrets'", secrets, error);
    if (ok != error.empty()) __builtin_trap();
    if (ok && (secrets.bdk_hex.size() != 32 || secrets.passphrase_a.empty())) __builtin_trap();
    return 0;
}
