/*
 * Opens a tty device as a raw, non-blocking serial port and carries out SerialPort's calls over
 * it. Open always starts from a closed port and builds the termios settings from scratch; every
 * other method first checks Fd() and treats a closed port as an error, an empty read or zero
 * lines. Write and WaitReceived never block: they loop on short polls and check StopRequested and
 * their time-out on each pass. A failure leaves its text in error_, and a write time-out also
 * stores a status snapshot in com_status_ for LastComStatus.
 */
#include "platform/TtyPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/Tick.h"

namespace vendrix {

namespace {

// Any rate not listed here, such as 4800 or 38400, gets B115200.
speed_t SpeedOf(std::uint32_t baud) {
    switch (baud) {
        case 300: return B300;
        case 1200: return B1200;
        case 2400: return B2400;
        case 9600: return B9600;
        case 19200: return B19200;
        default: return B115200;
    }
}

}  // namespace

// The message is built before Close runs, so strerror still reads the errno of the failed call.
// Close then drops the descriptor, so IsOpen is false after any failed Open.
bool TtyPort::Fail(const std::string& what) {
    error_ = what + " " + path_ + ": " + std::strerror(errno);
    Close();
    return false;
}

bool TtyPort::Open(const SerialSettings& s) {
    // Opening a port that is already open closes it first, so the settings always go to a fresh
    // descriptor and no error text is left over from earlier.
    Close();
    error_.clear();
    // O_NONBLOCK keeps open from waiting for carrier and keeps every later read and write from
    // blocking. O_NOCTTY keeps the device from becoming the process's controlling terminal.
    const int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Fail("cannot open");
    // From here on fd_ owns the descriptor, so each later Fail path also closes it.
    fd_ = std::make_unique<FileDescriptor>(fd);
    if (!::isatty(Fd())) {
        errno = ENOTTY;
        return Fail("not a terminal:");
    }
    // Exclusive: no second opener (root aside) while the dial link holds the port.
    ::ioctl(Fd(), TIOCEXCL);

    // The current settings are read first and then cfmakeraw turns off all line editing, echo and
    // character translation.
    termios tio{};
    if (::tcgetattr(Fd(), &tio) != 0) return Fail("cannot read settings of");
    ::cfmakeraw(&tio);
    // This clears size, parity and stop bits so that only the bits set below remain. For example,
    // 7E1 (data_bits 7, parity 'E', stop_bits 1) gives CS7 and PARENB, without PARODD or CSTOPB.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
    // HUPCL: the last close drops DTR, so a call never outlives the process holding the port.
    tio.c_cflag |= CREAD | CLOCAL | CRTSCTS | HUPCL;
    // Any data_bits value other than 7 gives 8 data bits.
    tio.c_cflag |= s.data_bits == 7 ? CS7 : CS8;
    // Any parity letter other than 'N' turns parity on, and only 'O' makes it odd, so 'E' or any
    // other letter gives even parity.
    if (s.parity != 'N') tio.c_cflag |= PARENB;
    if (s.parity == 'O') tio.c_cflag |= PARODD;
    if (s.stop_bits == 2) tio.c_cflag |= CSTOPB;
    // Software flow control is off because CRTSCTS handles flow control above; with it on,
    // XON/XOFF bytes would be taken out of the data stream.
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;  // reads return at once
    // With VTIME 0 as well, a read returns at once with whatever is queued, possibly nothing, so
    // all waiting happens in WaitReceived.
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, SpeedOf(s.baud));
    ::cfsetospeed(&tio, SpeedOf(s.baud));
    // Input and output use the same rate.
    if (::tcsetattr(Fd(), TCSANOW, &tio) != 0) return Fail("cannot apply settings to");

    // The result of raising DTR and RTS is not checked. The flush that follows throws away
    // anything received or queued before the port was configured.
    int lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(Fd(), TIOCMBIS, &lines);  // a pseudo-terminal has no lines to raise
    ::tcflush(Fd(), TCIOFLUSH);
    return true;
}

// Resetting the owner closes the descriptor, after which Fd() returns -1, the value every other
// method checks.
void TtyPort::Close() { fd_.reset(); }

int TtyPort::Lines() {
    int bits = 0;
    if (Fd() < 0 || ::ioctl(Fd(), TIOCMGET, &bits) != 0) return 0;
    return bits;
}

bool TtyPort::DsrOn() { return (Lines() & TIOCM_DSR) != 0; }
bool TtyPort::CtsOn() { return (Lines() & TIOCM_CTS) != 0; }
bool TtyPort::CarrierOn() { return (Lines() & TIOCM_CAR) != 0; }

bool TtyPort::SetDtr(bool on) {
    if (Fd() < 0) return false;
    int bits = TIOCM_DTR;
    return ::ioctl(Fd(), on ? TIOCMBIS : TIOCMBIC, &bits) == 0;
}

// On a closed port the queue counts stay 0. Lines() then returns 0, so both holds report true.
ComStatus TtyPort::Status() {
    ComStatus st;
    if (Fd() >= 0) {
        ::ioctl(Fd(), FIONREAD, &st.in_queue);
        ::ioctl(Fd(), TIOCOUTQ, &st.out_queue);
    }
    const int lines = Lines();
    st.cts_hold = (lines & TIOCM_CTS) == 0;
    st.dsr_hold = (lines & TIOCM_DSR) == 0;
    return st;
}

// Returns kDone only when every byte has reached the driver and its output queue is empty. A
// partial write resumes from data + sent, and EAGAIN or EINTR simply retries after the poll. A
// hard error gives kError if nothing was sent and kTimeout otherwise. last_write_handed_ records
// whether any byte reached the driver.
int TtyPort::Write(const char* data, std::size_t length, std::uint32_t timeout_ms) {
    last_write_handed_ = false;
    if (Fd() < 0) return kError;
    // Bytes past kMaxWrite are not written by this call.
    if (length > kMaxWrite) length = kMaxWrite;
    const Tick start = TickNow();
    std::size_t sent = 0;
    for (;;) {
        if (sent < length) {
            const ssize_t n = ::write(Fd(), data + sent, length - sent);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                last_write_handed_ = true;
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                error_ = std::string("write failed: ") + std::strerror(errno);
                return sent == 0 ? kError : kTimeout;
            }
        }
        // kDone waits for the driver's queue to drain. If TIOCOUTQ cannot be read, the queue
        // counts as drained.
        if (sent == length) {
            int out_queue = 0;
            if (::ioctl(Fd(), TIOCOUTQ, &out_queue) != 0 || out_queue == 0) return kDone;
        }
        if (StopRequested()) {
            ::tcflush(Fd(), TCOFLUSH);  // cancels what is still queued
            return kStopped;
        }
        // The status is taken before the flush, so LastComStatus shows the queued bytes and the
        // CTS/DSR holds that stalled the output.
        if (TickExpired(start, TickNow(), timeout_ms)) {
            com_status_ = Status();
            ::tcflush(Fd(), TCOFLUSH);
            return kTimeout;
        }
        // The poll result is ignored because the loop checks everything again, so a full queue or
        // a held CTS costs about one millisecond per pass.
        pollfd p{Fd(), POLLOUT, 0};
        ::poll(&p, 1, 1);
    }
}

int TtyPort::BytesWaiting() {
    int n = 0;
    if (Fd() < 0 || ::ioctl(Fd(), FIONREAD, &n) != 0) return 0;
    return n;
}

// Since VMIN and VTIME are 0 and the port is non-blocking, the call returns empty when nothing is
// waiting. A read error also gives an empty string.
std::string TtyPort::Read(std::size_t maximum) {
    std::string out;
    if (Fd() < 0) return out;
    if (maximum > kMaxRead) maximum = kMaxRead;
    out.resize(maximum);
    const ssize_t n = ::read(Fd(), out.data(), maximum);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

// Each slice checks stop, then FIONREAD, then the time-out. A slice lasts kSliceMs or whatever
// time remains, whichever is less; for example, with 30 ms left and a longer kSliceMs, the poll
// waits 30 ms.
int TtyPort::WaitReceived(std::uint32_t timeout_ms) {
    if (Fd() < 0) return kError;
    const Tick start = TickNow();
    for (;;) {
        if (StopRequested()) return kStopped;
        if (BytesWaiting() > 0) return kDone;
        const std::uint32_t elapsed = TickElapsed(start, TickNow());
        if (elapsed >= timeout_ms) return kTimeout;
        pollfd p{Fd(), POLLIN, 0};
        const int slice = static_cast<int>(std::min<std::uint32_t>(kSliceMs, timeout_ms - elapsed));
        // Only POLLERR or POLLNVAL ends the wait with kError.
        if (::poll(&p, 1, slice) > 0 && (p.revents & (POLLERR | POLLNVAL)) != 0) return kError;
        // POLLHUP alone (a pseudo-terminal whose other side is closed) keeps polling at the slice
        if ((p.revents & POLLHUP) != 0) ::usleep(kSliceMs * 1000);
    }
}

// Only received input is thrown away; queued output stays.
void TtyPort::Purge() {
    if (Fd() >= 0) ::tcflush(Fd(), TCIFLUSH);
}

}  // namespace vendrix
