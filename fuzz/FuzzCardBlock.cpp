// The DUKPT card block of an encrypting reader: the KSN text and the block text, split at the
// first newline of the input, decrypted with a fixed base derivation key.
#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto/Dukpt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = text.find('\n');
    const std::string ksn = text.substr(0, cut);
    const std::string block = cut == std::string::npos ? std::string() : text.substr(cut + 1);
    const vendrix::Dukpt::Key bdk = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                     0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
    const vendrix::CardBlockResult r = vendrix::Dukpt::DecryptCardBlock(nullptr, bdk, block, ksn);
    if (r.ok && r.error != 0) __builtin_trap();
    return 0;
}
