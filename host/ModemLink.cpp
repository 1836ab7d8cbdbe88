#include "host/ModemLink.h"

#include <thread>

#include "host/DatawireMessages.h"
#include "log/ServerLog.h"
#include "platform/ControlChars.h"
#include "platform/Required.h"
#include "platform/TextWiper.h"

namespace vendrix {

namespace {

// Slice of a wait between two looks at the clock, the lines and the stop events.
constexpr std::uint32_t kSliceMs = 1;
// Bytes taken one by one before the next look at the clock and the stop events: a peer that
// never stops sending cannot keep a reader from its deadline.
constexpr int kBytesPerLook = static_cast<int>(SerialPort::kMaxRead);
// Longest result line kept; the rest of a longer one is dropped.
constexpr std::size_t kMaxLine = 256;

// Result words that fail a dial as they stand.
constexpr const char* kResultWords[] = {"NO CARRIER", "ERROR", "NO DIALTONE", "BUSY", "NO ANSWER", "LINE IN USE",
                                        "DIGITAL"};

bool Contains(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

}  // namespace

ModemLink::ModemLink(SerialPort& port, const DialTimings& timings, ServerLog& log, Event* line_connected)
    : port_(port),
      timings_(timings),
      clock_(Required(timings.clock, "DialTimings::clock")),
      log_(log),
      line_connected_(line_connected) {}

int ModemLink::WriteLogged(const std::string& bytes, const char* what) {
    const int rc = port_.Write(bytes, timings_.write_ms);
    if (rc == SerialPort::kTimeout) {
        // `what` names the write; a frame is never logged, it carries card data.
        log_.Log("TIMED OUT! on TRANSMIT!! [%s]\n", what);
        const ComStatus st = port_.LastComStatus();
        log_.Log("COMSTAT [cbInQue = %d,cbOutQue = %d, ctsHold = %d,DsrHold = %d]", st.in_queue, st.out_queue,
                 st.cts_hold ? 1 : 0, st.dsr_hold ? 1 : 0);
    }
    return rc;
}

int ModemLink::WaitStop(std::uint32_t ms) {
    const Tick start = Now();
    for (;;) {
        if (port_.StopRequested()) return kStopped;
        if (Expired(start, ms)) return kTimeout;
        std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
    }
}

int ModemLink::SendModemCommand(const std::string& text, bool append_cr) {
    if (!append_cr) {
        port_.Purge();
        return WriteLogged(text, text.c_str());
    }
    int rc = WriteLogged(text, text.c_str());
    if (rc != kDone) return rc;
    if (WaitStop(timings_.command_pause_ms) == kStopped) return kStopped;
    port_.Purge();
    return WriteLogged("\r", "CR");
}

int ModemLink::ReadLine(std::uint32_t timeout_ms, std::string& line) {
    line.clear();
    const Tick start = Now();
    for (;;) {
        // One byte at a time: what follows the line (the host's ENQ) stays queued.
        for (int n = 0; n < kBytesPerLook && port_.BytesWaiting() > 0; ++n) {
            const std::string byte = port_.Read(1);
            if (byte.empty()) break;
            const char c = byte[0];
            if (c == '\r') continue;
            if (c == '\n') {
                if (!line.empty()) return kDone;
                continue;
            }
            if (line.size() < kMaxLine) line += c;
        }
        if (port_.StopRequested()) return kStopped;
        if (Expired(start, timeout_ms)) return kTimeout;
        const int rc = port_.WaitReceived(kSliceMs);
        if (rc == SerialPort::kStopped) return kStopped;
        if (rc == SerialPort::kError && WaitStop(kSliceMs) == kStopped) return kStopped;
    }
}

int ModemLink::WaitForOK(std::uint32_t timeout_ms) {
    std::string text;
    const Tick start = Now();
    for (;;) {
        text += port_.Read(SerialPort::kMaxRead);
        if (Contains(text, "OK") || Contains(text, "0\r")) return kDone;
        if (text.size() > 4096) text.erase(0, text.size() - 16);  // a chatty line cannot grow it
        if (port_.StopRequested()) return kStopped;
        if (Expired(start, timeout_ms)) return kTimeout;
        const int rc = port_.WaitReceived(kSliceMs);
        if (rc == SerialPort::kStopped) return kStopped;
        if (rc == SerialPort::kError && WaitStop(kSliceMs) == kStopped) return kStopped;
    }
}

bool ModemLink::WaitForCarrier(std::uint32_t ms) {
    const Tick start = Now();
    for (;;) {
        if (port_.CarrierOn()) return true;
        if (Expired(start, ms)) return false;
        if (WaitStop(5) == kStopped) return false;
    }
}

bool ModemLink::HangUp() {
    if (line_connected_ != nullptr) line_connected_->Reset();
    // Nothing left to hang up through: the call went with the port's connection.
    if (port_.Lost()) return true;
    bool ok = false;
    port_.SetDtr(false);
    const Tick start = Now();
    bool dropped = false;
    for (;;) {
        if (!port_.CarrierOn()) {
            dropped = true;
            break;
        }
        if (Expired(start, timings_.hangup_carrier_ms) || WaitStop(5) == kStopped) break;
    }
    if (dropped) ok = WaitForOK(timings_.hangup_ok_ms) == kDone;
    port_.SetDtr(true);
    if (ok) return true;

    // The modem did not let go on DTR: escape to command mode and hang up by command.
    if (WaitStop(timings_.guard_ms) == kStopped) return false;
    if (SendModemCommand("+++", false) == kStopped) return false;
    if (WaitStop(timings_.guard_ms) == kStopped) return false;
    if (SendModemCommand("ATH0", true) == kStopped) return false;
    return WaitForOK(timings_.hangup_ok_ms) == kDone;
}

void ModemLink::DropLine() {
    if (line_connected_ != nullptr) line_connected_->Reset();
    port_.SetDtr(false);
    const Tick start = Now();
    while (port_.CarrierOn() && !Expired(start, timings_.hangup_carrier_ms))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

bool ModemLink::Initialize() {
    for (int attempt = 0; attempt < 2; ++attempt) {
        port_.Purge();
        const int rc = SendModemCommand(kInitString, true);
        if (rc == kStopped) {
            error_ = kNoInitResponseText;
            return false;
        }
        if (rc != kDone) {
            error_ = kTransmitFailedText;
            return false;
        }
        std::string line;
        if (ReadLine(timings_.init_result_ms, line) == kDone) {
            if (line.empty()) {
                error_ = kEmptyInitResponseText;
                continue;
            }
            error_ = line;
            if (Contains(line, "OK")) return true;
        } else {
            error_ = kNoInitResponseText;
            if (port_.StopRequested()) return false;
        }
    }
    return false;
}

std::string ModemLink::DialFailureText(const std::string& line) {
    for (const char* word : kResultWords)
        if (Contains(line, word)) return line;
    return "Failed To Connect.[" + PayloadEscape(line) + "]";
}

bool ModemLink::Dial(const std::string& prefix, const std::string& phone) {
    const std::string command = "ATDT" + prefix + phone;
    const int rc = SendModemCommand(command, true);
    if (rc == kStopped) {
        error_ = kNoDialResponseText;
        return false;
    }
    if (rc != kDone) {
        error_ = kTransmitFailedText;
        return false;
    }
    std::string line;
    if (ReadLine(timings_.dial_result_ms, line) != kDone || line.empty()) {
        error_ = kNoDialResponseText;
        return false;
    }
    if (Contains(line, "CONNECT") && WaitForCarrier(timings_.connect_carrier_ms)) return true;
    error_ = DialFailureText(line);
    return false;
}

bool ModemLink::WaitForEnq(std::uint32_t ms) {
    const Tick start = Now();
    for (;;) {
        if (port_.StopRequested() || !port_.CarrierOn()) return false;
        for (int n = 0; n < kBytesPerLook && port_.BytesWaiting() > 0; ++n) {
            const std::string bytes = port_.Read(1);
            if (bytes.empty()) break;
            if (bytes[0] == ctl::ENQ) return true;
        }
        if (Expired(start, ms)) return false;
        port_.WaitReceived(kSliceMs);
    }
}

bool ModemLink::SendDialTransaction(const std::string& message, std::string& response, bool& accepted) {
    accepted = false;
    return Exchange(message, false, false, response, &accepted);
}

bool ModemLink::SendBatchRecord(const std::string& message, bool settlement_header, std::string& response) {
    return Exchange(message, true, settlement_header, response, nullptr);
}

bool ModemLink::Exchange(const std::string& message, bool batch, bool settlement_header, std::string& response,
                         bool* accepted) {
    response.clear();
    std::string frame = BuildDialFrame(message);
    const TextWiper wipe(frame);  // the host message: card data
    WaitForEnq(timings_.enq_ms);  // the frame goes out whether or not the ENQ came
    const int rc = WriteLogged(frame, "{Truncated}");
    if (rc != kDone && port_.LastWriteHanded()) {
        // Part of the frame is on its way (a network port's connection still delivers it): the
        // host may act on it, as on an answer that never came.
        if (accepted != nullptr) *accepted = true;
        error_ = rc == kStopped ? kShuttingDownText : kResponseTimeoutText;
        return false;
    }
    if (rc == kStopped) {
        error_ = kShuttingDownText;
        return false;
    }
    if (rc != kDone) {
        error_ = kTransmitFailedText;
        return false;
    }
    if (accepted != nullptr) *accepted = true;

    error_ = kResponseTimeoutText;
    const Tick sent = Now();  // resends do not move the deadline
    DialFrameReader reader;
    while (!Expired(sent, timings_.exchange_ms)) {
        if (port_.StopRequested()) {
            error_ = kShuttingDownText;
            return false;
        }
        if (!port_.CarrierOn()) {
            error_ = kLostCarrierText;
            return false;
        }
        if (port_.WaitReceived(kSliceMs) != SerialPort::kDone) continue;
        // One byte at a time, as a line is read: an ENQ right behind a NAK stays queued for the
        // resend's wait.
        for (int n = 0; n < kBytesPerLook && port_.BytesWaiting() > 0; ++n) {
            const std::string bytes = port_.Read(1);
            if (bytes.empty()) break;
            const DialFrameReader::Result result = reader.Feed(bytes[0]);
            if (result == DialFrameReader::Result::GoodFrame) {
                WriteLogged(std::string(1, ctl::ACK), "ACK");
                response = reader.Body();
                return true;
            }
            if (result == DialFrameReader::Result::BadFrame) {
                if (WaitStop(timings_.bad_lrc_pause_ms) == kStopped) break;
                port_.Purge();
                WriteLogged(std::string(1, ctl::NAK), "NAK");
                error_ = kBadLrcText;
                reader.Reset();
                break;  // the rest was purged
            }
            if (result == DialFrameReader::Result::Nak) {
                bool resend = false;
                if (!batch) {
                    *accepted = false;
                    resend = WaitForEnq(timings_.enq_ms);
                } else {
                    resend = settlement_header || WaitForEnq(timings_.enq_ms);
                }
                if (resend) {
                    port_.Purge();
                    const bool handed = WriteLogged(frame, "{Truncated}") == kDone || port_.LastWriteHanded();
                    if (handed && accepted != nullptr) *accepted = true;
                }
                reader.Reset();
                break;
            }
        }
    }
    return false;
}

}  // namespace vendrix
