/*
 * Runs the vendrix-lane command line: global options are read up to the first word that is not an
 * option, the remaining words are split into requests at each "--", and any script requests are
 * appended after them. All option combinations are checked before the secrets file is read. The
 * pass phrase and password then go into a LaneLogin and one LaneCrypto is built. In load mode
 * everything is handed to RunLoad; otherwise a single LaneClient logs in once and sends every
 * request, the whole list repeated --repeat times, over that login. Secret strings are wiped once
 * login or the load run is over, and the exit status separates bad use, connection or protocol
 * failure, and error replies.
 */
#include "tools/lane/LaneCommand.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "tools/lane/LaneClient.h"
#include "tools/lane/LaneCrypto.h"
#include "tools/lane/LaneLoad.h"
#include "tools/lane/LaneRequestForm.h"
#include "tools/lane/LaneSecrets.h"

namespace vendrix::lane {

namespace {

// The "%REQUESTS%" marker is replaced, when --help is handled, by the text of
// LaneRequestForm::Usage().
const char kHelp[] =
    "usage: vendrix-lane [options] REQUEST [-- REQUEST ...]\n"
    "       vendrix-lane [options] --script FILE\n"
    "       vendrix-lane [options] --lanes N --count M REQUEST\n"
    "\n"
    "A POS lane: connects to the server, logs in, sends each request (all over the same login)\n"
    "and prints every reply document (the \"Queued\" acknowledgement and the final reply).\n"
    "\n"
    "options (before the first request):\n"
    "  --host ADDRESS       server IPv4 address or localhost (default 127.0.0.1)\n"
    "  --port PORT          server port (default 9000)\n"
    "  --secrets FILE       the lane's secrets file (passphrase_a, passphrase_c; mode 0600); required\n"
    "  --alternate-key      log in with pass phrase C (selector \"M\") instead of A\n"
    "  --password-file FILE read the client/server password from the first line of FILE\n"
    "  --password TEXT      the client/server password (visible to other local users; prefer --password-file)\n"
    "  --cipher NAME        request session key: rc4 (default), 3des, 3des112\n"
    "  --timeout SECONDS    wait for each reply at most this long (default 120)\n"
    "  --repeat N           run the list of requests N times (default 1)\n"
    "  --script FILE        more requests, one per line in the same words as the command line\n"
    "                       (\"#\" starts a comment line; double quotes group words)\n"
    "  --brief              print one line per reply (code, status, text) instead of the document\n"
    "  --lanes N --count M  load mode: N concurrent lanes, each sending REQUEST M times; prints\n"
    "                       requests/s, latency p50/p99 and the counts, ending with a LOAD line\n"
    "  --interval MS        load mode: each lane starts a request every MS milliseconds (at once\n"
    "                       when the previous one took longer); without it each lane sends the\n"
    "                       next request as soon as the previous one is answered\n"
    "  --help               this text\n"
    "\n"
    "requests:\n"
    "%REQUESTS%"
    "\n"
    "request options: --merchant ID (required but for send and abort), --client-id ID (default\n"
    "vendrix-lane), --lane-id ID, --terminal ID, --operator ID, --memo TEXT, --invoice N, --ref N\n"
    "(numbered automatically when absent), --partial-auth, --contactless, --cvv N, --zip Z,\n"
    "--address A, --auth-code C, --item NAME=VALUE (adds or replaces an item), --trace TEXT\n"
    "(echoed as UserTraceData), --abort-after-queued (send an abort once the request is queued).\n"
    "Amounts are written with two decimals (\"10.00\").\n"
    "\n"
    "exit status: 0 all answered, 1 bad use, 2 connection/login/protocol failure,\n"
    "3 all answered but a final reply is an error.\n";

// Accepts only unsigned decimal digits, at most 12 of them, so signs, spaces and hex are rejected
// before strtol runs. The errno check still catches overflow where long is 32 bits. On any failure
// `value` is left untouched, so the Settings default survives. Example: "0900" gives 900, while
// "-5" and "9 " fail.
bool ParseNumber(const std::string& text, long min, long max, long& value) {
    if (text.empty() || text.size() > 12) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    // strtol only sets errno on error, so it must be cleared first or an earlier failure would be
    // read as this one.
    errno = 0;
    const long v = std::strtol(text.c_str(), nullptr, 10);
    if (errno != 0 || v < min || v > max) return false;
    value = v;
    return true;
}

// Turns every C0 control byte and DEL into a space, then trims trailing spaces. This keeps a
// --brief reply on exactly one line; for example "OK\r\n" becomes "OK".
std::string Printable(const std::string& s) {
    std::string out = s;
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// In brief mode prints "code status text", dropping the separating space when the text is empty.
// Otherwise it prints the whole document and adds a newline only if the document lacks one. The
// flush after each reply makes the Queued acknowledgement visible before the final reply arrives.
void PrintReply(std::ostream& out, const LaneReply& reply, bool brief) {
    if (brief) {
        const std::string text = Printable(reply.fields.text);
        out << reply.fields.return_code << ' ' << reply.fields.status << (text.empty() ? "" : " ") << text << '\n';
    } else {
        out << reply.document;
        if (reply.document.empty() || reply.document.back() != '\n') out << '\n';
    }
    out.flush();
}

// Command-line settings with their defaults. lanes and count stay 0 unless given, and a nonzero
// value in either turns on load mode. have_password records that --password appeared even with an
// empty value, so it can be refused alongside --password-file.
struct Settings {
    std::string host = "127.0.0.1";
    long port = 9000;
    std::string secrets;
    bool alternate = false;
    std::string password;
    bool have_password = false;
    std::string password_file;
    SessionAlgorithm algorithm = SessionAlgorithm::Rc4;
    long timeout_s = 120;
    long repeat = 1;
    std::string script;
    bool brief = false;
    long lanes = 0;
    long count = 0;
    long interval_ms = 0;
};

// Returns kExitUsage so each caller can write `return Usage(...)` in one step.
int Usage(std::ostream& err, const std::string& reason) {
    err << "vendrix-lane: " << reason << " (try --help)\n";
    return kExitUsage;
}

// Each line is split by SplitScriptLine, and lines with no words or whose first word starts with
// "#" are skipped. Every other line must parse as one request, which is appended to `forms`. The
// first bad line stops reading, with the script path and 1-based line number prefixed to the
// error.
bool ReadScript(const std::string& path, std::vector<LaneRequestForm>& forms, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot open script '" + path + "'";
        return false;
    }
    std::string line;
    int line_no = 0;
    while (std::getline(in, line)) {
        ++line_no;
        std::vector<std::string> words;
        const std::string at = "script '" + path + "' line " + std::to_string(line_no) + ": ";
        if (!SplitScriptLine(line, words)) {
            error = at + "unterminated quote";
            return false;
        }
        if (words.empty() || words[0][0] == '#') continue;
        LaneRequestForm form;
        if (!LaneRequestForm::Parse(words, form, error)) {
            error = at + error;
            return false;
        }
        forms.push_back(form);
    }
    return true;
}

// Only the first line is used, with one trailing CR removed so files saved with CRLF endings work.
// An empty first line is an error rather than an empty password.
bool ReadPasswordFile(const std::string& path, std::string& password, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot open password file '" + path + "'";
        return false;
    }
    std::getline(in, password);
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.empty()) {
        error = "password file '" + path + "' has an empty first line";
        return false;
    }
    return true;
}

}  // namespace

int RunLaneCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    Settings s;
    std::size_t i = 0;
    // Stops at the first word that does not begin with "--", or at a bare "--". On exit `i`
    // indexes the first request word.
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            std::string help = kHelp;
            // 10 is the length of "%REQUESTS%".
            help.replace(help.find("%REQUESTS%"), 10, LaneRequestForm::Usage());
            out << help;
            return kExitOk;
        }
        if (a.compare(0, 2, "--") != 0 || a == "--") break;  // the first request
        // Consumes the word after the option by advancing `i`, and fails when the option is the
        // last word.
        auto value = [&](std::string& v) {
            if (i + 1 >= args.size()) return false;
            v = args[++i];
            return true;
        };
        std::string v;
        if (a == "--alternate-key") {
            s.alternate = true;
        } else if (a == "--brief") {
            s.brief = true;
        } else if (a == "--host" || a == "--port" || a == "--secrets" || a == "--password" ||
                   a == "--password-file" || a == "--cipher" || a == "--timeout" || a == "--repeat" ||
                   a == "--script" || a == "--lanes" || a == "--count" || a == "--interval") {
            if (!value(v)) return Usage(err, "option " + a + " needs a value");
            bool ok = true;
            if (a == "--host") {
                s.host = v;
                in_addr addr{};
                // Only "localhost" or a dotted IPv4 address passes. s.host is set before the
                // check, but a failed check returns at once anyway.
                ok = v == "localhost" || ::inet_pton(AF_INET, v.c_str(), &addr) == 1;
            } else if (a == "--port") {
                ok = ParseNumber(v, 1, 65535, s.port);
            } else if (a == "--secrets") {
                s.secrets = v;
            } else if (a == "--password") {
                s.password = v;
                s.have_password = true;
            } else if (a == "--password-file") {
                s.password_file = v;
            } else if (a == "--cipher") {
                if (v == "rc4") {
                    s.algorithm = SessionAlgorithm::Rc4;
                } else if (v == "3des") {
                    s.algorithm = SessionAlgorithm::TripleDes;
                } else if (v == "3des112") {
                    s.algorithm = SessionAlgorithm::TripleDes112;
                } else {
                    ok = false;
                }
            } else if (a == "--timeout") {
                ok = ParseNumber(v, 1, 3600, s.timeout_s);
            } else if (a == "--repeat") {
                ok = ParseNumber(v, 1, 1000000, s.repeat);
            } else if (a == "--script") {
                s.script = v;
            } else if (a == "--lanes") {
                ok = ParseNumber(v, 1, 1000, s.lanes);
            } else if (a == "--count") {
                ok = ParseNumber(v, 1, 10000000, s.count);
            } else if (a == "--interval") {
                ok = ParseNumber(v, 1, 3600000, s.interval_ms);
            }
            // Never echo the password back.
            if (!ok) return Usage(err, "bad value for " + a + (a == "--password" ? "" : " '" + v + "'"));
        } else {
            return Usage(err, "unknown option '" + a + "'");
        }
    }

    // The requests: words after the options, separated by "--".
    std::vector<LaneRequestForm> forms;
    std::vector<std::string> words;
    std::string error;
    // j runs one past the end so the last request is closed without a trailing "--". "A -- B"
    // yields two requests, a trailing "--" is accepted, and "A -- -- B" is refused as an empty
    // request.
    for (std::size_t j = i; j <= args.size(); ++j) {
        if (j == args.size() || args[j] == "--") {
            if (words.empty()) {
                if (j < args.size()) return Usage(err, "empty request before '--'");
                continue;
            }
            LaneRequestForm form;
            if (!LaneRequestForm::Parse(words, form, error)) return Usage(err, error);
            forms.push_back(form);
            words.clear();
        } else {
            words.push_back(args[j]);
        }
    }
    // Script requests follow those given on the command line, and all of them run in that order.
    if (!s.script.empty() && !ReadScript(s.script, forms, error)) return Usage(err, error);
    if (forms.empty()) return Usage(err, "no request given");
    if (s.secrets.empty()) return Usage(err, "--secrets FILE is required");
    if (s.have_password && !s.password_file.empty()) return Usage(err, "give --password or --password-file, not both");
    // Load mode is chosen by either --lanes or --count; the next check then insists on both.
    const bool load = s.lanes > 0 || s.count > 0;
    if (s.interval_ms > 0 && !load) return Usage(err, "--interval belongs to load mode (--lanes and --count)");
    if (load) {
        if (s.lanes == 0 || s.count == 0) return Usage(err, "load mode needs both --lanes and --count");
        // Load mode repeats exactly one request per lane, so a list, a script or --repeat cannot
        // be combined with it.
        if (forms.size() != 1 || !s.script.empty() || s.repeat != 1) {
            return Usage(err, "load mode takes exactly one request and no --script or --repeat");
        }
        if (forms[0].IsAbort()) return Usage(err, "load mode cannot repeat an abort");
    }

    LaneSecrets secrets;
    if (!LoadLaneSecrets(s.secrets, s.alternate, secrets, error)) return Usage(err, error);
    LaneLogin login;
    login.alternate_key = s.alternate;
    // The alternate key selects pass phrase C, matching the flag passed to LoadLaneSecrets so that
    // the right entry was required.
    login.pass_phrase = s.alternate ? secrets.passphrase_c : secrets.passphrase_a;
    login.password = s.password;
    if (!s.password_file.empty() && !ReadPasswordFile(s.password_file, login.password, error)) {
        return Usage(err, error);
    }
    // Applies to a password from either --password or the file.
    for (char c : login.password) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return Usage(err, "the password holds a control character");
    }

    LaneCrypto crypto;
    if (!crypto.Ok()) {
        err << "vendrix-lane: " << crypto.Error() << "\n";
        Wipe(login.pass_phrase);
        return kExitFailed;
    }
    // Automatic invoice and reference numbers run on from the clock, so reruns differ.
    const std::uint64_t first_sequence = static_cast<std::uint64_t>(std::time(nullptr) % 100000000) * 100;

    if (load) {
        // options.login is a second copy of the secrets, so after RunLoad both that copy and
        // `login` are wiped.
        LoadOptions options;
        options.host = s.host;
        options.port = static_cast<std::uint16_t>(s.port);
        options.login = login;
        options.algorithm = s.algorithm;
        // --timeout is at most 3600 s, so the milliseconds value (at most 3,600,000) fits in an
        // int.
        options.timeout_ms = static_cast<int>(s.timeout_s * 1000);
        options.lanes = static_cast<int>(s.lanes);
        options.count = static_cast<int>(s.count);
        options.interval_ms = static_cast<int>(s.interval_ms);
        options.request = forms[0];
        options.first_sequence = first_sequence;
        const LoadSummary summary = RunLoad(crypto, options);
        Wipe(options.login.pass_phrase);
        Wipe(options.login.password);
        Wipe(login.pass_phrase);
        Wipe(login.password);
        char line[256];
        std::snprintf(line, sizeof line,
                      "%d lanes x %d: %d requests in %.3f s, %.1f per second; approved %d, declined %d, errors %d; "
                      "latency p50 %.2f ms, p99 %.2f ms\n",
                      summary.lanes, summary.count, summary.approved + summary.declined + summary.errors,
                      summary.seconds, summary.per_second, summary.approved, summary.declined, summary.errors,
                      summary.p50_ms, summary.p99_ms);
        out << line << SummaryLine(summary) << "\n";
        out.flush();
        // Exit status 2 when any lane failed to log in or any lane recorded an error, including a
        // connection lost mid-run. Otherwise status 3 if any reply counted as an error.
        if (summary.lanes_failed > 0 || !summary.first_error.empty()) {
            err << "vendrix-lane: load run failed: " << summary.first_error << " (" << summary.lanes_failed
                << " lane(s) could not log in)\n";
            return kExitFailed;
        }
        return summary.errors > 0 ? kExitErrorReply : kExitOk;
    }

    LaneClient client(crypto);
    client.SetAlgorithm(s.algorithm);
    client.SetReplyTimeout(static_cast<int>(s.timeout_s * 1000));
    // The connect timeout is a fixed 10 s, independent of --timeout. Login is attempted only after
    // Connect succeeds.
    const bool logged_in = client.Connect(s.host, static_cast<std::uint16_t>(s.port), 10000) && client.Login(login);
    // The secrets are wiped right after login, whether it succeeded or not.
    Wipe(login.pass_phrase);
    Wipe(login.password);
    if (!logged_in) {
        err << "vendrix-lane: " << client.Error() << "\n";
        return kExitFailed;
    }
    bool error_reply = false;
    // Each request takes the next number, continuing across repeats. If time() % 100000000 is 123,
    // the first sequence is 12300 and later requests get 12301, 12302, and so on.
    std::uint64_t sequence = first_sequence;
    for (long r = 0; r < s.repeat; ++r) {
        for (const auto& form : forms) {
            std::vector<LaneReply> replies;
            // The callback runs for each reply as it arrives, so both the Queued acknowledgement
            // and the final reply are printed. Only a final reply whose status is not Approved,
            // Declined or Success marks the run for exit status 3.
            const bool ok = client.Exchange(form.Realize(sequence++), replies, [&](const LaneReply& reply) {
                PrintReply(out, reply, s.brief);
                if (reply.final && reply.fields.status != "Approved" && reply.fields.status != "Declined" &&
                    reply.fields.status != "Success") {
                    error_reply = true;
                }
            });
            // A failed exchange ends the whole run; the remaining requests and repeats are not
            // sent.
            if (!ok) {
                err << "vendrix-lane: " << form.Command() << ": " << client.Error() << "\n";
                return kExitFailed;
            }
        }
    }
    return error_reply ? kExitErrorReply : kExitOk;
}

}  // namespace vendrix::lane
