/*
 * Builds the test authorities and certificates lazily, once per process, on the first call to each
 * Get. Each Get keeps its result in a function-local static pointer that is never freed, so the
 * returned references stay valid until exit. Their files go into directories made by ProcessDir,
 * which keeps every TempDir alive in a static vector, so the directories are removed when the
 * process exits. Any failure is reported through googletest and then aborts the process.
 */
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "support/TempDir.h"

namespace vendrix::test {

namespace {

// A private directory that lives until the process exits (its files go with it).
const TempDir& ProcessDir(const std::string& tag) {
    // Each TempDir is held by unique_ptr, so the reference returned below stays valid when the
    // vector grows. A second call with the same tag makes another directory.
    static std::vector<std::unique_ptr<TempDir>> dirs;
    dirs.push_back(std::make_unique<TempDir>(tag));
    if (dirs.back()->path().empty()) std::abort();
    return *dirs.back();
}

// Failing to make a test certificate leaves no test that could pass.
void AbortUnless(bool ok, const std::string& what, const std::string& error) {
    if (ok) return;
    ADD_FAILURE() << what << ": " << error;
    std::abort();
}

}  // namespace

const SimCertificates& SimCertificates::Get() {
    static const SimCertificates* certs = [] {
        auto* c = new SimCertificates;
        c->ca_file = ProcessDir("simca").File("ca.pem");
        hostsim::TestCa ca;
        hostsim::CertificateRequest request;
        request.common_name = "127.0.0.1";
        request.ip_addresses = {"127.0.0.1"};
        std::string error;
        AbortUnless(ca.Create("Simulator Test CA", error) && ca.Issue(request, c->server, error) &&
                        hostsim::WriteTextFile(c->ca_file, ca.Authority().CertificatePem(), 0644, error),
                    "test CA", error);
        return c;
    }();
    return *certs;
}

}  // namespace vendrix::test

namespace vendrix::testing {

const TestCertificates& TestCertificates::Get() {
    static const TestCertificates* certs = [] {
        auto* c = new TestCertificates;
        c->dir = test::ProcessDir("testca").path();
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
        // The offsets run from ten days back to one day back, so the certificate has already
        // expired when issued.
        old.valid_from_seconds = -10L * 86400;
        old.valid_to_seconds = -86400;
        c->ca_file = c->dir + "/ca.pem";
        // The && chain stops at the first step that fails, so error holds that step's message.
        test::AbortUnless(c->trusted.Create("Vendrix Test CA", error) && c->untrusted.Create("Stranger CA", error) &&
                              c->trusted.Issue(local, c->good, error) && c->trusted.Issue(other, c->wrong_name, error) &&
                              c->trusted.Issue(old, c->expired, error) &&
                              c->untrusted.Issue(local, c->unknown_root, error) &&
                              hostsim::WriteTextFile(c->ca_file, c->trusted.Authority().CertificatePem(), 0644, error),
                          "test CA", error);
        return c;
    }();
    return *certs;
}

}  // namespace vendrix::testing
