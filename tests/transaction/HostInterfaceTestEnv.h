#pragma once
// Shared set-up of the dispatcher and reversal tests: the host-link environment of the Datawire
// tests (its own log, a test CA, the card-host simulator), a registry, and the dispatcher and
// reversal worker wired to them with short waits.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/PlatformConfig.h"
#include "host/ClientRefGenerator.h"
#include "support/DatawireTestEnv.h"
#include "tools/hostsim/FdmsMessage.h"
#include "transaction/BatchCounters.h"
#include "transaction/HostInterface.h"
#include "transaction/RequestRegistry.h"
#include "transaction/ResponseInterpreter.h"
#include "transaction/ReverseWorker.h"
#include "transaction/ReversalSink.h"

namespace vendrix::test {

inline const std::string kFs = "\x1C";

// A loopback port nobody listens on: connections to it are refused at once.
inline std::string RefusingHost() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// Polls `done` every few milliseconds for up to `ms`.
inline bool WaitUntil(const std::function<bool()>& done, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

inline CRequest CreditSale(const std::string& label, const std::string& cents = "1000") {
    CRequest r;
    r.kind = RequestKind::Encrypted;
    r.state = RequestState::Queued;
    r.tranCodeId = TranCodeId::Sale;
    r.tranCodeName = "Sale";
    r.cardClass = kCardClassCredit;
    r.cardType = "VISA";
    r.accountNumber = "4111111111111111";
    r.expiry = "1225";
    r.trackData = r.accountNumber + kFs + r.expiry;
    r.purchase = cents;
    r.authorize = cents;
    r.clientLabel = label;
    return r;
}

inline CRequest DebitSale(const std::string& label, const std::string& cents = "2500") {
    CRequest r = CreditSale(label, cents);
    r.tranCodeId = TranCodeId::DebitSale;
    r.tranCodeName = "DebitSale";
    r.cardClass = kCardClassDebit;
    r.cardType = "Debit";
    r.swiped = true;
    r.accountNumber = "6011000990139424";
    r.trackData = r.accountNumber + "=2512101";
    r.pinBlock = "1234567890ABCDEF";
    r.derivedKey = "9876543210E00001";
    return r;
}

// Records every reversal it is given.
class RecordingSink final : public ReversalSink {
public:
    void AddReversal(const CRequest& request, const std::string& reason) override {
        std::lock_guard<std::mutex> lock(mutex_);
        added_.emplace_back(request, reason);
    }
    std::vector<std::pair<CRequest, std::string>> Added() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return added_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<CRequest, std::string>> added_;
};

// Plays the dial link's part on the registry: every WaitingDial request is handed to `answer`
// (with how often this request has been seen) and written back as `answer` left it.
class DialStandIn {
public:
    using Answer = std::function<void(CRequest& request, int attempt)>;

    DialStandIn(RequestRegistry& registry, Answer answer) : registry_(registry), answer_(std::move(answer)) {
        thread_ = std::thread([this] { Loop(); });
    }
    ~DialStandIn() {
        stop_ = true;
        thread_.join();
    }
    int Attempts(std::int32_t id) const {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = attempts_.find(id);
        return it == attempts_.end() ? 0 : it->second;
    }
    std::vector<CRequest> Seen() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    void Loop() {
        std::uint64_t gen = 0;
        while (!stop_) {
            gen = registry_.WaitForChange(gen, 10);
            std::vector<CRequest> list;
            registry_.Snapshot(list);
            for (CRequest& r : list) {
                if (r.state != RequestState::WaitingDial) continue;
                int attempt = 0;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    attempt = ++attempts_[r.requestId];
                    seen_.push_back(r);
                }
                answer_(r, attempt);
                registry_.Update(r.requestId, r);
            }
        }
    }

    RequestRegistry& registry_;
    Answer answer_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::map<std::int32_t, int> attempts_;
    std::vector<CRequest> seen_;
    std::thread thread_;
};

class DispatcherEnv : public DatawireTestEnv {
protected:
    void SetUp() override {
        DatawireTestEnv::SetUp();
        SetParams({{kTransportMethod, "0"}, {kConnectOnStartup, "Y"}});
        link_ = std::make_unique<HostLink>(MakeLink());
        // A silent host must not hold a test for the protocol's 35 s.
        link_->SetChannelSetup([](DatawireChannel& channel) { channel.SetResponseTimeout(1500); });
    }

    void TearDown() override {
        if (reverser_) reverser_->Stop();
        if (dispatcher_) dispatcher_->Stop();
        dispatcher_.reset();
        reverser_.reset();
        DatawireTestEnv::TearDown();
    }

    DispatcherContext Context() {
        DispatcherContext ctx{registry_, params_, *link_, refs_, counters_, shutdown_};
        ctx.platform = &platform_;
        ctx.reversals = sink_;
        ctx.line_connected = &line_connected_;
        ctx.notices = &notices_;
        ctx.log = log_.get();
        ctx.close_server = [this] { ++close_calls_; };
        ctx.timings.dial_poll_ms = 20;
        ctx.timings.dial_retry_wait_ms = 20;
        ctx.timings.dial_answer_ms = dial_answer_ms_;
        ctx.dial_serving = dial_serving_;
        ctx.timings.stop_check_ms = 10;
        ctx.timings.stop_drain_ms = 3000;
        return ctx;
    }

    // The dispatcher, started; fails the test when it does not start.
    HostInterface& StartDispatcher(std::size_t max_workers = HostInterface::kMaxHostWorkers) {
        dispatcher_ = std::make_unique<HostInterface>(Context(), max_workers);
        EXPECT_TRUE(dispatcher_->Start()) << dispatcher_->LastErrorText();
        return *dispatcher_;
    }

    // A reversal worker on the main registry that the dispatcher sends reversals to; its pauses
    // between attempts run on `clock` (null: the monotonic clock).
    ReverseWorker& UseReverseWorker(const TickSource* clock = nullptr) {
        ReverseWorkerContext context{registry_, log_.get(), 20};
        context.clock = clock;
        reverser_ = std::make_unique<ReverseWorker>(context);
        sink_ = reverser_.get();
        EXPECT_TRUE(reverser_->Start());
        return *reverser_;
    }

    std::int32_t Submit(CRequest request) {
        EXPECT_EQ(registry_.Add(request), 0);
        return request.requestId;
    }

    CRequest Entry(std::int32_t id) {
        CRequest r;
        EXPECT_TRUE(registry_.Get(id, r)) << "no entry " << id;
        return r;
    }

    RequestState StateOf(std::int32_t id) {
        CRequest r;
        return registry_.Get(id, r) ? r.state : RequestState::None;
    }

    // Waits until the entry reaches one of `states`.
    bool WaitForState(std::int32_t id, std::initializer_list<RequestState> states, int ms = 5000) {
        return WaitUntil(
            [&] {
                const RequestState s = StateOf(id);
                for (RequestState want : states)
                    if (s == want) return true;
                return false;
            },
            ms);
    }

    // Card-host requests of the given type code the simulator received.
    static std::vector<hostsim::HostMessage> Messages(const hostsim::HostSimServer& sim, const std::string& type) {
        std::vector<hostsim::HostMessage> out;
        for (const auto& rec : sim.Requests()) {
            if (rec.request != "transaction") continue;
            hostsim::HostMessage m = hostsim::ParseHostMessage(rec.payload);
            if (m.type_code == type) out.push_back(m);
        }
        return out;
    }

    RequestRegistry registry_;
    BatchCounters counters_;
    ClientRefGenerator refs_;
    PlatformConfig platform_;
    Event line_connected_{Event::Mode::Manual};
    RecordingSink recording_;
    ReversalSink* sink_ = &recording_;
    std::atomic<int> close_calls_{0};
    std::uint32_t dial_answer_ms_ = 100000;
    std::function<bool(std::string&)> dial_serving_;  // empty: the dial link serves
    std::unique_ptr<HostLink> link_;
    std::unique_ptr<ReverseWorker> reverser_;
    std::unique_ptr<HostInterface> dispatcher_;
};

}  // namespace vendrix::test
