#pragma once
#include <memory>
#include <string>

#include "platform/FileDescriptor.h"
#include "platform/SerialPort.h"

namespace vendrix {

// A serial port on a tty device: termios settings, poll for data, the modem lines through
// TIOCMGET/TIOCMBIS/TIOCMBIC. Opened exclusively (TIOCEXCL) and non-blocking; CLOCAL is set so
// that I/O goes on whatever the lines say: the dial code watches the carrier itself. HUPCL is
// set: closing the port drops DTR, and the modem ends any call.
// Threads: as SerialPort.
class TtyPort final : public SerialPort {
public:
    explicit TtyPort(std::string path) : path_(std::move(path)) {}
    ~TtyPort() override { Close(); }

    bool Open(const SerialSettings& settings) override;
    void Close() override;
    bool IsOpen() const override { return Fd() >= 0; }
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

private:
    int Lines();  // TIOCMGET bits, 0 when they cannot be read (a pseudo-terminal has none)
    ComStatus Status();
    bool Fail(const std::string& what);

    int Fd() const { return fd_ ? fd_->Get() : -1; }

    std::string path_;
    std::unique_ptr<FileDescriptor> fd_;
    ComStatus com_status_;
    std::string error_;
};

}  // namespace vendrix
