#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/DatawireChannel.h"
#include "host/HostExchange.h"
#include "platform/Event.h"
#include "platform/Tick.h"

namespace vendrix {

class ClientRefGenerator;
class HostList;
class NoticeQueue;
class ParameterHolder;
class SecurityProvider;
class ServerLog;
class SiteMetrics;
struct PlatformConfig;

// The shared objects the host link works with. All are borrowed and must outlive the HostLink.
struct HostLinkContext {
    const SecurityProvider& provider;
    const ParameterHolder& parameters;
    HostList& hosts;
    Event& shutdown;
    NoticeQueue* notices;  // traffic notices; none posted when null
    ServerLog& log;
    const TickSource& ping_ticks;     // clock of the ping score
    const TickSource& channel_ticks;  // clock of the channels' waits
    SiteMetrics* metrics = nullptr;   // authorization latency and host results; none when null
};

// Which Datawire host to use and the host-level procedures built on the Datawire channel:
// service discovery with ping ordering, connect with one failover, one authorization
// transaction, and the header/detail/trailer steps of a settlement session with the empty
// terminate that closes it.
//
// Every procedure returns false on failure and leaves the cause in the caller's HostExchange
// (error code and text, Datawire error); nothing throws. The only shared state is the HostList,
// which has its own lock, so the processing, rediscovery and batch-close threads may run these
// procedures at the same time, each on its own channel and exchange.
class HostLink {
public:
    static constexpr const char* kServiceId = "104";

    explicit HostLink(HostLinkContext context);

    // A fresh channel with service id "104", wired to the host list, the shutdown event and
    // the ticks of the context. `host` becomes its host name.
    std::unique_ptr<DatawireChannel> NewChannel(const std::string& host = std::string()) const;

    // Discovers the transaction hosts through parameter 5 (then 6), pings each and replaces the
    // host list with those that answered, fastest first. False (list unchanged) when none did.
    bool ServiceDiscovery(HostExchange& exchange);

    // Ping score in milliseconds (round trip plus the time the host reports), or -1.
    int PingHost(HostExchange& exchange, const std::string& host);

    // Reconnects the channel to its host, or once to the next host of the list.
    bool ConnectWithFailover(DatawireChannel& channel, HostExchange& exchange);

    // One authorization on a connected channel; the channel is disconnected afterwards.
    bool SendTransaction(DatawireChannel& channel, HostExchange& exchange, const std::string& payload,
                         bool retry_allowed);

    // The settlement session on one channel with one ClientRef (exchange.client_ref).
    bool StartSettle(HostExchange& exchange, DatawireChannel& channel, const std::string& header);
    bool SendBatchDetail(HostExchange& exchange, DatawireChannel& channel, const std::string& detail);
    // `answered`, when given, gets the trailer's answer before the terminate that closes the
    // session is sent, so that the caller can keep what the host said before that exchange.
    bool CompleteSettle(HostExchange& exchange, DatawireChannel& channel, const std::string& trailer,
                        const std::function<void(const std::string& answer)>& answered = {});

    // Seeds the list with the two fixed transaction hosts of vendrix.conf (used instead of a
    // discovery when parameter 10 is "Y"). False when both are empty.
    bool SeedFixedHosts(const PlatformConfig& config);

    // The periodic rediscovery: a fresh exchange and ClientRef, the discovery and its log lines.
    // A failure leaves the previous list in place.
    bool Rediscover(ClientRefGenerator& client_refs);

    // Applied to every channel this object builds (tests shorten time-outs with it). Set it
    // before the object is shared between threads.
    void SetChannelSetup(std::function<void(DatawireChannel&)> setup) { channel_setup_ = std::move(setup); }

    HostList& Hosts() const { return context_.hosts; }

private:
    void Record(HostExchange& exchange, const DatawireChannel& channel) const;
    void SendEmptyTerminate(HostExchange& exchange, DatawireChannel& channel, const char* log_line);
    bool ReconnectIfClosing(DatawireChannel& channel, HostExchange& exchange);
    void PostSending(int kind) const;
    void PostReceived(int kind) const;
    ServerLog& Log() const;

    HostLinkContext context_;
    std::function<void(DatawireChannel&)> channel_setup_;
};

}  // namespace vendrix
