#pragma once
#include <string>

namespace vendrix {

// Platform settings from vendrix.conf ("key = value" lines; "#" starts a comment anywhere on a
// line; blank lines and the blanks around key and value are ignored; a key given twice takes
// its last value). A missing file means all defaults; an unknown key or a bad value is an
// error naming the key and the line. Adding a key: a member here with its default and a row
// in the key table of PlatformConfig.cpp.
struct PlatformConfig {
    int listen_port = 9000;
    std::string ca_file;
    std::string fixed_host_1;
    std::string fixed_host_2;
    std::string lock_dir = "/run/lock";
    // metrics_file: where the server keeps its counters in the Prometheus text format (rewritten
    // every few seconds); empty: none are written.
    std::string metrics_file;
    // Launcher mode: the status file the management application reads (open items in batch).
    std::string launcher_status_file = "vendrix.status";
    // Launcher mode: the query socket's directory (not world-writable) and where the settings
    // form pictures go (made mode 0750 when missing).
    std::string pipe_dir = ".";
    std::string documents_dir = "documents";
    // The dial backup port: empty for /dev/ttyS<N-1> of MODEM COM PORT N, an absolute tty
    // path, or "rfc2217://HOST:PORT" for a network serial port.
    std::string modem_device;
    // lane_ciphers: the session-key algorithms accepted from lanes ("rc4", "3des", comma
    // separated; "3des" covers the two- and three-key forms).
    bool lane_rc4 = true;
    bool lane_3des = true;
    // allow_core_dumps ("yes"/"no"): a core file holds card data and keys, so the server turns
    // them off at start unless this is set for debugging.
    bool allow_core_dumps = false;
    // log_retention_days: daily log files older than this many days are removed (at start and
    // once a day).
    int log_retention_days = 400;
    // start_retry_seconds: a service whose interface start-up failed for a reason that may pass
    // tries again after this pause, doubling it on each failure up to five minutes.
    int start_retry_seconds = 30;
};

// Reads `path` into `out`. False with a one-line `error` on a bad file.
bool LoadPlatformConfig(const std::string& path, PlatformConfig& out, std::string& error);

// The same for the file's text; `path` only names the file in messages. Pure; any thread.
bool ParsePlatformConfig(const std::string& text, const std::string& path, PlatformConfig& out, std::string& error);

}  // namespace vendrix
