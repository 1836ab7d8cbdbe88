/*
 * Implements the network serial port over a Telnet stream that may run inside TLS. Open connects,
 * offers the binary, suppress-go-ahead and Com Port Control options, waits for the server to
 * accept Com Port Control, then sends the line settings and waits briefly for a first modem state.
 * No reader thread runs. Each public call first runs Pump, which reads whatever has arrived, feeds
 * it to the decoder, appends data to received_, records modem states and refuses options the port
 * does not use. Writes escape 0xFF and then wait for the kernel send queue to drain.
 */
#include "platform/Rfc2217Port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/TextWiper.h"
#include "platform/Tick.h"

namespace vendrix {

using namespace rfc2217;

namespace {

// Whether every address `host` resolves to is a loopback one ("localhost", 127.x, ::1).
bool IsLoopbackHost(const std::string& host) {
    // AI_NUMERICHOST means no name lookup happens, so a name other than "localhost" fails here and
    // counts as not loopback.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* list = nullptr;
    if (host == "localhost") return true;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return false;
    bool loopback = true;
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            loopback = loopback && (ntohl(in->sin_addr.s_addr) >> 24) == 127;
        } else if (ai->ai_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            loopback = loopback && IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
        } else {
            // Any other address family makes the whole answer false, because every address must be
            // loopback.
            loopback = false;
        }
    }
    ::freeaddrinfo(list);
    return loopback;
}

}  // namespace

bool Rfc2217Port::SplitAddress(const std::string& text, std::string& host, std::uint16_t& port) {
    // The last colon is taken, so "[::1]:4000" splits into "[::1]" and "4000", and a bare "::1:80"
    // gives host "::1" and port 80.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
    host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string digits = text.substr(colon + 1);
    // At most five digits keeps stoul within range and lets it throw nothing; "65536" still passes
    // here and is refused below, as is "0".
    if (host.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return false;
    const unsigned long v = std::stoul(digits);
    if (v == 0 || v > 65535) return false;
    port = static_cast<std::uint16_t>(v);
    return true;
}

ssize_t Rfc2217Port::ReceiveSome(char* buffer, std::size_t size) {
    if (tls_.Active()) return tls_.Receive(buffer, size);
    return ::recv(socket_.Fd(), buffer, size, MSG_DONTWAIT);
}

ssize_t Rfc2217Port::SendSome(const char* data, std::size_t size) {
    if (tls_.Active()) return tls_.Send(data, size);
    return ::send(socket_.Fd(), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::string Rfc2217Port::SecurityWarning() const {
    std::string host;
    std::uint16_t port = 0;
    // No warning is given for TLS, for an address that does not split, or for a loopback host.
    if (tls_wanted_ || !SplitAddress(address_, host, port) || IsLoopbackHost(host)) return std::string();
    return "rfc2217://" + address_ +
           " is clear, unauthenticated TCP: card data crosses the network readable and anyone "
           "answering there can play the host; use rfc2217s://";
}

// Returns false so callers can write "return Fail(...)"; Close leaves the port in its
// just-constructed state while error_ keeps the reason.
bool Rfc2217Port::Fail(const std::string& why) {
    error_ = "network serial port " + address_ + ": " + why;
    Close();
    return false;
}

bool Rfc2217Port::Connect(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0 || list == nullptr) {
        error_ = "cannot resolve the host";
        return false;
    }
    bool connected = false;
    // Each resolved address is tried in turn until one connects; the loop stops at the first
    // success.
    for (addrinfo* ai = list; ai != nullptr && !connected; ai = ai->ai_next) {
        Socket s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
        if (!s.Valid()) continue;
        // A non-blocking connect normally returns EINPROGRESS; any other failure moves on to the
        // next address.
        if (::connect(s.Fd(), ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) continue;
        const Tick start = TickNow();
        // The wait is cut into kSliceMs polls so that a stop event ends it within a few
        // milliseconds; the limit is kConnectMs for each address.
        while (!StopRequested() && !TickExpired(start, TickNow(), kConnectMs)) {
            pollfd p{s.Fd(), POLLOUT, 0};
            // Writability only means the attempt has finished. SO_ERROR tells whether it
            // succeeded, and either way this address is done.
            if (::poll(&p, 1, kSliceMs) > 0) {
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(s.Fd(), SOL_SOCKET, SO_ERROR, &err, &len);
                if (err == 0) {
                    SetNoDelay(s.Fd());
                    socket_ = std::move(s);
                    connected = true;
                }
                break;
            }
        }
    }
    ::freeaddrinfo(list);
    if (!connected) error_ = "cannot connect";
    return connected;
}

bool Rfc2217Port::Open(const SerialSettings& settings) {
    // Close first clears any earlier connection and decoder state, so an Open can follow a lost
    // connection.
    Close();
    error_.clear();
    std::string host;
    std::uint16_t port = 0;
    if (!SplitAddress(address_, host, port)) return Fail("not HOST:PORT");
    // Connect has already set error_ to a short reason, and Fail prefixes it with the address.
    if (!Connect(host, port)) return Fail(error_);
    if (tls_wanted_) {
        std::string why;
        if (!tls_.Start(socket_.Fd(), host, ca_file_, kConnectMs, [this] { return StopRequested(); }, why))
            return Fail(why);
    }

    // This port offers and asks for binary and suppress-go-ahead both ways, and offers Com Port
    // Control. Pump marks the server's DO for option 44 as agreement.
    std::string hello = Negotiation(WILL, kOptionBinary) + Negotiation(DO, kOptionBinary) +
                        Negotiation(WILL, kOptionSga) + Negotiation(DO, kOptionSga) + Negotiation(WILL, kOptionComPort);
    if (!SendRaw(hello, kConnectMs)) return Fail("connection lost");
    if (!WaitUntil(&Rfc2217Port::ComPortAgreed, kConnectMs)) return Fail("no Com Port Control option");

    // Any parity letter other than 'N' or 'O' is sent as even; ParseSerialSettings allows only
    // 'E', 'N' and 'O'.
    const std::uint8_t parity = settings.parity == 'N' ? kParityNone : settings.parity == 'O' ? kParityOdd : kParityEven;
    // The line state mask of 0 asks the server for no line-state reports, and the modem state mask
    // of 0xFF asks for reports on every modem bit.
    std::string setup = SetBaudRate(settings.baud) +
                        ComPortCommand(kSetDataSize, static_cast<std::uint8_t>(settings.data_bits)) +
                        ComPortCommand(kSetParity, parity) +
                        ComPortCommand(kSetStopSize, static_cast<std::uint8_t>(settings.stop_bits)) +
                        ComPortCommand(kSetControl, kControlHardwareFlow) + ComPortCommand(kSetControl, kControlDtrOn) +
                        ComPortCommand(kSetControl, kControlRtsOn) + ComPortCommand(kSetLineStateMask, std::uint8_t{0}) +
                        ComPortCommand(kSetModemStateMask, std::uint8_t{0xFF});
    if (!SendRaw(setup, kConnectMs)) return Fail("connection lost");
    // A server that never reports its lines leaves them off; the dial start then says so.
    WaitUntil(&Rfc2217Port::ModemStateKnown, kModemStateMs);
    // Pump may have seen the server close during the waits above, and WaitUntil's result alone
    // does not show that.
    if (ended_) return Fail("connection closed by the server");
    return true;
}

void Rfc2217Port::Close() {
    // As a tty's hang-up on close: the modem behind the server lets go of any call.
    if (socket_.Valid() && !ended_) SendRaw(ComPortCommand(kSetControl, kControlDtrOff), kCloseMs);
    if (tls_.Active() && !ended_) tls_.Close();
    tls_ = TlsClientStream();
    socket_.Close();
    decoder_.Reset();
    received_.clear();
    com_port_agreed_ = false;
    modem_state_known_ = false;
    ended_ = false;
    modem_state_ = 0;
}

bool Rfc2217Port::Pump() {
    // After the connection ends nothing more is read, so received_ keeps whatever data is left for
    // Read.
    if (!socket_.Valid() || ended_) return false;
    char buffer[2048];
    // Taken in only while the unread data is below the bound: a peer that sends faster than the
    // dial code reads is held back by TCP, and memory stays bounded.
    while (received_.size() < kMaxBuffered) {
        const ssize_t n = ReceiveSome(buffer, sizeof buffer);
        // EINTR retries the read. EAGAIN means everything that has arrived so far has been taken
        // in.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        // A zero return means the peer closed the connection. A negative return with any other
        // errno ends the connection too, and errno supplies the text.
        if (n <= 0) {
            ended_ = true;
            modem_state_ = 0;  // no server, no lines
            error_ = "network serial port " + address_ + ": " +
                     (n == 0 ? std::string("connection closed by the server") : std::strerror(errno));
            return false;
        }
        std::vector<TelnetEvent> events;
        // The decoder may keep part of a sequence cut at the buffer's end and finish it on the
        // next read.
        decoder_.Feed(buffer, static_cast<std::size_t>(n), received_, events);
        std::string answer;
        for (const TelnetEvent& e : events) {
            if (e.kind == TelnetEvent::Kind::Subnegotiation) {
                // The server's NOTIFY-MODEMSTATE arrives as command 107 (7 plus kServerOffset)
                // followed by the state byte. Any other subnegotiation is ignored.
                if (e.option == kOptionComPort && e.body.size() >= 2 &&
                    static_cast<std::uint8_t>(e.body[0]) == kNotifyModemState + kServerOffset) {
                    modem_state_ = static_cast<std::uint8_t>(e.body[1]);
                    modem_state_known_ = true;
                }
                continue;
            }
            // Options this port offered get no reply. Any other option the server asks for or
            // offers is refused with WONT or DONT, as Telnet requires.
            const bool ours = e.option == kOptionBinary || e.option == kOptionSga || e.option == kOptionComPort;
            if (e.option == kOptionComPort && e.verb == DO) com_port_agreed_ = true;
            if (!ours && e.verb == DO) answer += Negotiation(WONT, e.option);
            if (!ours && e.verb == WILL) answer += Negotiation(DONT, e.option);
        }
        // The refusals are sent with a 1000 ms limit and the result is not checked. A dead
        // connection shows up on the next read.
        if (!answer.empty()) SendRaw(answer, 1000);
    }
    // The loop stops once received_ reaches kMaxBuffered, leaving further bytes in the socket.
    // True still means the connection is alive.
    return true;
}

bool Rfc2217Port::WaitUntil(bool (Rfc2217Port::*done)() const, std::uint32_t timeout_ms) {
    const Tick start = TickNow();
    for (;;) {
        // Pump runs before the check, so a condition already met by bytes waiting in the socket
        // returns without any poll.
        const bool alive = Pump();
        if ((this->*done)()) return true;
        if (!alive || StopRequested() || TickExpired(start, TickNow(), timeout_ms)) return false;
        // Between checks the wait sleeps at most kSliceMs, or less if data arrives, then pumps
        // again.
        pollfd p{socket_.Fd(), POLLIN, 0};
        ::poll(&p, 1, kSliceMs);
    }
}

bool Rfc2217Port::SendRaw(const std::string& bytes, std::uint32_t timeout_ms) {
    if (!socket_.Valid()) return false;
    const Tick start = TickNow();
    std::size_t sent = 0;
    // Partial sends carry on from the offset. A full send buffer waits for POLLOUT in kSliceMs
    // slices until timeout_ms or a stop event.
    while (sent < bytes.size()) {
        const ssize_t n = SendSome(bytes.data() + sent, bytes.size() - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        if (StopRequested() || TickExpired(start, TickNow(), timeout_ms)) return false;
        pollfd p{socket_.Fd(), POLLOUT, 0};
        ::poll(&p, 1, kSliceMs);
    }
    return true;
}

int Rfc2217Port::Write(const char* data, std::size_t length, std::uint32_t timeout_ms) {
    last_write_handed_ = false;
    if (!socket_.Valid() || ended_) return kError;
    // The clamp applies to raw bytes before escaping, so up to 4095 0xFF bytes become as many as
    // 8190 bytes on the wire.
    if (length > kMaxWrite) length = kMaxWrite;
    std::string bytes = EscapeData(std::string_view(data, length));
    const TextWiper wipe(bytes);  // a dial frame: card data
    const Tick start = TickNow();
    std::size_t sent = 0;
    for (;;) {
        if (sent < bytes.size()) {
            const ssize_t n = SendSome(bytes.data() + sent, bytes.size() - sent);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                // Set as soon as any byte reaches the socket, because those bytes may be delivered
                // even when the write later fails.
                last_write_handed_ = true;
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                error_ = std::string("send failed: ") + std::strerror(errno);
                // A failure after some bytes went out is reported as kTimeout, not kError.
                return sent == 0 ? kError : kTimeout;
            }
        }
        if (sent == bytes.size()) {
            int out_queue = 0;
            // Once every byte is handed over, the write waits for SIOCOUTQ, the bytes still in the
            // socket's send queue, to reach zero. If the ioctl fails, the write counts as done.
            if (::ioctl(socket_.Fd(), SIOCOUTQ, &out_queue) != 0 || out_queue == 0) return kDone;
        }
        if (StopRequested()) return kStopped;
        if (TickExpired(start, TickNow(), timeout_ms)) {
            // On timeout the status records unread input, which pumps once more, the unsent queue
            // and the CTS/DSR holds. The holds read from modem_state_, which is 0 before any
            // report and after the end.
            com_status_ = ComStatus{};
            com_status_.in_queue = BytesWaiting();
            ::ioctl(socket_.Fd(), SIOCOUTQ, &com_status_.out_queue);
            com_status_.cts_hold = (modem_state_ & kModemCts) == 0;
            com_status_.dsr_hold = (modem_state_ & kModemDsr) == 0;
            return kTimeout;
        }
        // Each pass polls for writability for 1 ms, so the send queue is sampled about every
        // millisecond.
        pollfd p{socket_.Fd(), POLLOUT, 0};
        ::poll(&p, 1, 1);
    }
}

bool Rfc2217Port::Lost() {
    Pump();
    // Pumping first lets a close that has just arrived be reported now.
    return !socket_.Valid() || ended_;
}

int Rfc2217Port::BytesWaiting() {
    Pump();
    return static_cast<int>(received_.size());
}

std::string Rfc2217Port::Read(std::size_t maximum) {
    Pump();
    // For example, with maximum 4096 and 5000 bytes waiting the result is 1023 bytes. With 500
    // bytes waiting it is all 500.
    const std::size_t n = std::min({maximum, kMaxRead, received_.size()});
    std::string out = received_.substr(0, n);
    received_.erase(0, n);
    return out;
}

int Rfc2217Port::WaitReceived(std::uint32_t timeout_ms) {
    if (!socket_.Valid()) return kError;
    const Tick start = TickNow();
    for (;;) {
        const bool alive = Pump();
        // Data already received is reported as kDone before any stop or dead connection is
        // checked, so bytes that arrived before the end can still be read.
        if (!received_.empty()) return kDone;
        if (StopRequested()) return kStopped;
        if (!alive) return kError;
        const std::uint32_t elapsed = TickElapsed(start, TickNow());
        if (elapsed >= timeout_ms) return kTimeout;
        pollfd p{socket_.Fd(), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min<std::uint32_t>(kSliceMs, timeout_ms - elapsed)));
    }
}

void Rfc2217Port::Purge() {
    // Pumping first also drops bytes that had already arrived in the socket, not just those in
    // received_. The server is then asked to purge its receive side.
    Pump();
    received_.clear();
    if (socket_.Valid() && !ended_) SendRaw(ComPortCommand(kPurgeData, kPurgeReceive), 1000);
}

std::uint8_t Rfc2217Port::ModemState() {
    Pump();
    // Reads as 0, so every line off, until the first NOTIFY-MODEMSTATE and again after the
    // connection ends.
    return modem_state_;
}

bool Rfc2217Port::DsrOn() { return (ModemState() & kModemDsr) != 0; }
bool Rfc2217Port::CtsOn() { return (ModemState() & kModemCts) != 0; }
bool Rfc2217Port::CarrierOn() { return (ModemState() & kModemCarrier) != 0; }

bool Rfc2217Port::SetDtr(bool on) {
    if (!socket_.Valid() || ended_) return false;
    return SendRaw(ComPortCommand(kSetControl, on ? kControlDtrOn : kControlDtrOff), 1000);
}

}  // namespace vendrix
