#pragma once
// The test certificate authorities, each made once per test process. The trusted authority's
// certificate is written to a private temporary directory (the trust store of the channel under
// test) that is removed at exit. Making them aborts the test process on failure: nothing after
// could pass.
#include <string>

#include "tools/hostsim/HostSimServer.h"
#include "tools/hostsim/TestCa.h"

namespace vendrix::test {

// For suites that run the card-host simulator over TLS: an authority and one server
// certificate for 127.0.0.1.
struct SimCertificates {
    std::string ca_file;
    hostsim::KeyAndCertificate server;

    static const SimCertificates& Get();
};

}  // namespace vendrix::test

namespace vendrix::testing {

// For the channel's own tests: a trusted CA with a good, a wrong-name and an expired server
// certificate for localhost, and a second CA that nobody trusts with a good-looking certificate
// of its own.
struct TestCertificates {
    std::string dir;
    std::string ca_file;
    hostsim::TestCa trusted;
    hostsim::TestCa untrusted;
    hostsim::KeyAndCertificate good, wrong_name, expired, unknown_root;

    static const TestCertificates& Get();
};

// Simulator options serving `cert` on a free loopback port.
inline hostsim::HostSimOptions SimOptions(const hostsim::KeyAndCertificate& cert) {
    hostsim::HostSimOptions options;
    options.port = 0;
    options.cert_pem = cert.CertificatePem();
    options.key_pem = cert.KeyPem();
    return options;
}

}  // namespace vendrix::testing
