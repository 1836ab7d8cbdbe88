/*
 * Runs host-level procedures over DatawireChannel objects built by NewChannel. ServiceDiscovery
 * connects to the primary URL, falling back once to the secondary, and asks for candidate hosts.
 * It scores each candidate with PingHost and stores up to four of the fastest in the shared
 * HostList. Transactions and settlements connect through ConnectWithFailover. StartSettle opens a
 * session, and SendBatchDetail and CompleteSettle continue it on the same channel and ClientRef,
 * with SendEmptyTerminate closing it. Record copies a failing channel's error state into the
 * caller's HostResult.
 */
#include "host/HostLink.h"

#include <algorithm>
#include <array>
#include <climits>
#include <map>
#include <utility>

#include "config/ParameterStore.h"
#include "config/PlatformConfig.h"
#include "host/ClientRefGenerator.h"
#include "host/HostList.h"
#include "log/OutsideText.h"
#include "log/ServerLog.h"
#include "platform/NoticeQueue.h"
#include "platform/SiteMetrics.h"

namespace vendrix {
namespace {
// Logged when the shared list is empty or yields no next host.
constexpr const char* kNoHostLine = "FDMS/Datawire/Connect ERROR-> No (Discovered)Host To Use for Connection.";
}  // namespace

HostLink::HostLink(HostLinkContext context) : context_(std::move(context)) {}

ServerLog& HostLink::Log() const { return context_.log; }

void HostLink::PostSending(int kind) const {
    if (context_.notices != nullptr) context_.notices->PostSending(kind);
}

void HostLink::PostReceived(int kind) const {
    if (context_.notices != nullptr) context_.notices->PostReceived(kind);
}

std::unique_ptr<DatawireChannel> HostLink::NewChannel(const std::string& host) const {
    auto channel = std::make_unique<DatawireChannel>(context_.provider, context_.parameters, &context_.hosts,
                                                     context_.shutdown, context_.channel_ticks, context_.log);
    channel->SetServiceId(kServiceId);
    channel->SetHostName(host);
    // Runs after the service id and host name are set, so the setup hook can override either.
    if (channel_setup_) channel_setup_(*channel);
    return channel;
}

void HostLink::Record(HostExchange& exchange, const DatawireChannel& channel) const {
    // The response is cleared so that a failure never carries an earlier payload beside the new
    // error fields.
    exchange.result.response.clear();
    exchange.result.error_code = channel.LastErrorCode();
    exchange.result.error_text = channel.LastErrorText();
    exchange.result.datawire_error = channel.DatawireError();
}

bool HostLink::ServiceDiscovery(HostExchange& exchange) {
    const ParameterStore params = context_.parameters.Snapshot();
    std::string host = params.Value(kPrimaryUrl);
    auto channel = NewChannel(host);
    PostSending(3);

    if (!channel->Connect()) {
        Record(exchange, *channel);
        // The first failure is kept so that a second failure can report both attempts, each ending
        // in CRLF.
        const std::string first = "1st Attempt (" + host + "): " + channel->LastErrorText() + "\r\n";
        exchange.result.error_text = first;
        Log().Log("[ServiceDiscovery] FDMS/Datawire/Connect (Trying Next Host) ERROR-> [%s]", first.c_str());

        host = params.Value(kSecondaryUrl);
        // The same channel object is reused for the secondary host.
        channel->SetHostName(host);
        if (!channel->Connect()) {
            Record(exchange, *channel);
            // Newest attempt first, for example "2nd Attempt (B): text\r\n1st Attempt (A):
            // text\r\n".
            exchange.result.error_text = "2nd Attempt (" + host + "): " + channel->LastErrorText() + "\r\n" + first;
            Log().Log("[ServiceDiscovery] FDMS/Datawire/Connect ERROR-> [%s]", exchange.result.error_text.c_str());
            return false;
        }
    }

    channel->BuildDiscoveryRequest();
    DatawireChannel::HostTexts discovered{};
    const DatawireResult r = channel->ExchangeDiscovery(discovered);
    if (!r.ok) {
        Record(exchange, *channel);
        channel->Disconnect();
        return false;
    }
    PostReceived(3);

    // Ordered by score; equal scores keep the order in which they were pinged.
    std::multimap<int, std::string> scored;
    for (const std::string& candidate : discovered) {
        if (candidate.empty()) continue;
        // A stopping server does not start new connections; the remaining hosts count as silent.
        if (context_.shutdown.IsSet()) break;
        // A failing ping overwrites the exchange's result fields through Record, even when
        // discovery still returns true.
        const int score = PingHost(exchange, candidate);
        if (score >= 0) scored.emplace(score, candidate);
    }
    // The discovery channel stays connected until every candidate has been pinged.
    channel->Disconnect();
    // The host list is left unchanged when no candidate answered.
    if (scored.empty()) return false;

    std::array<std::string, 4> best;
    std::size_t i = 0;
    // Takes up to four of the lowest scores. For example, scores 120, 45 and 300 give the order
    // 45, 120, 300, and the empty fourth slot is dropped by SetHosts.
    for (auto it = scored.begin(); it != scored.end() && i < best.size(); ++it) best[i++] = it->second;
    context_.hosts.SetHosts(best[0], best[1], best[2], best[3]);
    return true;
}

int HostLink::PingHost(HostExchange& exchange, const std::string& host) {
    auto channel = NewChannel(host);
    if (!channel->Connect()) {
        Record(exchange, *channel);
        // A ping's connect failure is reported as a transport failure, whatever the channel's
        // Datawire flag said.
        exchange.result.datawire_error = false;
        Log().Log("[PingServer] FDMS/Datawire/Connect ERROR-> [%s]", exchange.result.error_text.c_str());
        return -1;
    }
    channel->BuildPingRequest(exchange.client_ref);
    const TickSource& ticks = context_.ping_ticks;
    const Tick start = ticks.Now();
    std::int32_t transaction_ms = 0;
    const DatawireResult r = channel->ExchangePing(transaction_ms);
    int score = -1;
    if (r.ok) {
        // Local elapsed time plus the time the host reports, summed as long long and clamped to
        // INT_MAX. For example, an 80 ms round trip plus 35 reported gives a score of 115.
        const long long total = static_cast<long long>(TickElapsed(start, ticks.Now())) + transaction_ms;
        score = static_cast<int>(std::min<long long>(total, INT_MAX));
    } else {
        Record(exchange, *channel);
    }
    channel->Disconnect();
    return score;
}

bool HostLink::ConnectWithFailover(DatawireChannel& channel, HostExchange& exchange) {
    // Any existing connection is dropped first so that the connect starts anew.
    channel.Disconnect();
    if (channel.Connect()) return true;
    if (context_.metrics != nullptr) context_.metrics->HostResult(channel.HostName(), false);
    Record(exchange, channel);
    Log().Log("FDMS/Datawire/Connect (Trying Next Host) ERROR-> [%s]", exchange.result.error_text.c_str());

    std::string next;
    // NextHost moves the shared position, so later CurrentHost calls on any thread return this
    // host.
    if (!context_.hosts.NextHost(next)) {
        Log().Log("%s", kNoHostLine);
        return false;
    }
    channel.SetHostName(next);
    // Only one failover is tried; a second failure ends the attempt.
    if (channel.Connect()) return true;
    if (context_.metrics != nullptr) context_.metrics->HostResult(channel.HostName(), false);
    Record(exchange, channel);
    Log().Log("FDMS/Datawire/Connect ERROR-> [%s]", exchange.result.error_text.c_str());
    return false;
}

bool HostLink::SendTransaction(DatawireChannel& channel, HostExchange& exchange, const std::string& payload,
                               bool retry_allowed) {
    channel.BuildTransactionRequest(payload, exchange.client_ref);
    // The measured time covers the exchange and all its retries.
    const Tick start = context_.channel_ticks.Now();
    const DatawireResult r = channel.ExchangeTransactionWithRetry(retry_allowed);
    if (context_.metrics != nullptr) {
        context_.metrics->ExchangeTook(TickElapsed(start, context_.channel_ticks.Now()));
        context_.metrics->HostResult(channel.HostName(), r.ok);
    }
    // On success only the response is set; the error fields keep their previous values.
    if (r.ok)
        exchange.result.response = channel.ReplyPayload();
    else
        Record(exchange, channel);
    // The channel is disconnected on success and on failure alike.
    channel.Disconnect();
    return r.ok;
}

bool HostLink::StartSettle(HostExchange& exchange, DatawireChannel& channel, const std::string& header) {
    std::string host;
    // Starts at the shared list's current host; ConnectWithFailover may then move on to the next
    // one.
    if (!context_.hosts.CurrentHost(host)) {
        Log().Log("%s", kNoHostLine);
        return false;
    }
    channel.SetHostName(host);
    channel.SetServiceId(kServiceId);
    // A trailer's answer cut off by a stop would leave the settlement unconfirmed.
    channel.SetAnswerOutlivesStop(true);
    if (!ConnectWithFailover(channel, exchange)) return false;

    Log().Log("START SETTLE (header) to FDMS -> [%s]", header.c_str());
    channel.BuildInitiateSessionRequest(header, exchange.client_ref);
    const DatawireResult r = channel.ExchangeSessionWithRetry(true, true);
    if (!r.ok) {
        Record(exchange, channel);
        Log().Log("FDMS/Datawire/SendReceive ERROR-> [%s]", HostTextForLog(exchange.result.error_text).c_str());
    }
    // Read after Record, so even a failed header leaves the channel's reply payload in response.
    exchange.result.response = channel.ReplyPayload();
    Log().Log("FDMS RESPONSE (header) -> [%s]", HostTextForLog(exchange.result.response).c_str());
    return r.ok;
}

bool HostLink::ReconnectIfClosing(DatawireChannel& channel, HostExchange& exchange) {
    // The channel is reconnected only when it reports that the connection closes; otherwise the
    // session continues on the open connection.
    if (!channel.ConnectionClose()) return true;
    Log().Log("Disconnecting and Reconnecting to satisfy HTTP Keep-Alive");
    return ConnectWithFailover(channel, exchange);
}

void HostLink::SendEmptyTerminate(HostExchange& exchange, DatawireChannel& channel, const char* log_line) {
    // The terminate only closes the session; its own outcome must not hide the step's result.
    const HostResult kept = exchange.result;
    Log().Log("%s", log_line);
    channel.BuildTerminateSessionRequest(exchange.client_ref);
    (void)channel.ExchangeTerminateWithRetry(true);
    // The whole HostResult is restored, so the terminate's errors are discarded along with its
    // response.
    exchange.result = kept;
}

bool HostLink::SendBatchDetail(HostExchange& exchange, DatawireChannel& channel, const std::string& detail) {
    if (!ReconnectIfClosing(channel, exchange)) return false;

    // The detail itself never reaches the log.
    Log().Log("BATCH DETAIL to FDMS -> [%s]", "{Truncated}");
    PostSending(1);
    channel.BuildSessionTransactionRequest(detail, exchange.client_ref);
    const DatawireResult r = channel.ExchangeSessionWithRetry(false, true);
    if (!r.ok) {
        Record(exchange, channel);
        Log().Log("FDMS/Datawire/SendReceive ERROR (causing EmptyTerminateSession To Be Sent)-> [%s]",
                  HostTextForLog(exchange.result.error_text).c_str());
        // A failed detail ends the session at once; the error recorded above survives the
        // terminate.
        SendEmptyTerminate(exchange, channel,
                           "Sending Empty Terminate Session (SendBatchDetail)(response not to be evaluated) to FDMS.");
    }
    exchange.result.response = channel.ReplyPayload();
    Log().Log("FDMS RESPONSE (detail) -> [%s]", HostTextForLog(exchange.result.response).c_str());
    return r.ok;
}

bool HostLink::CompleteSettle(HostExchange& exchange, DatawireChannel& channel, const std::string& trailer,
                              const std::function<void(const std::string& answer)>& answered) {
    if (!ReconnectIfClosing(channel, exchange)) return false;

    PostSending(2);
    Log().Log("COMPLETE SETTLE (trailer) to FDMS -> [%s]", trailer.c_str());
    channel.BuildSessionTransactionRequest(trailer, exchange.client_ref);
    const DatawireResult r = channel.ExchangeSessionWithRetry(false, true);
    if (r.ok) {
        exchange.result.response = channel.ReplyPayload();
        Log().Log("FDMS RESPONSE (trailer) -> [%s]", HostTextForLog(exchange.result.response).c_str());
        if (answered) answered(exchange.result.response);
    } else {
        Record(exchange, channel);
        Log().Log("FDMS/Datawire/SendReceive ERROR-> [%s]", HostTextForLog(exchange.result.error_text).c_str());
    }
    // The terminate is sent after both a good and a failed trailer, so the session is always
    // closed here.
    SendEmptyTerminate(exchange, channel,
                       "Sending Empty Terminate Session (EndBatchSettle)(response not to be evaluated) to FDMS.");
    return r.ok;
}

bool HostLink::SeedFixedHosts(const PlatformConfig& config) {
    // Only two fixed hosts are given; the two empty texts are dropped by SetHosts.
    return context_.hosts.SetHosts(config.fixed_host_1, config.fixed_host_2, std::string(), std::string());
}

bool HostLink::Rediscover(ClientRefGenerator& client_refs) {
    HostExchange exchange;
    // Each rediscovery uses a fresh exchange and ClientRef, so its errors never touch another
    // operation's record.
    exchange.client_ref = client_refs.Next();
    Log().Log("SENDING (Service Discovery) to FDMS ");
    const bool ok = ServiceDiscovery(exchange);
    if (ok)
        Log().Log("SENDING (Service Discovery) to FDMS was Successful (discovered at LEAST one host)");
    else
        Log().Log("SENDING (Service Discovery) to FDMS failed. ");
    return ok;
}

}  // namespace vendrix
