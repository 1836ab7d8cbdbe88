/*
 * Implements `vendrix status`. It parses -C and --json, moves into the data directory and loads
 * vendrix.conf to find the status file. It parses that file and judges it against whether its pid
 * is alive and the current time. Every outcome, including each failure before a status exists,
 * goes through Report, which prints text or JSON and returns the verdict code as the exit status.
 */
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "app/Commands.h"
#include "app/SitePublisher.h"
#include "app/SiteStatus.h"
#include "config/PlatformConfig.h"

namespace vendrix {

namespace {

void PrintStatusUsage(std::FILE* out) {
    std::fputs(
        "usage: vendrix status [-C DIR] [--json]\n"
        "Tells how the server of a data directory (the working directory, or DIR) is doing: up,\n"
        "starting, retrying its start-up, in a critical stop, or not running; the lane listener and\n"
        "the lanes connected; the open batch; the reversals waiting; each host's last success and\n"
        "failure; the last batch close. It reads the status file the server keeps beside its lock\n"
        "files (lock_dir in vendrix.conf).\n"
        "  --json   one JSON object instead of the text\n"
        "Exit status: 0 OK, 1 warning (starting, retrying, reversals waiting), 2 critical (critical\n"
        "stop, interfaces stopped, not running), 3 unknown (the status cannot be read or is stale).\n",
        out);
}

bool ProcessAlive(long pid) {
    // Signal 0 only checks the process; EPERM means it exists under another user, so it counts as
    // alive.
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

int Report(const SiteStatus* status, const StatusVerdict& verdict, bool json) {
    const std::string text = json ? StatusReportJson(status, verdict) : StatusReportText(status, verdict);
    std::fputs(text.c_str(), stdout);
    // The verdict code doubles as the exit status.
    return verdict.code;
}

}  // namespace

int RunStatusCommand(int argc, char** argv) {
    bool json = false;
    std::string dir;
    // -h or --help anywhere wins and exits 0; -C without a following argument falls through to the
    // unexpected-argument error.
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            PrintStatusUsage(stdout);
            return kStatusOk;
        }
        if (std::strcmp(argv[i], "--json") == 0) {
            json = true;
        } else if (std::strcmp(argv[i], "-C") == 0 && i + 1 < argc) {
            dir = argv[++i];
        } else {
            std::fprintf(stderr, "vendrix status: unexpected argument '%s' (see vendrix status --help)\n",
                         argv[i]);
            return kStatusUnknown;
        }
    }
    // Changing directory first makes vendrix.conf, and a relative lock_dir within it, resolve
    // against DIR.
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
        return Report(nullptr, {kStatusUnknown, "cannot enter " + dir + ": " + std::strerror(errno)}, json);
    }
    PlatformConfig config;
    std::string error;
    if (!LoadPlatformConfig("vendrix.conf", config, error))
        return Report(nullptr, {kStatusUnknown, error}, json);

    const std::string path = SitePublisher::StatusPath(config);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // A missing status file reads as a server that is not running, hence critical, while any
        // other open failure is unknown.
        if (errno == ENOENT) return Report(nullptr, {kStatusCritical, "not running (no " + path + ")"}, json);
        return Report(nullptr, {kStatusUnknown, "cannot read " + path + ": " + std::strerror(errno)}, json);
    }
    std::ostringstream text;
    text << in.rdbuf();
    SiteStatus status;
    if (!ParseStatusFile(text.str(), status))
        return Report(nullptr, {kStatusUnknown, path + " is not a status file"}, json);
    const StatusVerdict verdict =
        JudgeStatus(status, ProcessAlive(status.pid), static_cast<std::int64_t>(std::time(nullptr)));
    return Report(&status, verdict, json);
}

}  // namespace vendrix
