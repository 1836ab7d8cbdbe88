#pragma once
#include <cstdint>
#include <string>

#include "platform/Rfc2217Codec.h"
#include "platform/SerialPort.h"
#include "platform/Socket.h"
#include "platform/TlsClientStream.h"

namespace vendrix {

// A network serial port: a Telnet connection to "HOST:PORT" speaking the Com Port Control
// option (RFC 2217), as served by a terminal server or ser2net. Settings and the DTR, RTS and
// flow-control lines go out as option commands; DSR, CTS and carrier come from the server's
// NOTIFY-MODEMSTATE; 0xFF in data is doubled both ways. Without a reader thread: every call
// first takes in what the server has sent.
//
// The lines read as off until the server has sent its first modem state, and again once the
// connection has ended. Close drops DTR first (as a tty with HUPCL). Threads: as SerialPort.
//
// With `tls` the whole Telnet stream runs inside TLS, the server verified against the system
// trust store, `ca_file` and HOST (see TlsClientStream); without it, data and line commands
// cross the network in clear.
class Rfc2217Port final : public SerialPort {
public:
    static constexpr std::uint32_t kConnectMs = 3000;   // TCP connect and option agreement
    static constexpr std::uint32_t kModemStateMs = 2000; // first modem state after the settings
    // Unread data kept at most (plus one socket read): beyond it the port stops reading, and
    // the line states behind that data wait with it, as on a flow-controlled line.
    static constexpr std::size_t kMaxBuffered = 16 * 1024;
    static constexpr std::uint32_t kCloseMs = 200;       // the DTR drop sent on Close

    explicit Rfc2217Port(std::string host_port, bool tls = false, std::string ca_file = std::string())
        : address_(std::move(host_port)), tls_wanted_(tls), ca_file_(std::move(ca_file)) {}
    ~Rfc2217Port() override { Close(); }

    bool Open(const SerialSettings& settings) override;
    void Close() override;
    bool IsOpen() const override { return socket_.Valid(); }
    bool Lost() override;
    using SerialPort::Write;
    int Write(const char* data, std::size_t length, std::uint32_t timeout_ms) override;
    int BytesWaiting() override;
    std::string Read(std::size_t maximum) override;
    int WaitReceived(std::uint32_t timeout_ms) override;
    void Purge() override;
    bool DsrOn() override;
    bool CtsOn() override;
    bool CarrierOn() override;
    bool SetDtr(bool on) override;
    ComStatus LastComStatus() const override { return com_status_; }
    std::string LastErrorText() const override { return error_; }
    std::string SecurityWarning() const override;

    // Splits "HOST:PORT" ("[v6]:PORT" too). False when either part is missing or bad.
    static bool SplitAddress(const std::string& text, std::string& host, std::uint16_t& port);

private:
    bool Connect(const std::string& host, std::uint16_t port);
    // Takes in what has arrived (data, option answers, modem states). False once the
    // connection has ended.
    bool Pump();
    bool SendRaw(const std::string& bytes, std::uint32_t timeout_ms);
    bool WaitUntil(bool (Rfc2217Port::*done)() const, std::uint32_t timeout_ms);
    bool ComPortAgreed() const { return com_port_agreed_; }
    bool ModemStateKnown() const { return modem_state_known_; }
    std::uint8_t ModemState();
    bool Fail(const std::string& why);
    // One non-blocking recv or send, through TLS when on: as the system calls.
    ssize_t ReceiveSome(char* buffer, std::size_t size);
    ssize_t SendSome(const char* data, std::size_t size);

    std::string address_;
    bool tls_wanted_;
    std::string ca_file_;
    Socket socket_;
    TlsClientStream tls_;
    rfc2217::TelnetDecoder decoder_;
    std::string received_;
    bool com_port_agreed_ = false;
    bool modem_state_known_ = false;
    bool ended_ = false;
    std::uint8_t modem_state_ = 0;
    ComStatus com_status_;
    std::string error_;
};

}  // namespace vendrix
