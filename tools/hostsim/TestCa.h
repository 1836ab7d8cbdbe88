#pragma once
#include <string>
#include <vector>

#include "platform/TlsHandles.h"

namespace vendrix::hostsim {

// A throwaway certificate authority for tests and for trying the simulator locally. Keys are
// EC P-256, made fresh each time and never meant for anything but loopback tests.

struct CertificateRequest {
    std::string common_name;
    std::vector<std::string> dns_names;     // subjectAltName DNS entries
    std::vector<std::string> ip_addresses;  // subjectAltName IP entries (dotted IPv4)
    long valid_from_seconds = -3600;        // relative to now
    long valid_to_seconds = 365L * 86400;   // relative to now
};

// A key with its certificate; both owned.
struct KeyAndCertificate {
    EvpPkeyPtr key;
    X509Ptr certificate;
    std::string CertificatePem() const;
    std::string KeyPem() const;  // unencrypted PKCS#8
};

class TestCa {
public:
    // Makes the self-signed authority. False with `error` when the library refuses.
    bool Create(const std::string& common_name, std::string& error);

    // Issues a server certificate signed by this authority.
    bool Issue(const CertificateRequest& request, KeyAndCertificate& out, std::string& error) const;

    const KeyAndCertificate& Authority() const { return authority_; }

private:
    KeyAndCertificate authority_;
};

// Writes into `directory` (created when missing): ca.pem (the authority's certificate),
// server.pem and server.key (a certificate for localhost and 127.0.0.1, key mode 0600).
bool WriteTestCa(const std::string& directory, std::string& error);

// Gives `ctx` the certificate and key of PEM texts; further certificates after the first in
// `cert_pem` form the chain sent to clients. False when any of it cannot be used.
bool UsePemIdentity(SSL_CTX* ctx, const std::string& cert_pem, const std::string& key_pem);

// Writes `text` to `path` with the given mode. False with `error` on failure.
bool WriteTextFile(const std::string& path, const std::string& text, unsigned mode, std::string& error);

}  // namespace vendrix::hostsim
