// vendrix.conf as text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/PlatformConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    vendrix::PlatformConfig config;
    std::string error;
    const bool ok = vendrix::ParsePlatformConfig(text, "vendrix.conf", config, error);
    // A parse must fail exactly when it reports an error, and succeed only with the error left
    // empty.
    if (ok != error.empty()) __builtin_trap();
    // A successful parse must give a port from 1 to 65535 and a non-empty lock directory.
    if (ok && (config.listen_port < 1 || config.listen_port > 65535 || config.lock_dir.empty())) __builtin_trap();
    return 0;
}
