#pragma once
// A test authority and one server certificate for 127.0.0.1, made once per test process, for
// suites that run the card-host simulator over TLS. The authority's certificate is written to a
// private temporary directory (for the trust store of the channel under test) and removed at exit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tools/hostsim/HostSimServer.h"
#include "tools/hostsim/TestCa.h"

namespace vendrix::test {

struct SimCertificates {
    std::string ca_file;
    hostsim::KeyAndCertificate server;

    // Aborts the test process when the certificates cannot be made: nothing after could pass.
    static const SimCertificates& Get() {
        static const SimCertificates* certs = [] {
            auto* c = new SimCertificates;
            char dir[] = "/tmp/vendrix-simca-XXXXXX";
            if (::mkdtemp(dir) == nullptr) std::abort();
            c->ca_file = std::string(dir) + "/ca.pem";
            hostsim::TestCa ca;
            hostsim::CertificateRequest request;
            request.common_name = "127.0.0.1";
            request.ip_addresses = {"127.0.0.1"};
            std::string error;
            if (!ca.Create("Simulator Test CA", error) || !ca.Issue(request, c->server, error) ||
                !hostsim::WriteTextFile(c->ca_file, ca.Authority().CertificatePem(), 0644, error)) {
                ADD_FAILURE() << "test CA: " << error;
                std::abort();
            }
            static const std::string cleanup_dir = dir;
            std::atexit([] {
                ::unlink((cleanup_dir + "/ca.pem").c_str());
                ::rmdir(cleanup_dir.c_str());
            });
            return c;
        }();
        return *certs;
    }
};

}  // namespace vendrix::test
