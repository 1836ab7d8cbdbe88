/*
 * Runs TtyPort against a pseudo-terminal: the port opens the slave side and the fixture reads and
 * writes the master side as the far end. The tests check that Open applies speed, stop bits and
 * line flags, and applies new ones on a second Open. They also check that Write and Read stay
 * within kMaxWrite and kMaxRead per call, that Purge drops unread input, that a set stop event
 * ends a long wait early, and that a missing device fails with its path in the error text.
 */
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/Event.h"
#include "platform/FileDescriptor.h"
#include "platform/TtyPort.h"

namespace vendrix {
namespace {

// A pseudo-terminal: the port opens its slave side, the test plays the modem on the master.
// A pseudo-terminal has no modem lines, so those read as off here.
class PtyFixture : public ::testing::Test {
protected:
    void SetUp() override {
        master_ = std::make_unique<FileDescriptor>(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
        ASSERT_TRUE(master_->Valid());
        // grantpt and unlockpt must both succeed before the slave named by ptsname can be opened.
        ASSERT_EQ(::grantpt(master_->Get()), 0);
        ASSERT_EQ(::unlockpt(master_->Get()), 0);
        slave_path_ = ::ptsname(master_->Get());
    }

    // Gathers master output until `want` bytes arrive or `deadline_ms` passes, so it may return
    // fewer bytes, or more when one read brings extra. The master is non-blocking, so an empty
    // read returns at once and the loop sleeps 2 ms instead of blocking.
    std::string ReadMaster(std::size_t want, int deadline_ms = 2000) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
        while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
            char buf[256];
            const ssize_t n = ::read(master_->Get(), buf, sizeof buf);
            if (n > 0)
                out.append(buf, static_cast<std::size_t>(n));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return out;
    }

    std::unique_ptr<FileDescriptor> master_;
    std::string slave_path_;
};

TEST_F(PtyFixture, OpenAppliesTheLineSettings) {
    TtyPort port(slave_path_);
    SerialSettings s;
    ASSERT_TRUE(ParseSerialSettings(19200, 'E', '7', '1', s));
    ASSERT_TRUE(port.Open(s)) << port.LastErrorText();

    // The port holds the device exclusively; only a privileged test can look at its settings.
    FileDescriptor again(::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!again.Valid()) {
        EXPECT_EQ(errno, EBUSY);
        GTEST_SKIP() << "settings readable only by a privileged user while the port is held";
    }
    termios tio{};
    ASSERT_EQ(::tcgetattr(again.Get(), &tio), 0);
    // The pseudo-terminal driver always keeps 8 data bits without parity, so those two
    // settings cannot be seen here.
    EXPECT_EQ(tio.c_cflag & CSTOPB, 0u);
    // RTS/CTS flow control and CLOCAL are expected on after Open with these settings.
    EXPECT_NE(tio.c_cflag & CRTSCTS, 0u);
    EXPECT_NE(tio.c_cflag & CLOCAL, 0u);
    EXPECT_NE(tio.c_cflag & HUPCL, 0u);  // closing drops DTR: no call outlives the port
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);
    // cfgetospeed returns the B-code constant, not a number of bits per second, hence the
    // comparison with B19200.
    EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B19200));

    // A second Open on the same port is expected to succeed and apply 2 stop bits and 2400 baud,
    // read back through the descriptor still held.
    ASSERT_TRUE(ParseSerialSettings(2400, 'O', '8', '2', s));
    ASSERT_TRUE(port.Open(s));
    ASSERT_EQ(::tcgetattr(again.Get(), &tio), 0);
    EXPECT_NE(tio.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B2400));
}

TEST_F(PtyFixture, DataBothWaysWithinTheBufferLimits) {
    TtyPort port(slave_path_);
    SerialSettings s;
    ASSERT_TRUE(port.Open(s)) << port.LastErrorText();

    EXPECT_EQ(port.Write("ATZ\r", 1000), SerialPort::kDone);
    EXPECT_EQ(ReadMaster(4), "ATZ\r");

    // Write reports kDone for 5000 bytes, yet exactly kMaxWrite arrive and a further 50 ms read
    // finds nothing, so one call sends at most that many.
    const std::string big(5000, 'q');
    EXPECT_EQ(port.Write(big, 2000), SerialPort::kDone);
    EXPECT_EQ(ReadMaster(SerialPort::kMaxWrite).size(), SerialPort::kMaxWrite);  // one write sends 4 095
    EXPECT_EQ(ReadMaster(1, 50), "");

    // Each Read is asked for 5000 bytes but may return at most kMaxRead, so the loop keeps reading
    // until all 1502 bytes are in or a 500 ms wait times out.
    ASSERT_TRUE(WriteAll(master_->Get(), std::string(1500, 'r') + "\r\n"));
    ASSERT_EQ(port.WaitReceived(2000), SerialPort::kDone);
    std::string got;
    while (got.size() < 1502 && port.WaitReceived(500) == SerialPort::kDone) {
        const std::string chunk = port.Read(5000);
        EXPECT_LE(chunk.size(), SerialPort::kMaxRead);
        got += chunk;
    }
    EXPECT_EQ(got.size(), 1502u);

    // Waiting first makes sure these bytes have reached the port, so Purge has unread input to
    // discard.
    ASSERT_TRUE(WriteAll(master_->Get(), "stale"));
    ASSERT_EQ(port.WaitReceived(2000), SerialPort::kDone);
    port.Purge();
    EXPECT_EQ(port.BytesWaiting(), 0);
    EXPECT_FALSE(port.CarrierOn());  // no lines on a pseudo-terminal
}

TEST_F(PtyFixture, WaitsEndSoonAfterTheStopEvent) {
    TtyPort port(slave_path_);
    Event stop;
    port.SetStopEvents({&stop});
    SerialSettings s;
    ASSERT_TRUE(port.Open(s));
    // With no input and the event unset, a short wait ends in kTimeout, not kStopped.
    EXPECT_EQ(port.WaitReceived(20), SerialPort::kTimeout);

    // The event is set about 30 ms into a 60-second wait; finishing within 2 s shows the wait
    // watches the stop event and not only its timeout.
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        stop.Set();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.WaitReceived(60000), SerialPort::kStopped);
    setter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(TtyPortTest, MissingDeviceFailsWithItsName) {
    TtyPort port("/nonexistent/ttyS9");
    SerialSettings s;
    EXPECT_FALSE(port.Open(s));
    EXPECT_NE(port.LastErrorText().find("/nonexistent/ttyS9"), std::string::npos);
    EXPECT_FALSE(port.IsOpen());
}

}  // namespace
}  // namespace vendrix
