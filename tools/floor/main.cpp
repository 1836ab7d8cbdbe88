// vendrix-floor: the CPU that the work a sale cannot avoid costs on this machine (see --help).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tools/floor/FloorProbe.h"

namespace {

const char* const kUsage =
    "usage: vendrix-floor --port N [--address A] [--count N] [--merchant M] [--terminal T] [--did D]\n"
    "Measures, on one thread and back to back, with the crypto library alone:\n"
    "  one RSA-2048 private-key decryption of a lane's session key, and\n"
    "  one host exchange resuming a TLS session (connect, handshake, a sale's request, the whole\n"
    "  answer, close) with the host simulator at A:N (default address 127.0.0.1).\n"
    "Prints one line: FLOOR rsa_ms=X exchange_ms=Y floor_ms=X+Y resumed=R count=N\n"
    "(CPU milliseconds of this process, user + system, per operation).\n";

// Prints the reason and the whole usage on stderr; status 2 marks misuse, while 1 marks a failed
// probe.
int BadUse(const std::string& why) {
    std::cerr << "vendrix-floor: " << why << "\n" << kUsage;
    return 2;
}

// Whole-string decimal parse: end != text refuses empty or non-numeric text and *end == '\0'
// refuses trailing characters, so "" and "80x" fail, as does "70000" against a 1 to 65535 range.
bool Number(const char* text, long low, long high, long& out) {
    char* end = nullptr;
    out = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && out >= low && out <= high;
}

}  // namespace

int main(int argc, char** argv) {
    vendrix::bench::FloorProbe::HostTarget target;
    long count = 300;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        // Every option but --help takes a value, consumed by the ++i below.
        if (i + 1 >= argc) return BadUse(arg + " needs a value");
        const char* v = argv[++i];
        long n = 0;
        if (arg == "--port") {
            if (!Number(v, 1, 65535, n)) return BadUse("--port needs a number from 1 to 65535");
            // The range check makes the narrowing to 16 bits lossless.
            target.port = static_cast<std::uint16_t>(n);
        } else if (arg == "--count") {
            if (!Number(v, 1, 1000000, n)) return BadUse("--count needs a number from 1 to 1000000");
            // Capped at 1000000, so the casts to int below cannot overflow.
            count = n;
        } else if (arg == "--address") {
            target.address = v;
        } else if (arg == "--merchant") {
            target.merchant_id = v;
        } else if (arg == "--terminal") {
            target.terminal_id = v;
        } else if (arg == "--did") {
            target.did = v;
        } else {
            return BadUse("unknown option " + arg);
        }
    }
    // Port 0 is the default and stands for not given.
    if (target.port == 0) return BadUse("--port is required");

    using vendrix::bench::FloorProbe;
    // RSA runs first; the exchange runs only if it succeeded, and either failure exits with 1 and
    // no FLOOR line.
    const vendrix::bench::ProbeResult rsa = FloorProbe::RsaDecrypt(static_cast<int>(count));
    if (!rsa.ok) {
        std::cerr << "vendrix-floor: " << rsa.error << "\n";
        return 1;
    }
    const vendrix::bench::ProbeResult exchange = FloorProbe::HostExchange(target, static_cast<int>(count));
    if (!exchange.ok) {
        std::cerr << "vendrix-floor: " << exchange.error << "\n";
        return 1;
    }
    // floor_ms is the sum of the two per-operation figures: rsa 1.200 and exchange 0.800 print
    // floor_ms=2.000.
    std::printf("FLOOR rsa_ms=%.3f exchange_ms=%.3f floor_ms=%.3f resumed=%d count=%ld\n", rsa.cpu_ms_per_op,
                exchange.cpu_ms_per_op, rsa.cpu_ms_per_op + exchange.cpu_ms_per_op, exchange.resumed, count);
    return 0;
}
