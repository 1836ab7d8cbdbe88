/*
 * Converts a SiteStatus to and from the key=value status file, judges it into a monitoring
 * verdict, and renders it as a text report, a JSON object or Prometheus metrics. The server calls
 * RenderStatusFile and RenderMetrics. The status command parses the file and calls JudgeStatus
 * with the process liveness and the current time. It then passes the status and the verdict to one
 * of the report functions. Local helpers escape or flatten strings for each output format and turn
 * epoch seconds into local time text.
 */
#include "app/SiteStatus.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>

namespace vendrix {

namespace {

// Carriage returns and newlines become spaces, so a value cannot break into a second line the
// parser would read as a key.
std::string OneLine(std::string text) {
    for (char& c : text) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return text;
}

std::int64_t ToInt(const std::string& text) {
    // Base 10 with no end check: text without a leading number yields 0, and trailing characters
    // are ignored, e.g. "42x" gives 42.
    return std::strtoll(text.c_str(), nullptr, 10);
}

std::string TimeText(std::int64_t when) {
    // Zero is the file's marker for no such event, so it prints as never instead of the epoch.
    if (when == 0) return "never";
    const std::time_t t = static_cast<std::time_t>(when);
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        // The unsigned copy keeps bytes of 0x80 and above, which are negative where char is
        // signed, out of the control-character branch, so they pass through unchanged.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Prometheus label values: backslash, quote and newline escaped.
std::string LabelValue(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        // A newline gets its own two-character escape and skips the plain append below.
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

}  // namespace

std::string RenderStatusFile(const SiteStatus& s) {
    std::ostringstream out;
    out << "pid=" << s.pid << "\nwritten=" << s.written << "\nstarted=" << s.started << "\nmode=" << s.mode
        << "\nstate=" << s.state << "\ndetail=" << OneLine(s.detail) << "\nlisten_port=" << s.listen_port
        << "\nlistening=" << (s.listening ? 1 : 0) << "\nlanes=" << s.lanes << "\nbatch=" << s.batch
        << "\nbatch_items=" << s.batch_items << "\nbatch_total=" << s.batch_total
        << "\nreversals_waiting=" << s.reversals_waiting << "\nreversals_oldest=" << s.reversals_oldest
        << "\nclose_time=" << s.close_time << "\nclose_batch=" << s.close_batch
        << "\nclose_result=" << s.close_result << "\n";
    // Each host is one line with the name last, so a name holding spaces survives: last_ok,
    // last_failure, then the rest of the line.
    for (const SiteMetrics::Host& h : s.hosts)
        out << "host=" << h.last_ok << " " << h.last_failure << " " << OneLine(h.name) << "\n";
    return out.str();
}

bool ParseStatusFile(const std::string& text, SiteStatus& out) {
    // Resetting first means keys missing from the text keep their defaults, and hosts do not pile
    // onto an earlier parse.
    out = SiteStatus{};
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Splitting at the first '=' lets values themselves contain '='; lines without one, and
        // unknown keys, are skipped.
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (key == "pid")
            out.pid = static_cast<long>(ToInt(value));
        else if (key == "written")
            out.written = ToInt(value);
        else if (key == "started")
            out.started = ToInt(value);
        else if (key == "mode")
            out.mode = value;
        else if (key == "state")
            out.state = value;
        else if (key == "detail")
            out.detail = value;
        else if (key == "listen_port")
            out.listen_port = static_cast<int>(ToInt(value));
        else if (key == "listening")
            out.listening = value == "1";
        else if (key == "lanes")
            out.lanes = static_cast<int>(ToInt(value));
        else if (key == "batch")
            out.batch = static_cast<int>(ToInt(value));
        else if (key == "batch_items")
            out.batch_items = static_cast<int>(ToInt(value));
        else if (key == "batch_total")
            out.batch_total = value;
        else if (key == "reversals_waiting")
            out.reversals_waiting = static_cast<int>(ToInt(value));
        else if (key == "reversals_oldest")
            out.reversals_oldest = ToInt(value);
        else if (key == "close_time")
            out.close_time = ToInt(value);
        else if (key == "close_batch")
            out.close_batch = static_cast<int>(ToInt(value));
        else if (key == "close_result")
            out.close_result = value;
        else if (key == "host") {
            std::istringstream words(value);
            SiteMetrics::Host host;
            words >> host.last_ok >> host.last_failure;
            // Drops the single space after last_failure so the name keeps any later spaces, e.g.
            // "host=5 0 main host" gives the name "main host".
            words.get();
            std::getline(words, host.name);
            out.hosts.push_back(host);
        }
    }
    // A text lacking any of pid, written or state is rejected even if other keys parsed.
    return out.pid > 0 && out.written > 0 && !out.state.empty();
}

StatusVerdict JudgeStatus(const SiteStatus& s, bool running, std::int64_t now) {
    // A dead process is critical whatever state it last wrote; the critical-stop detail is added
    // so that reason is not lost.
    if (!running) {
        const std::string last = s.state == "critical_stop" ? " after a critical stop: " + s.detail : "";
        return {kStatusCritical, "not running (last seen " + TimeText(s.written) + ")" + last, false};
    }
    // Staleness is checked before the state so an old "up" is not trusted: written 1000060 and now
    // 1000100 give 40 s, above 30, hence unknown.
    if (now - s.written > kStatusStaleSeconds) {
        return {kStatusUnknown,
                "status not refreshed for " + std::to_string(now - s.written) + " s (pid " +
                    std::to_string(s.pid) + ")",
                true};
    }
    if (s.state == "critical_stop") return {kStatusCritical, "critical stop: " + s.detail, true};
    if (s.state == "stopped")
        return {kStatusCritical, "interfaces stopped" + (s.detail.empty() ? "" : ": " + s.detail), true};
    if (s.state == "retrying") return {kStatusWarning, "start-up failed, retrying: " + s.detail, true};
    if (s.state == "starting") return {kStatusWarning, "starting", true};
    if (s.state == "stopping") return {kStatusWarning, "stopping", true};
    // Any state outside the known set is unknown rather than OK.
    if (s.state != "up") return {kStatusUnknown, "unknown state '" + s.state + "'", true};
    // The plural is used whenever lanes is not 1, so 0 gives "up, 0 lanes".
    std::string summary = "up, " + std::to_string(s.lanes) + " lane" + (s.lanes == 1 ? "" : "s");
    // A stopped listener outranks waiting reversals, since only the first warning found is
    // reported.
    if (!s.listening) return {kStatusWarning, summary + ", the lane listener is not running", true};
    if (s.reversals_waiting > 0) {
        return {kStatusWarning,
                summary + ", " + std::to_string(s.reversals_waiting) + " reversal" +
                    (s.reversals_waiting == 1 ? "" : "s") + " waiting since " + TimeText(s.reversals_oldest),
                true};
    }
    return {kStatusOk, summary, true};
}

std::string StatusReportText(const SiteStatus* s, const StatusVerdict& v) {
    // Indexed by the verdict code, in the order kStatusOk through kStatusUnknown (0 to 3).
    static const char* kWords[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
    std::ostringstream out;
    out << "vendrix " << kWords[v.code] << ": " << v.summary << "\n";
    if (s == nullptr) return out.str();
    // Without a running process the lines below come from the last file, so the process and
    // listener details, which held only while it ran, are left out.
    if (!v.running) out << "  as last seen by the server:\n";
    if (v.running) {
        out << "  process:   pid " << s->pid << ", " << s->mode << ", started " << TimeText(s->started)
            << "\n";
        out << "  listener:  "
            << (s->listening ? "port " + std::to_string(s->listen_port) : std::string("not running")) << ", "
            << s->lanes << " lane" << (s->lanes == 1 ? "" : "s") << " connected\n";
    }
    char batch[16];
    // Three digits with leading zeros, e.g. batch 7 prints as 007; the 16-byte buffer is reused
    // for the close batch.
    std::snprintf(batch, sizeof batch, "%03d", s->batch);
    out << "  batch:     " << batch << " open, " << s->batch_items << " item"
        << (s->batch_items == 1 ? "" : "s") << ", net "
        << (s->batch_total.empty() ? "unknown" : s->batch_total) << "\n";
    out << "  reversals: " << s->reversals_waiting << " waiting";
    if (s->reversals_waiting > 0) out << ", oldest since " << TimeText(s->reversals_oldest);
    out << "\n";
    for (const SiteMetrics::Host& h : s->hosts)
        out << "  host:      " << h.name << ": last success " << TimeText(h.last_ok) << ", last failure "
            << TimeText(h.last_failure) << "\n";
    // A close_time of 0 marks no close since start, so no batch or result is shown.
    if (s->close_time != 0) {
        std::snprintf(batch, sizeof batch, "%03d", s->close_batch);
        out << "  last close: " << TimeText(s->close_time) << ", batch " << batch << ", " << s->close_result
            << "\n";
    } else {
        out << "  last close: none since start\n";
    }
    out << "  status as of " << TimeText(s->written) << "\n";
    return out.str();
}

std::string StatusReportJson(const SiteStatus* s, const StatusVerdict& v) {
    std::ostringstream out;
    // code, summary and running are always present, so a script can read the verdict even when no
    // status file could be read.
    out << "{\"code\":" << v.code << ",\"summary\":" << JsonString(v.summary)
        << ",\"running\":" << (v.running ? "true" : "false");
    // All other fields appear only with a status; numbers are written bare and strings go through
    // JsonString.
    if (s != nullptr) {
        out << ",\"pid\":" << s->pid << ",\"written\":" << s->written << ",\"started\":" << s->started
            << ",\"mode\":" << JsonString(s->mode) << ",\"state\":" << JsonString(s->state)
            << ",\"detail\":" << JsonString(s->detail) << ",\"listen_port\":" << s->listen_port
            << ",\"listening\":" << (s->listening ? "true" : "false") << ",\"lanes\":" << s->lanes
            << ",\"batch\":" << s->batch << ",\"batch_items\":" << s->batch_items
            << ",\"batch_total\":" << JsonString(s->batch_total)
            << ",\"reversals_waiting\":" << s->reversals_waiting
            << ",\"reversals_oldest\":" << s->reversals_oldest << ",\"hosts\":[";
        for (std::size_t i = 0; i < s->hosts.size(); ++i) {
            const SiteMetrics::Host& h = s->hosts[i];
            out << (i ? "," : "") << "{\"name\":" << JsonString(h.name) << ",\"last_ok\":" << h.last_ok
                << ",\"last_failure\":" << h.last_failure << "}";
        }
        out << "],\"last_close\":";
        // No close yet gives last_close null rather than an object of zeros.
        if (s->close_time == 0) {
            out << "null";
        } else {
            out << "{\"time\":" << s->close_time << ",\"batch\":" << s->close_batch
                << ",\"result\":" << JsonString(s->close_result) << "}";
        }
    }
    out << "}\n";
    return out.str();
}

std::string RenderMetrics(const SiteStatus& s, const SiteMetrics::Snapshot& m) {
    std::ostringstream out;
    out << "# HELP vendrix_operations_total Requests answered, by kind and outcome.\n"
           "# TYPE vendrix_operations_total counter\n";
    // Every operation and outcome pair gets a line, zero counts included, so each series exists
    // from the first write.
    for (int o = 0; o < SiteMetrics::kOperations; ++o) {
        for (int r = 0; r < SiteMetrics::kOutcomes; ++r) {
            out << "vendrix_operations_total{operation=\""
                << SiteMetrics::Name(static_cast<SiteMetrics::Operation>(o)) << "\",outcome=\""
                << SiteMetrics::Name(static_cast<SiteMetrics::Outcome>(r)) << "\"} " << m.operations[o][r]
                << "\n";
        }
    }
    out << "# HELP vendrix_host_exchange_seconds Time of one authorization exchange with the host.\n"
           "# TYPE vendrix_host_exchange_seconds histogram\n";
    std::uint64_t cumulative = 0;
    // Counts are summed as they go because Prometheus buckets are cumulative; bounds in ms print
    // in seconds with %g, and any bucket past the last bound is +Inf.
    for (std::size_t b = 0; b < m.latency_buckets.size(); ++b) {
        cumulative += m.latency_buckets[b];
        char le[32];
        if (b < SiteMetrics::kLatencyBoundsMs.size()) {
            std::snprintf(le, sizeof le, "%g", SiteMetrics::kLatencyBoundsMs[b] / 1000.0);
        } else {
            std::snprintf(le, sizeof le, "+Inf");
        }
        // E.g. counts 3, 5, 2 over bounds 100 and 500 ms give le 0.1 with 3, le 0.5 with 8 and
        // +Inf with 10.
        out << "vendrix_host_exchange_seconds_bucket{le=\"" << le << "\"} " << cumulative << "\n";
    }
    char sum[32];
    // The sum is kept in ms; 1234 ms prints as 1.234.
    std::snprintf(sum, sizeof sum, "%.3f", static_cast<double>(m.latency_sum_ms) / 1000.0);
    out << "vendrix_host_exchange_seconds_sum " << sum << "\n";
    out << "vendrix_host_exchange_seconds_count " << m.latency_count << "\n";

    const int reversal = static_cast<int>(SiteMetrics::Operation::Reversal);
    // Completed means the host answered either way: approved plus declined, with other outcomes
    // left out.
    const std::uint64_t completed = m.operations[reversal][static_cast<int>(SiteMetrics::Outcome::Approved)] +
                                    m.operations[reversal][static_cast<int>(SiteMetrics::Outcome::Declined)];
    out << "# HELP vendrix_reversals_completed_total Reversals the host answered.\n"
           "# TYPE vendrix_reversals_completed_total counter\n"
           "vendrix_reversals_completed_total "
        << completed << "\n";
    // Writes the HELP and TYPE lines and one unlabelled sample for a gauge.
    auto gauge = [&out](const char* name, const char* help, const std::string& value) {
        out << "# HELP " << name << " " << help << "\n# TYPE " << name << " gauge\n"
            << name << " " << value << "\n";
    };
    gauge("vendrix_reversals_waiting", "Reversals not yet answered by the host.",
          std::to_string(s.reversals_waiting));
    gauge("vendrix_lanes_connected", "Lanes connected now.", std::to_string(s.lanes));
    gauge("vendrix_open_batch_number", "Number of the open batch.", std::to_string(s.batch));
    gauge("vendrix_open_batch_items", "Items in the open batch.", std::to_string(s.batch_items));
    // An unreadable total is empty and has no number to show, so this gauge is left out.
    if (!s.batch_total.empty())
        gauge("vendrix_open_batch_total", "Net total of the open batch.", s.batch_total);
    gauge("vendrix_up", "1 while the interfaces are up.", s.state == "up" ? "1" : "0");
    gauge("vendrix_critical_stop", "1 while a critical stop is in force.",
          s.state == "critical_stop" ? "1" : "0");
    out << "# HELP vendrix_host_last_success_timestamp_seconds Last answer from a host.\n"
           "# TYPE vendrix_host_last_success_timestamp_seconds gauge\n";
    // Host timestamps come from the metrics snapshot passed in, not from the status, with names
    // escaped for a label value.
    for (const SiteMetrics::Host& h : m.hosts)
        out << "vendrix_host_last_success_timestamp_seconds{host=\"" << LabelValue(h.name) << "\"} "
            << h.last_ok << "\n";
    out << "# HELP vendrix_host_last_failure_timestamp_seconds Last failed exchange with a host.\n"
           "# TYPE vendrix_host_last_failure_timestamp_seconds gauge\n";
    for (const SiteMetrics::Host& h : m.hosts)
        out << "vendrix_host_last_failure_timestamp_seconds{host=\"" << LabelValue(h.name) << "\"} "
            << h.last_failure << "\n";
    return out.str();
}

}  // namespace vendrix
