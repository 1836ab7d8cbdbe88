#include "platform/SerialPort.h"

#include <string_view>

#include "platform/Rfc2217Port.h"
#include "platform/TtyPort.h"

namespace vendrix {

namespace {
constexpr std::string_view kNetworkPrefix = "rfc2217://";
constexpr std::string_view kSecurePrefix = "rfc2217s://";
}

bool ParseSerialSettings(std::uint32_t baud, char parity, char data_bits, char stop_bits, SerialSettings& out) {
    switch (baud) {
        case 300: case 1200: case 2400: case 9600: case 19200: case 115200: break;
        default: return false;
    }
    SerialSettings s;
    s.baud = baud;
    switch (parity) {
        // Lowercase letters are stored as uppercase, so the ports only ever see 'E', 'N' or 'O'.
        case 'E': case 'e': s.parity = 'E'; break;
        case 'N': case 'n': s.parity = 'N'; break;
        case 'O': case 'o': s.parity = 'O'; break;
        default: return false;
    }
    if (data_bits != '7' && data_bits != '8') return false;
    s.data_bits = data_bits - '0';
    if (stop_bits != '1' && stop_bits != '2') return false;
    s.stop_bits = stop_bits - '0';
    // out is written only when every field is valid, so a failed parse leaves the caller's
    // settings as they were.
    out = s;
    return true;
}

bool SerialPort::StopRequested() const {
    for (const Event* e : stop_events_)
        if (e != nullptr && e->IsSet()) return true;
    return false;
}

std::string ModemDevicePath(const std::string& modem_device, int com_port) {
    if (!modem_device.empty()) return modem_device;
    // COM ports count from 1 and ttyS devices from 0: COM 1 gives "/dev/ttyS0".
    return "/dev/ttyS" + std::to_string(com_port - 1);
}

bool IsNetworkSerialDevice(const std::string& device) {
    return device.starts_with(kNetworkPrefix) || device.starts_with(kSecurePrefix);
}

std::unique_ptr<SerialPort> MakeSerialPort(const std::string& device, const std::string& ca_file) {
    if (device.starts_with(kNetworkPrefix)) return std::make_unique<Rfc2217Port>(device.substr(kNetworkPrefix.size()));
    if (device.starts_with(kSecurePrefix))
        return std::make_unique<Rfc2217Port>(device.substr(kSecurePrefix.size()), true, ca_file);
    return std::make_unique<TtyPort>(device);
}

}  // namespace vendrix
