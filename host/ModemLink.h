#pragma once
#include <cstdint>
#include <string>

#include "host/DialFrame.h"
#include "platform/Event.h"
#include "platform/SerialPort.h"
#include "platform/Tick.h"

namespace vendrix {

class ServerLog;

// Waits of the dial link. The defaults are the protocol's; tests shorten them or run them on a
// faster clock, so that no test waits out a 35 s or 30 s time-out.
struct DialTimings {
    std::uint32_t exchange_ms = 35000;    // one answer, counted from the first send
    std::uint32_t enq_ms = 3000;          // the host's ENQ before a (re)send
    std::uint32_t dial_result_ms = 30000; // result line after ATDT
    std::uint32_t init_result_ms = 5000;  // result line after the init string
    std::uint32_t write_ms = 5000;        // one write
    std::uint32_t command_pause_ms = 40;  // between a command and its CR
    std::uint32_t connect_carrier_ms = 100;
    std::uint32_t hangup_carrier_ms = 300;
    std::uint32_t hangup_ok_ms = 2000;
    std::uint32_t guard_ms = 1500;        // before and after "+++"
    std::uint32_t bad_lrc_pause_ms = 50;
    const TickSource* clock = nullptr;  // required: the clock of every wait
};

// The modem and the framed exchange on a serial port: commands and result lines, the hang-up,
// the initialisation, the dialling and the exchange of one message for one answer. Knows
// nothing of requests: it takes message text and returns answer text and a last error text.
//
// Threads: the dial server's thread only. Every wait ends within a few milliseconds once one of
// the port's stop events is set. The port is borrowed and must outlive the link.
class ModemLink {
public:
    static constexpr int kDone = SerialPort::kDone;
    static constexpr int kTimeout = SerialPort::kTimeout;
    static constexpr int kStopped = SerialPort::kStopped;

    static constexpr const char* kInitString = "AT&FE0Q0V1&C1&Q6X4$F1&D2S7=23S12=4S25=8";
    static constexpr const char* kTransmitFailedText = "Com Port Transmit Failed!";
    static constexpr const char* kNoInitResponseText = "Modem Failed - No Response to Init Command";
    static constexpr const char* kEmptyInitResponseText = "Modem Failed - No Response to Dial Init.";
    static constexpr const char* kNoDialResponseText = "Modem Failed - No Response to Dial Command";
    static constexpr const char* kResponseTimeoutText = "Timeout on  Response (Dial).";
    static constexpr const char* kShuttingDownText = "Dial Backup Server Shutting Down.";
    static constexpr const char* kLostCarrierText = "Lost Carrier Waiting for Response.";
    static constexpr const char* kBadLrcText = "Bad LRC on Response NAK'd.";

    // `line_connected` (may be null) is reset by every hang-up; `timings.clock` must be set.
    ModemLink(SerialPort& port, const DialTimings& timings, ServerLog& log, Event* line_connected = nullptr);

    // Modem operations; each returns kDone, kTimeout or kStopped (writes also SerialPort::kError).
    int SendModemCommand(const std::string& text, bool append_cr);
    int ReadLine(std::uint32_t timeout_ms, std::string& line);
    int WaitForOK(std::uint32_t timeout_ms);
    int WaitStop(std::uint32_t ms);  // kStopped when stopped, else kTimeout
    bool WaitForCarrier(std::uint32_t ms);
    bool HangUp();
    // For a link that stops: drops DTR, so that the modem ends any call, and waits up to the
    // hang-up time for the carrier to go. Runs to its end even when a stop event is set (it is
    // bounded); DTR stays off. Resets `line_connected`.
    void DropLine();

    bool Initialize();
    // "ATDT" + prefix + phone; true once the modem answered CONNECT and the carrier came.
    bool Dial(const std::string& prefix, const std::string& phone);

    // One authorization: frame `message`, send it after the host's ENQ (or 3 s), and read the
    // answer. `accepted` is set once any byte of the frame went to the port (even when the
    // write then failed) and cleared by a NAK that no resend followed: a failure with
    // `accepted` set means the host may have acted on it.
    bool SendDialTransaction(const std::string& message, std::string& response, bool& accepted);
    // One settlement record; a NAK of the header record is answered at once with a resend.
    bool SendBatchRecord(const std::string& message, bool settlement_header, std::string& response);

    const std::string& LastErrorText() const { return error_; }
    static std::string DialFailureText(const std::string& line);  // the text for a result line

private:
    bool Exchange(const std::string& message, bool batch, bool settlement_header, std::string& response,
                  bool* accepted);
    bool WaitForEnq(std::uint32_t ms);
    int WriteLogged(const std::string& bytes, const char* what);
    Tick Now() const { return clock_.Now(); }
    bool Expired(Tick start, std::uint32_t ms) const { return TickExpired(start, Now(), ms); }

    SerialPort& port_;
    DialTimings timings_;
    const TickSource& clock_;
    ServerLog& log_;
    Event* line_connected_;
    std::string error_;
};

}  // namespace vendrix
