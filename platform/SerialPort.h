#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Event.h"

namespace vendrix {

// Line settings of a serial port, checked by ParseSerialSettings.
struct SerialSettings {
    std::uint32_t baud = 19200;
    char parity = 'E';     // 'E' even, 'N' none, 'O' odd
    int data_bits = 7;     // 7 or 8
    int stop_bits = 1;     // 1 or 2
};

// Reads the letters of a port setting: baud 300, 1200, 2400, 9600, 19200 or 115200; parity
// "E"/"e", "N"/"n", "O"/"o"; data bits "7" or "8"; stop bits "1" or "2". False on anything else.
bool ParseSerialSettings(std::uint32_t baud, char parity, char data_bits, char stop_bits, SerialSettings& out);

// The port's queue counts and hold flags, for the log line of a write that timed out.
struct ComStatus {
    int in_queue = 0;
    int out_queue = 0;
    bool cts_hold = false;  // output held: CTS is off
    bool dsr_hold = false;  // DSR is off
};

// One serial port with modem lines: a tty device or a network serial port. The dial server
// does not know which it has.
//
// Threads: one owner thread calls every member except the stop events, which other threads
// set. Every wait ends within a few milliseconds once any stop event is set.
class SerialPort {
public:
    static constexpr int kDone = 0;
    static constexpr int kError = 1;
    static constexpr int kTimeout = 5;
    static constexpr int kStopped = 6;
    static constexpr std::size_t kMaxWrite = 4095;  // a write sends at most this many bytes
    static constexpr std::size_t kMaxRead = 1023;   // a read returns at most this many bytes

    virtual ~SerialPort() = default;

    // Opens with `settings`, DTR and RTS on and output flow control on CTS. False with
    // LastErrorText() set; the port is then closed.
    virtual bool Open(const SerialSettings& settings) = 0;
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;
    // Whether the port is closed or its connection has gone (the server of a network serial
    // port closed it; LastErrorText() then says how). Open connects again.
    virtual bool Lost() { return !IsOpen(); }

    // Writes at most kMaxWrite bytes of `data` and waits until they have left the output
    // queue: kDone, kError, kTimeout (LastComStatus() then tells why) or kStopped.
    virtual int Write(const char* data, std::size_t length, std::uint32_t timeout_ms) = 0;
    int Write(const std::string& data, std::uint32_t timeout_ms) { return Write(data.data(), data.size(), timeout_ms); }
    // Whether the last Write handed any byte to the device or the socket. Such bytes may reach
    // the peer even when the write then failed: a TCP connection still delivers them, a tty's
    // UART may have sent them before the flush.
    bool LastWriteHanded() const { return last_write_handed_; }

    // Bytes received and not yet read.
    virtual int BytesWaiting() = 0;
    // Returns at once with up to min(maximum, kMaxRead) received bytes (maybe none).
    virtual std::string Read(std::size_t maximum) = 0;
    // Waits up to `timeout_ms` for received bytes: kDone (bytes waiting), kTimeout, kStopped or
    // kError (the port is gone).
    virtual int WaitReceived(std::uint32_t timeout_ms) = 0;
    // Drops every received byte.
    virtual void Purge() = 0;

    virtual bool DsrOn() = 0;
    virtual bool CtsOn() = 0;
    virtual bool CarrierOn() = 0;
    virtual bool SetDtr(bool on) = 0;

    virtual ComStatus LastComStatus() const = 0;
    virtual std::string LastErrorText() const = 0;
    // A line for the log when the port's link exposes card data (empty when it does not).
    virtual std::string SecurityWarning() const { return std::string(); }

    // Events that end every wait (not owned; each must outlive the port's waits).
    void SetStopEvents(std::vector<const Event*> events) { stop_events_ = std::move(events); }
    bool StopRequested() const;

protected:
    // Slice of a wait between two looks at the stop events.
    static constexpr int kSliceMs = 2;
    bool last_write_handed_ = false;  // set by Write

private:
    std::vector<const Event*> stop_events_;
};

// The device text for a modem port: `modem_device` from vendrix.conf, or when that is empty
// "/dev/ttyS<N-1>" for COM port N.
std::string ModemDevicePath(const std::string& modem_device, int com_port);

// Whether `device` names a network serial port ("rfc2217://HOST:PORT" or "rfc2217s://HOST:PORT").
bool IsNetworkSerialDevice(const std::string& device);

// A closed port for `device`: a network serial port for "rfc2217://HOST:PORT", the same over
// TLS for "rfc2217s://HOST:PORT" (verified against the system trust store, `ca_file` and HOST),
// else a tty.
std::unique_ptr<SerialPort> MakeSerialPort(const std::string& device, const std::string& ca_file = std::string());

}  // namespace vendrix
