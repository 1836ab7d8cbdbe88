// vendrix-hostsim: the card-host simulator (Datawire discovery, ping, transactions and
// settlement sessions over HTTPS, card-host answers by rules).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/hostsim/HostSimServer.h"
#include "tools/hostsim/ModemSimServer.h"
#include "tools/hostsim/TestCa.h"

namespace {

// The --help and -h options print this text unchanged. The option loop in main decides what is
// actually accepted, so an option added in one place also needs adding in the other.
const char* kUsage =
    "usage: vendrix-hostsim [options]\n"
    "       vendrix-hostsim --make-test-ca DIR\n"
    "\n"
    "Serves Datawire requests over HTTPS on the loopback address:\n"
    "  GET /sd/104 (service discovery), POST /sd (Ping, Transaction, InitiateSession,\n"
    "  SessionTransaction, TerminateSession), answering card-host messages by rules.\n"
    "\n"
    "options:\n"
    "  --port N             listening port (default 443; 0 picks a free one and prints it)\n"
    "  --bind ADDR          IPv4 address to listen on (default 127.0.0.1)\n"
    "  --cert FILE          server certificate chain, PEM (required)\n"
    "  --key FILE           server private key, PEM (required)\n"
    "  --rules FILE         rule table, one rule per line (see below)\n"
    "  --rule TEXT          one rule; may repeat; rules from --rules come first\n"
    "  --url URL            a URL listed by discovery (may repeat; default this server)\n"
    "  --ping-ms N          TransactionTimeMs of ping answers (default 10)\n"
    "  --did TEXT           refuse other Datawire IDs with AuthenticationError\n"
    "  --record FILE        append every request received (card data masked)\n"
    "  --record-answers     each record line ends with answer=WHAT the host did\n"
    "                       (approve code=C, decline, drop, none, http500, status=S, ...)\n"
    "  --serial-codes N     approvals whose rule names no code get the codes N, N+1, ...\n"
    "                       (six digits) instead of 123456\n"
    "  --modem N            also serve a dial-up modem with the host behind it as a\n"
    "                       network serial port (RFC 2217) on port N (0 picks one);\n"
    "                       the server's modem_device is rfc2217://127.0.0.1:N.\n"
    "                       With --modem alone no HTTPS is served.\n"
    "  --modem-tls          serve the modem over TLS with --cert and --key (the server's\n"
    "                       modem_device is then rfc2217s://HOST:N); no HTTPS is served\n"
    "  --modem-dsr-off      the modem shows DSR off (the dial start fails)\n"
    "  --modem-cts-off      the modem shows CTS off (the dial start fails)\n"
    "  --make-test-ca DIR   write a throwaway CA (ca.pem) and a certificate for\n"
    "                       localhost and 127.0.0.1 (server.pem, server.key), then exit\n"
    "  --help               this text\n"
    "\n"
    "SIGHUP reads the HTTPS host's rules again (the --rules file, then the --rule options).\n"
    "\n"
    "rules: key=value words; the first matching rule answers. Match: request=discovery|ping|\n"
    "  transaction|initiate|session|terminate kind=auth|header|detail|trailer type=CODE\n"
    "  amount=CENTS min_amount= max_amount=. Action: action=approve (code= avs= cvv= acq=\n"
    "  token=A|B capture=0|1) | decline text= | partial code= value= | balance value= |\n"
    "  settle_ok control= | settle_refuse text= | raw payload= | none | http500 |\n"
    "  dwstatus status= | returncode code= | drop. Any rule: delay=MS close=1 split=N\n"
    "  cut=N (only N bytes of the answer, then the connection drops).\n"
    "  outage=refuse|silent [outage_ms=MS]: after this request every new connection is\n"
    "  closed at once, or held without a TLS answer, for MS ms or until the simulator stops.\n"
    "  Without a matching rule authorizations are approved and settlement accepted.\n"
    "  Over the modem: request=modem matches card-host messages, request=dial the\n"
    "  ATDT command (action=result text=BUSY | none; line=stall delay=MS), request=init\n"
    "  the other AT commands (line=stream: endless bytes); line=bad_lrc|nak|nak_enq, action=drop\n"
    "  (carrier lost halfway through the answer), action=none (silence).\n"
    "  example: kind=auth amount=2000 action=decline text=\"DO NOT HONOR\"\n";

// Exit code 2 marks a usage error. Runtime failures, such as a certificate that cannot be written
// or a server that cannot start, return 1, and success returns 0, so a script can tell them apart.
int BadUse(const std::string& reason) {
    std::fprintf(stderr, "vendrix-hostsim: %s (try --help)\n", reason.c_str());
    return 2;
}

// A port must be decimal digits and nothing else, at most 65535. "8443" gives 8443, while "",
// "80x" and "70000" are refused. "0" is accepted: the server then picks a free port.
bool ParsePort(const char* text, std::uint16_t& port) {
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || v > 65535) return false;
    port = static_cast<std::uint16_t>(v);
    return true;
}

// The file is read in binary. The result is false when the file cannot be opened, because the
// constructor leaves the stream failed. An empty file gives true with empty text.
bool ReadWhole(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return in.good() || in.eof();
}

}  // namespace

// The steps run in this order: parse options, decide which servers to run, load rules, block
// signals, start servers, then wait for signals until SIGINT or SIGTERM.
int main(int argc, char** argv) {
    using namespace vendrix::hostsim;
    HostSimOptions options;
    // This default applies unless --port sets another.
    options.port = 443;
    ModemSimOptions modem;
    bool with_modem = false;
    bool modem_tls = false;
    std::string rules_file;
    std::vector<std::string> rule_lines;
    // Options are handled left to right. --help and --make-test-ca exit at their own position, so
    // options after them are never checked. A bad option before them ends the run first.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument as the option's value and advances i past it, so "--port 8443"
        // does not treat 8443 as an option. It is false when the option is the last argument.
        auto value = [&](const char*& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        const char* v = nullptr;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--make-test-ca") {
            if (!value(v)) return BadUse("--make-test-ca needs a directory");
            std::string error;
            if (!WriteTestCa(v, error)) {
                std::fprintf(stderr, "vendrix-hostsim: %s\n", error.c_str());
                return 1;
            }
            // Only the files are written here. No server starts, and the remaining options are
            // ignored.
            std::printf("wrote %s/ca.pem, %s/server.pem, %s/server.key\n", v, v, v);
            return 0;
        } else if (arg == "--port") {
            if (!value(v) || !ParsePort(v, options.port)) return BadUse("--port needs a number from 0 to 65535");
        } else if (arg == "--bind") {
            if (!value(v)) return BadUse("--bind needs an address");
            options.bind_address = v;
        } else if (arg == "--cert") {
            if (!value(v)) return BadUse("--cert needs a file");
            options.cert_file = v;
        } else if (arg == "--key") {
            if (!value(v)) return BadUse("--key needs a file");
            options.key_file = v;
        } else if (arg == "--rules") {
            if (!value(v)) return BadUse("--rules needs a file");
            rules_file = v;
        } else if (arg == "--rule") {
            if (!value(v)) return BadUse("--rule needs a rule text");
            rule_lines.emplace_back(v);
        } else if (arg == "--url") {
            if (!value(v)) return BadUse("--url needs a URL");
            options.discovery_urls.emplace_back(v);
        } else if (arg == "--ping-ms") {
            // Only negative numbers are refused here, so "--ping-ms -5" is a usage error.
            if (!value(v) || std::atoi(v) < 0) return BadUse("--ping-ms needs a number");
            options.ping_ms = std::atoi(v);
        } else if (arg == "--did") {
            if (!value(v)) return BadUse("--did needs a value");
            options.required_did = v;
        } else if (arg == "--record") {
            if (!value(v)) return BadUse("--record needs a file");
            // The HTTPS host and the modem share one record file.
            options.record_file = v;
            modem.record_file = v;
        } else if (arg == "--record-answers") {
            options.record_answers = true;
        } else if (arg == "--serial-codes") {
            if (!value(v) || std::atoll(v) < 0) return BadUse("--serial-codes needs a number");
            options.first_serial_code = std::atoll(v);
        } else if (arg == "--modem") {
            if (!value(v) || !ParsePort(v, modem.port)) return BadUse("--modem needs a number from 0 to 65535");
            with_modem = true;
        } else if (arg == "--modem-tls") {
            modem_tls = true;
        } else if (arg == "--modem-dsr-off") {
            modem.dsr = false;
        } else if (arg == "--modem-cts-off") {
            modem.cts = false;
        } else {
            return BadUse("unknown option " + arg);
        }
    }
    // The example cases work out as follows. With no --modem, HTTPS always runs. With "--modem 0
    // --cert c --key k", both the modem and HTTPS run. With "--modem 0" and no certificate, only
    // the modem runs. With "--modem 0 --modem-tls", only the TLS modem runs, on the HTTPS
    // certificate.
    const bool with_https = (!modem_tls && (!options.cert_file.empty() || !options.key_file.empty())) || !with_modem;
    // Both HTTPS and modem TLS need the certificate and the key, even though only one of the two
    // may be running.
    if ((with_https || modem_tls) && (options.cert_file.empty() || options.key_file.empty()))
        return BadUse("--cert and --key are required");
    // The modem server is given the PEM texts themselves, read once here, not the file paths.
    if (modem_tls && (!ReadWhole(options.cert_file, modem.cert_pem) || !ReadWhole(options.key_file, modem.key_pem)))
        return BadUse("cannot read --cert or --key");
    std::string error;
    // The --rules file loads first, then each --rule in command-line order. Loading stops at the
    // first bad line and leaves the reason in `error`. The same lambda serves at startup and on
    // each SIGHUP, so both read the rules the same way.
    auto load_rules = [&](RuleTable& table) {
        if (!rules_file.empty() && !table.LoadFile(rules_file, error)) return false;
        for (const auto& line : rule_lines) {
            if (!table.AddLine(line, error)) {
                error = "bad --rule: " + error;
                return false;
            }
        }
        return true;
    };
    // At startup a bad rule is a usage error, exit 2. On SIGHUP it only keeps the old table.
    if (!load_rules(options.rules)) return BadUse(error);
    // The modem gets a copy of the startup rules. The SIGHUP loop below only calls
    // server.SetRules, so the modem keeps these rules until exit.
    modem.rules = options.rules;
    modem.bind_address = options.bind_address;

    // These signals are blocked before any server thread exists, so no thread takes them
    // asynchronously. SIGINT, SIGTERM and SIGHUP reach main only through sigwait. Blocking SIGPIPE
    // keeps a write to a closed connection from ending the process.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGPIPE);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // inherited by every server thread

    // The HTTPS server object is built even when it will not be started. Stop is still called on
    // it at the end.
    HostSimServer server(std::move(options));
    if (with_https) {
        if (!server.Start(error)) {
            std::fprintf(stderr, "vendrix-hostsim: %s\n", error.c_str());
            return 1;
        }
        std::printf("listening on %s port %u\n", server.HostText().c_str(), static_cast<unsigned>(server.Port()));
    }
    ModemSimServer modem_server(std::move(modem));
    if (with_modem) {
        if (!modem_server.Start(error)) {
            std::fprintf(stderr, "vendrix-hostsim: %s\n", error.c_str());
            return 1;
        }
        std::printf("modem on %s\n", modem_server.Device().c_str());
    }
    std::fflush(stdout);

    // SIGPIPE stays blocked but is no longer waited for, so a client dropping a connection neither
    // wakes nor ends this loop.
    sigdelset(&signals, SIGPIPE);
    int sig = 0;
    // SIGHUP reloads the rules and waits again. SIGINT, SIGTERM or a sigwait failure leaves the
    // loop and shuts down.
    while (sigwait(&signals, &sig) == 0 && sig == SIGHUP) {
        // A bad table keeps the rules in force, so a half-written file never stops the host.
        RuleTable fresh;
        if (load_rules(fresh)) {
            server.SetRules(fresh);
            std::printf("rules read again: %zu\n", fresh.Size());
        } else {
            std::fprintf(stderr, "vendrix-hostsim: rules not changed: %s\n", error.c_str());
        }
        std::fflush(stdout);
    }
    // The modem server stops before the HTTPS server.
    modem_server.Stop();
    server.Stop();
    return 0;
}
