/*
 * Gives each host-link test an isolated setup: a temporary directory with its own ServerLog, a
 * SecurityProvider trusting the test authority, and parameters with merchant, terminal and
 * Datawire ids, certificate checking and a 2-second connect timeout. A host list, a manual
 * shutdown event and a notice queue are shared by whatever the test builds. Tests create HostLink
 * or DatawireChannel objects from these members, start a host simulator with a chosen ping time
 * and rules, and count lines in the log. TearDown stops the log before deleting the directory it
 * writes to.
 */
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "config/ParameterStore.h"
#include "host/DatawireChannel.h"
#include "host/HostLink.h"
#include "host/HostList.h"
#include "host/SecurityProvider.h"
#include "log/ServerLog.h"
#include "platform/Event.h"
#include "platform/NoticeQueue.h"
#include "platform/Tick.h"
#include "tools/hostsim/HostSimServer.h"
#include "tools/hostsim/TestCa.h"
#include "support/TestCertificates.h"

namespace vendrix::test {

// A tick that never moves: ping scores then equal the time the host reports.
class FrozenTicks final : public TickSource {
public:
    // A constant reading, so the difference between any two readings is always zero.
    Tick Now() const override { return 5000; }
};

// The shared objects of the host link, isolated per test, with a log of its own. The provider
// trusts the test authority, and certificates are verified (parameter 11 "Y") unless a test
// says otherwise.
class DatawireTestEnv : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep directories of concurrent runs and of different tests
        // apart; removing first clears anything left by an earlier run.
        dir_ = std::filesystem::temp_directory_path() /
               ("vendrix-dw-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        log_ = std::make_unique<ServerLog>(dir_.string());
        // The provider must trust the authority that signed the simulator's server certificate,
        // which comes from the same SimCertificates.
        ASSERT_TRUE(provider_.Start(SimCertificates::Get().ca_file)) << provider_.LastErrorText();
        SetParams({{kMerchantId, "445566778899"},
                   {kTerminalId, "000001"},
                   {kDatawireId, "00011122233344455566"},
                   {kVerifySslCertificate, "Y"},
                   {kIpConnectTimeout, "2"}});
    }

    void TearDown() override {
        // The log is stopped and destroyed before its directory is removed, so no write lands in a
        // deleted path.
        log_->Stop();
        log_.reset();
        std::filesystem::remove_all(dir_);
    }

    void SetParams(std::initializer_list<std::pair<unsigned, std::string>> values) {
        // Edits a snapshot and installs it whole with Replace; a rejected value fails the test and
        // returns before Replace, leaving the earlier parameters in place.
        ParameterStore store = params_.Snapshot();
        for (const auto& [n, v] : values) ASSERT_TRUE(store.SetValue(n, v)) << n << "=" << v;
        params_.Replace(store);
    }

    // A running card-host simulator answering pings with `ping_ms` and the given rules.
    std::unique_ptr<hostsim::HostSimServer> StartSim(int ping_ms, const std::vector<std::string>& rules = {},
                                                     const std::vector<std::string>& urls = {}) {
        hostsim::HostSimOptions options;
        options.cert_pem = SimCertificates::Get().server.CertificatePem();
        options.key_pem = SimCertificates::Get().server.KeyPem();
        options.ping_ms = ping_ms;
        options.discovery_urls = urls;
        std::string error;
        for (const auto& rule : rules) {
            // A bad rule is reported but does not stop the simulator, which starts with the rules
            // that parsed.
            EXPECT_TRUE(options.rules.AddLine(rule, error)) << rule << ": " << error;
        }
        auto sim = std::make_unique<hostsim::HostSimServer>(std::move(options));
        // A failed Start is only an EXPECT, so the caller still receives the object even when it
        // is not serving.
        EXPECT_TRUE(sim->Start(error)) << error;
        return sim;
    }

    static hostsim::RuleTable Rules(const std::vector<std::string>& lines) {
        hostsim::RuleTable table;
        std::string error;
        for (const auto& line : lines) {
            EXPECT_TRUE(table.AddLine(line, error)) << line << ": " << error;
        }
        return table;
    }

    HostLink MakeLink() {
        HostLink link(HostLinkContext{provider_, params_, hosts_, shutdown_, &notices_, *log_, frozen_, ticks_});
        return link;
    }

    std::unique_ptr<DatawireChannel> MakeChannel(const std::string& host) {
        auto ch = std::make_unique<DatawireChannel>(provider_, params_, &hosts_, shutdown_, ticks_, *log_);
        // Every channel gets service id 104, so a test only has to choose the host name.
        ch->SetServiceId("104");
        ch->SetHostName(host);
        return ch;
    }

    std::string LogText() {
        // Flushing first makes lines still buffered in the log reach the main file before it is
        // read.
        log_->Flush();
        std::ifstream in(log_->MainFileName(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    static int Count(const std::string& text, const std::string& what) {
        int n = 0;
        // The search resumes after each match, so overlapping occurrences are not counted: "aaa"
        // contains "aa" once.
        for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
        return n;
    }

    std::filesystem::path dir_;
    std::unique_ptr<ServerLog> log_;
    SecurityProvider provider_;
    ParameterHolder params_;
    HostList hosts_;
    // Manual mode: once set, shutdown stays set for every waiter until reset.
    Event shutdown_{Event::Mode::Manual};
    NoticeQueue notices_;
    FrozenTicks frozen_;
    MonotonicTicks ticks_;
};

}  // namespace vendrix::test
