#pragma once
#include <cstdint>
#include <string>

namespace vendrix::bench {

// What one probe cost: CPU time of this process (user + system) per operation.
struct ProbeResult {
    bool ok = false;
    std::string error;  // why the probe stopped, when !ok
    int operations = 0;
    int resumed = 0;  // host exchanges only: how many resumed a session
    double cpu_ms_per_op = 0;
};

// Measures, back to back on the calling thread, the two pieces of work a sale cannot avoid,
// each with the crypto library called directly (none of the server's own code in the loop):
//   - the lane's session key: one RSA-2048 private-key decryption (PKCS #1 v1.5) of a
//     24-byte key, with a fresh operation context each time, as per request;
//   - one host exchange: TCP connect, a TLS handshake resuming the last session, the request
//     text of a $1.00 keyed sale, the whole answer read, close_notify, close.
// Not thread-safe: one probe at a time per process (the CPU figure is the whole process's).
class FloorProbe {
public:
    // The host to exchange with (an IPv4 literal: no name is sent), and the request head's
    // identity (merchant, terminal, DID) as the server would send it.
    struct HostTarget {
        std::string address = "127.0.0.1";
        std::uint16_t port = 0;
        std::string merchant_id = "445566778899";
        std::string terminal_id = "000001";
        std::string did = "00011122233344455566";
    };

    static ProbeResult RsaDecrypt(int count);
    static ProbeResult HostExchange(const HostTarget& target, int count);
    // The exact request text HostExchange sends.
    static std::string SaleRequestText(const HostTarget& target);
};

}  // namespace vendrix::bench
