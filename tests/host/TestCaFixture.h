#pragma once
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tools/hostsim/HostSimServer.h"
#include "tools/hostsim/TestCa.h"

namespace vendrix::testing {

// Certificates made once per test process: a trusted CA (written to a temp file for the
// channel's trust store) with a good, a wrong-name and an expired server certificate, and a
// second CA that nobody trusts with a good-looking certificate of its own.
struct TestCertificates {
    std::string dir;
    std::string ca_file;
    hostsim::TestCa trusted;
    hostsim::TestCa untrusted;
    hostsim::KeyAndCertificate good, wrong_name, expired, unknown_root;

    static const TestCertificates& Get() {
        static TestCertificates* certs = Make();
        return *certs;
    }

private:
    static TestCertificates* Make() {
        auto* c = new TestCertificates;
        char tmpl[] = "/tmp/vendrix-testca-XXXXXX";
        const char* made = ::mkdtemp(tmpl);
        if (made == nullptr) std::abort();
        c->dir = made;
        std::string error;
        hostsim::CertificateRequest local;
        local.common_name = "localhost";
        local.dns_names = {"localhost"};
        local.ip_addresses = {"127.0.0.1"};
        hostsim::CertificateRequest other = local;
        other.common_name = "other.example";
        other.dns_names = {"other.example"};
        other.ip_addresses = {"10.1.2.3"};
        hostsim::CertificateRequest old = local;
        old.valid_from_seconds = -10L * 86400;
        old.valid_to_seconds = -86400;
        bool ok = c->trusted.Create("Vendrix Test CA", error) && c->untrusted.Create("Stranger CA", error) &&
                  c->trusted.Issue(local, c->good, error) && c->trusted.Issue(other, c->wrong_name, error) &&
                  c->trusted.Issue(old, c->expired, error) && c->untrusted.Issue(local, c->unknown_root, error);
        c->ca_file = c->dir + "/ca.pem";
        ok = ok && hostsim::WriteTextFile(c->ca_file, c->trusted.Authority().CertificatePem(), 0644, error);
        if (!ok) {
            ADD_FAILURE() << error;
            std::abort();
        }
        static std::string cleanup_dir = c->dir;
        std::atexit([] {
            ::unlink((cleanup_dir + "/ca.pem").c_str());
            ::rmdir(cleanup_dir.c_str());
        });
        return c;
    }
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
