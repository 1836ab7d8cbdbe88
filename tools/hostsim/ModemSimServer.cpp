/*
 * Simulates a dial-up modem with the card host behind it, reached as a network serial port that
 * serves one connection at a time. Start binds the listening socket and runs Loop on a thread.
 * Loop accepts a connection, completes a TLS handshake when a context was loaded, and runs a
 * Session on that same thread until the peer leaves or stop_ is set. A Session feeds every byte
 * through the Telnet decoder, answers option negotiation and COM-port commands, and hands data
 * bytes to the AT command parser or, during a call, to the STX/ETX/LRC frame reader. Rules, line
 * states and records are shared with other threads under mutex_.
 */
#include "tools/hostsim/ModemSimServer.h"
#include "tools/hostsim/TestCa.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/time.h>

#include "platform/ControlChars.h"
#include "platform/FileDescriptor.h"

namespace vendrix::hostsim {

using namespace rfc2217;

namespace {

// tm_mon counts from 0, hence the +1; tm_year counts from 1900, so % 100 keeps the last two digits
// of the year, giving "MMYY" for BuildFdmsAnswer.
std::string TodayMmyy() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d%02d", tm.tm_mon + 1, tm.tm_year % 100);
    return buf;
}

// XOR of the ETX that closes the frame and every body byte; STX is not included, so an empty body
// yields ETX itself.
char Lrc(const std::string& body) {
    unsigned char lrc = static_cast<unsigned char>(ctl::ETX);
    for (char c : body) lrc ^= static_cast<unsigned char>(c);
    return static_cast<char>(lrc);
}

// With good_lrc false the check byte is XORed with a nonzero constant, so it can never match and
// the terminal must reject the frame.
std::string Frame(const std::string& body, bool good_lrc) {
    std::string frame(1, ctl::STX);
    frame += body;
    frame += ctl::ETX;
    frame += good_lrc ? Lrc(body) : static_cast<char>(Lrc(body) ^ 0x5A);
    return frame;
}

}  // namespace

// One connection: the modem's command mode, the call and the host behind it.
class ModemSimServer::Session {
public:
    // dsr and cts are copied by Loop when the connection is accepted, so SetLines only changes
    // what later connections see.
    Session(ModemSimServer& server, int fd, SSL* ssl, bool dsr, bool cts)
        : server_(server), fd_(fd), ssl_(ssl), dsr_(dsr), cts_(cts) {}

    void Run() {
        char buffer[2048];
        while (!server_.stop_.IsSet() && alive_) {
            pollfd p{fd_, POLLIN, 0};
            // SSL_pending counts bytes already decrypted inside OpenSSL, which poll on the socket
            // cannot see; only when none are waiting does it poll, with a 5 ms time-out so stop_
            // and alive_ are checked often.
            if ((ssl_ == nullptr || SSL_pending(ssl_) == 0) && ::poll(&p, 1, 5) <= 0) continue;
            const ssize_t n = ssl_ != nullptr ? SSL_read(ssl_, buffer, sizeof buffer) : ::recv(fd_, buffer, sizeof buffer, 0);
            // Zero or less means the peer closed or the read failed; the session ends.
            if (n <= 0) break;
            // Byte by byte, so that data and option commands act in the order they came (a
            // frame's last bytes before the DTR drop behind them).
            for (ssize_t i = 0; i < n && alive_; ++i) {
                std::string data;
                std::vector<TelnetEvent> events;
                // decoder_ keeps its state between calls, so a Telnet sequence split across single
                // bytes or reads is completed by later bytes.
                decoder_.Feed(buffer + i, 1, data, events);
                for (const TelnetEvent& e : events) OnEvent(e);
                for (char c : data) OnData(c);
            }
        }
    }

private:
    // Loops until every byte is written, retrying partial writes and EINTR; any other failure
    // clears alive_, which stops Run and turns later sends into no-ops. MSG_NOSIGNAL keeps a
    // closed peer from raising SIGPIPE.
    void Send(const std::string& raw) {
        if (!alive_) return;
        std::size_t sent = 0;
        while (sent < raw.size()) {
            const ssize_t n = ssl_ != nullptr ? SSL_write(ssl_, raw.data() + sent, static_cast<int>(raw.size() - sent))
                                              : ::send(fd_, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                alive_ = false;  // the port went away
                return;
            }
            sent += static_cast<std::size_t>(n);
        }
    }
    // Only data goes through EscapeData; Negotiation and ComPortCommand output is sent as built.
    void SendData(const std::string& data) { Send(EscapeData(data)); }

    // Server-side COM-port command codes are the client codes plus kServerOffset; the state byte
    // carries carrier, DSR and CTS as they are now.
    void Notify() {
        std::uint8_t state = 0;
        if (carrier_) state |= kModemCarrier;
        if (dsr_) state |= kModemDsr;
        if (cts_) state |= kModemCts;
        Send(ComPortCommand(kNotifyModemState + kServerOffset, state));
    }

    // WILL from the port is accepted with DO for binary, SGA and COM-port, and the line state is
    // sent as soon as COM-port is accepted. DO gets WILL only for binary and SGA, since the server
    // does not offer COM-port itself. WONT and DONT get no answer.
    void OnEvent(const TelnetEvent& e) {
        if (e.kind == TelnetEvent::Kind::Negotiation) {
            const bool known = e.option == kOptionBinary || e.option == kOptionSga || e.option == kOptionComPort;
            if (e.verb == WILL) {
                Send(Negotiation(known ? DO : DONT, e.option));
                if (e.option == kOptionComPort) Notify();
            } else if (e.verb == DO) {
                Send(Negotiation(known && e.option != kOptionComPort ? WILL : WONT, e.option));
            }
            return;
        }
        // Each COM-port command is echoed back with its code raised by kServerOffset and the same
        // value bytes; a mask change also triggers a fresh notify.
        if (e.option != kOptionComPort || e.body.empty()) return;
        const std::uint8_t command = static_cast<std::uint8_t>(e.body[0]);
        Send(ComPortCommand(static_cast<std::uint8_t>(command + kServerOffset), std::string_view(e.body).substr(1)));
        if (command == kSetModemStateMask) Notify();
        if (command == kSetControl && e.body.size() >= 2) {
            const std::uint8_t value = static_cast<std::uint8_t>(e.body[1]);
            // OK is sent on any DTR drop, but dtr_hang_ups_ only counts drops that ended a call.
            if (value == kControlDtrOff) {
                // The modem lets go of any call when DTR drops (&D2) and says so.
                if (carrier_) {
                    EndCall();
                    ++server_.dtr_hang_ups_;
                }
                SendData("\r\nOK\r\n");
            }
        }
    }

    // Also discards any half-read frame, so a new call starts outside a frame.
    void EndCall() {
        carrier_ = false;
        online_ = false;
        frame_state_ = FrameState::Outside;
        Notify();
    }

    // In command mode bytes gather until CR; LF is ignored and bytes past 256 are dropped, while
    // the shortened line still runs on the next CR.
    void OnData(char c) {
        if (online_) return OnLineByte(c);
        if (c == '\r') {
            const std::string line = line_;
            line_.clear();
            Command(line);
        } else if (c != '\n' && line_.size() < 256) {
            line_ += c;
        }
    }

    // Lines without "AT" are ignored, except "+++", which gets OK. ATO resumes only while the
    // carrier is up; otherwise it falls through like any other AT line to the named "init" rule,
    // where line "stream" starts Stream and anything else answers OK.
    void Command(const std::string& line) {
        if (line.rfind("AT", 0) != 0) {
            if (line == "+++") SendData("\r\nOK\r\n");
            return;
        }
        if (line.rfind("ATDT", 0) == 0) return DialCommand(line);
        if (line == "ATH0" || line == "ATH") {
            if (carrier_) EndCall();
            SendData("\r\nOK\r\n");
            return;
        }
        if (line == "ATO" && carrier_) {
            online_ = true;
            SendData("\r\nCONNECT 2400\r\n");
            return;
        }
        Rule rule;
        bool named = false;
        {
            // The rules can be replaced by SetRules on another thread, so the match copies a rule
            // under mutex_ and the lock is not held while sleeping or sending.
            MutexLock lock(server_.mutex_);
            named = server_.options_.rules.MatchNamed("init", rule);
        }
        if (named && rule.line == "stream") return Stream();
        SendData("\r\nOK\r\n");
    }

    // A modem gone mad: bytes without a line end until the port goes away or the server stops.
    void Stream() {
        const std::string chunk(4096, 'A');
        if (ssl_ != nullptr) {  // blocking writes, bounded by the connection's send time-out
            while (alive_ && !server_.stop_.IsSet()) Send(chunk);
            return;
        }
        // In clear the sends are non-blocking and wait on POLLOUT, so a port that stops reading
        // cannot hold the thread past Stop; EAGAIN and EINTR are retried, and partial sends are
        // not completed because every byte is the same.
        while (alive_ && !server_.stop_.IsSet()) {
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, 5) <= 0) continue;
            const ssize_t n = ::send(fd_, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EINTR) alive_ = false;
        }
    }

    // The dial is recorded before any rule applies, so tests see it even when no carrier follows.
    void DialCommand(const std::string& line) {
        RecordedRequest rec;
        rec.request = "dial";
        rec.description = line;
        server_.Record(rec);
        Rule rule;
        bool named = false;
        {
            MutexLock lock(server_.mutex_);
            named = server_.options_.rules.MatchNamed("dial", rule);
        }
        // A "stall" rule moves the delay to after CONNECT; any other named rule delays first and
        // gives no answer if Stop comes during the delay.
        const bool stall = named && rule.line == "stall";
        if (named && !stall && !Sleep(rule.delay_ms)) return;
        // A result word or silence leaves the modem in command mode with no carrier.
        if (named && rule.action == Rule::Action::DialResult) return SendData("\r\n" + rule.text + "\r\n");
        if (named && rule.action == Rule::Action::NoAnswer) return;
        carrier_ = true;
        online_ = true;
        // Clears the '+' count and any frame state left from an earlier call.
        plus_ = 0;
        frame_state_ = FrameState::Outside;
        Notify();  // the carrier before the result line, as a modem raises DCD first
        SendData("\r\nCONNECT 2400\r\n");
        // ENQ invites the terminal to send its first frame.
        SendData(std::string(1, ctl::ENQ));
        if (stall) Sleep(rule.delay_ms);  // nothing is read meanwhile: the terminal's bytes queue up
    }

    // Outside a frame, STX starts one, ACK gets a new ENQ, NAK resends last_answer_, and three '+'
    // in a row return to command mode with the call kept. Any other byte, including STX, ACK and
    // NAK, resets the '+' count.
    void OnLineByte(char c) {
        switch (frame_state_) {
            case FrameState::Outside:
                if (c == ctl::STX) {
                    body_.clear();
                    frame_state_ = FrameState::Inside;
                } else if (c == ctl::ACK) {
                    SendData(std::string(1, ctl::ENQ));  // ready for the next message on this call
                } else if (c == ctl::NAK) {
                    if (!last_answer_.empty()) SendData(last_answer_);
                } else if (c == '+') {
                    if (++plus_ == 3) {
                        online_ = false;  // command mode, the call stays up
                        plus_ = 0;
                        SendData("\r\nOK\r\n");
                    }
                    return;
                }
                plus_ = 0;
                return;
            case FrameState::Inside:
                // Body bytes past 8192 are dropped; the LRC is then checked against what was kept.
                if (c == ctl::ETX)
                    frame_state_ = FrameState::Lrc;
                else if (body_.size() < 8192)
                    body_ += c;
                return;
            case FrameState::Lrc:
                frame_state_ = FrameState::Outside;
                // On a mismatch only NAK is sent and the frame is not recorded.
                if (c != Lrc(body_)) {
                    SendData(std::string(1, ctl::NAK));
                    return;
                }
                return OnMessage(body_);
        }
    }

    // Unknown messages add their length to the record, since no masked description of their fields
    // exists.
    void OnMessage(const std::string& body) {
        const HostMessage message = ParseHostMessage(body);
        RecordedRequest rec;
        rec.request = "modem";
        rec.payload = body;
        rec.description = message.MaskedDescription();
        if (message.kind == HostMessage::Kind::Unknown) rec.description += " length=" + std::to_string(body.size());
        server_.Record(rec);
        Rule rule;
        {
            MutexLock lock(server_.mutex_);
            // Match returns a rule even without a matching entry, and its fields are used as
            // returned.
            rule = server_.options_.rules.Match("modem", &message);
        }
        if (rule.line == "nak") return SendData(std::string(1, ctl::NAK));
        // nak_enq_sent_ lasts for the whole session, so only the first such match on a connection
        // gets NAK and ENQ; later frames are answered normally.
        if (rule.line == "nak_enq" && !nak_enq_sent_) {
            nak_enq_sent_ = true;  // once: the frame sent again is answered
            return SendData(std::string{ctl::NAK, ctl::ENQ});
        }
        if (!Sleep(rule.delay_ms)) return;
        // These actions give no frame here; the modem stays silent and the call stays up.
        switch (rule.action) {
            case Rule::Action::NoAnswer:
            case Rule::Action::Http500:
            case Rule::Action::DatawireStatus:
            case Rule::Action::ReturnCode:
            case Rule::Action::DialResult:
                return;  // silence
            default:
                break;
        }
        const std::string answer = BuildFdmsAnswer(rule, message, TodayMmyy());
        const std::string good = Frame(answer, true);
        // last_answer_ always holds the good frame, so a NAK after a bad_lrc answer or a dropped
        // call gets the correct one.
        last_answer_ = good;
        // Drop sends the first half of the frame, then loses the carrier and reports NO CARRIER.
        if (rule.action == Rule::Action::Drop) {
            SendData(good.substr(0, good.size() / 2));
            EndCall();
            SendData("\r\nNO CARRIER\r\n");
            return;
        }
        SendData(rule.line == "bad_lrc" ? Frame(answer, false) : good);
    }

    // False when the server stopped meanwhile.
    bool Sleep(std::uint32_t ms) { return ms == 0 || !server_.stop_.Wait(ms); }

    // Outside waits for STX or control bytes, Inside collects the body up to ETX, and Lrc expects
    // the single check byte.
    enum class FrameState { Outside, Inside, Lrc };

    ModemSimServer& server_;
    int fd_;
    SSL* ssl_;  // not owned; null in clear
    bool dsr_;
    bool cts_;
    bool alive_ = true;
    bool carrier_ = false;
    bool online_ = false;
    // Consecutive '+' bytes seen online outside a frame.
    int plus_ = 0;
    std::string line_;
    FrameState frame_state_ = FrameState::Outside;
    std::string body_;
    // Empty before the first answer, so a NAK then is ignored.
    std::string last_answer_;
    bool nak_enq_sent_ = false;
    TelnetDecoder decoder_;
};

ModemSimServer::ModemSimServer(ModemSimOptions options) : options_(std::move(options)) {}

// Stopping joins the loop thread before the members it uses are destroyed.
ModemSimServer::~ModemSimServer() { Stop(); }

std::string ModemSimServer::Device() const {
    MutexLock lock(mutex_);
    // The scheme follows the same test as Start: TLS only when certificate PEM text is set.
    return (options_.cert_pem.empty() ? "rfc2217://" : "rfc2217s://") + options_.bind_address + ":" + std::to_string(port_);
}

// mutex_ is held throughout because options_ is guarded and LoadCredentials requires the lock.
bool ModemSimServer::Start(std::string& error) {
    MutexLock lock(mutex_);
    if (!options_.record_file.empty()) {
        // Opened in append mode, so records from earlier runs are kept.
        record_file_.reset(std::fopen(options_.record_file.c_str(), "a"));
        if (!record_file_) {
            error = "cannot open record file " + options_.record_file;
            return false;
        }
    }
    if (!options_.cert_pem.empty() && !LoadCredentials(error)) return false;
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set before listen so that each connection starts with it (and its small window).
    if (options_.receive_buffer > 0)
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &options_.receive_buffer, sizeof options_.receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options_.port);
    // Only dotted IPv4 text is accepted; host names are rejected.
    if (::inet_pton(AF_INET, options_.bind_address.c_str(), &addr.sin_addr) != 1) {
        error = "bad bind address " + options_.bind_address;
        return false;
    }
    // Backlog 4: while a session runs, further connections wait there until it ends.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 4) != 0) {
        error = "modem port: " + std::string(std::strerror(errno));
        ::close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    // With port 0 the kernel picks a free port; getsockname reads it back for Port and Device.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // stop_ is manual-reset, so a Set from an earlier Stop must be cleared before the loop starts
    // again.
    stop_.Reset();
    thread_ = std::thread(&ModemSimServer::Loop, this);
    return true;
}

bool ModemSimServer::LoadCredentials(std::string& error) {
    // A fresh context each Start; on failure ctx_ is cleared so Loop never serves with half-loaded
    // credentials.
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    const bool ok = UsePemIdentity(ctx_.get(), options_.cert_pem, options_.key_pem) &&
                    SSL_CTX_check_private_key(ctx_.get()) == 1;
    if (!ok) {
        ctx_.reset();
        error = "modem port: the certificate or key could not be loaded";
        return false;
    }
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
    // AUTO_RETRY lets SSL_read and SSL_write continue past non-application records instead of
    // returning with nothing read.
    SSL_CTX_set_mode(ctx_.get(), SSL_MODE_AUTO_RETRY);
    return true;
}

void ModemSimServer::Stop() {
    // Set first, so Loop, Run, Stream and Sleep notice within a 5 ms poll or wait; the join comes
    // before closing the socket Loop polls.
    stop_.Set();
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
}

void ModemSimServer::Loop() {
    while (!stop_.IsSet()) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 5 ms time-out keeps stop_ checked while no one connects.
        if (::poll(&p, 1, 5) <= 0) continue;
        // FileDescriptor closes the socket at the end of each pass, also on the continue paths.
        FileDescriptor fd(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd.Valid()) continue;
        int one = 1;
        ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Counts every accepted connection, including those whose handshake fails.
        ++connections_;
        bool dsr = true, cts = true;
        {
            MutexLock lock(mutex_);
            dsr = options_.dsr;
            cts = options_.cts;
        }
        SslPtr ssl;
        if (ctx_) {
            // A port that stops reading must not hold the simulator past Stop.
            const timeval limit{2, 0};
            ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            ssl.reset(SSL_new(ctx_.get()));
            // A refused handshake (the port did not trust us) ends the connection.
            if (!ssl || SSL_set_fd(ssl.get(), fd.Get()) != 1 || SSL_accept(ssl.get()) != 1) {
                ERR_clear_error();
                continue;
            }
        }
        // The session runs on this thread, so no other connection is accepted until it returns.
        Session session(*this, fd.Get(), ssl.get(), dsr, cts);
        session.Run();
        // ssl is declared after fd, so it is freed before the socket closes.
        if (ssl) SSL_shutdown(ssl.get());
        // Clears this thread's OpenSSL error queue so one session's errors do not show up in the
        // next.
        ERR_clear_error();
    }
}

void ModemSimServer::SetRules(const RuleTable& rules) {
    MutexLock lock(mutex_);
    // Sessions match rules per message, so a new table applies from the next dial or frame.
    options_.rules = rules;
}

void ModemSimServer::SetLines(bool dsr, bool cts) {
    MutexLock lock(mutex_);
    options_.dsr = dsr;
    options_.cts = cts;
}

std::vector<RecordedRequest> ModemSimServer::Requests() const {
    MutexLock lock(mutex_);
    return requests_;
}

void ModemSimServer::ClearRequests() {
    MutexLock lock(mutex_);
    requests_.clear();
}

// Always kept in memory; a line goes to the file only when one was opened, flushed each time so
// readers see it at once.
void ModemSimServer::Record(const RecordedRequest& rec) {
    MutexLock lock(mutex_);
    requests_.push_back(rec);
    if (!record_file_) return;
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    // The description masks card data; the message itself is never written.
    std::fprintf(record_file_.get(), "[%s] request=%s %s\n", stamp, rec.request.c_str(), rec.description.c_str());
    std::fflush(record_file_.get());
}

}  // namespace vendrix::hostsim
