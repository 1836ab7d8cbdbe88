// vendrix query: asks a launcher-mode server over its query socket and prints the reply.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/Commands.h"
#include "client/QueryCommands.h"
#include "client/QuerySocketServer.h"
#include "config/PlatformConfig.h"
#include "platform/ControlChars.h"
#include "platform/FileDescriptor.h"

namespace vendrix {

namespace {

constexpr const char* kConfigFile = "vendrix.conf";
// The wait covers only the poll in Ask; the "30 seconds" in Ask's timeout message is written out
// by hand and must change with this value.
constexpr int kReplyWaitMs = 30000;  // a settings form picture takes a moment to render
// An empty reply to one of these exact, case-sensitive names prints nothing and exits 0; an empty
// reply to any other command is taken to mean the server does not know it.
const char* const kKnownCommands[] = {"APP NAME", "APP CAPTION", "APP SETTINGS FORM", "APP LOG LOCATION",
                                      "APP VIEW"};

void PrintUsage(std::FILE* out) {
    std::fputs(
        "usage: vendrix query [--pid PID | --socket PATH] COMMAND\n"
        "Asks a server running in launcher mode over its query socket and prints the reply.\n"
        "COMMAND is one of \"APP NAME\", \"APP CAPTION\", \"APP LOG LOCATION\", \"APP VIEW\" (one line\n"
        "per traffic line) or \"APP SETTINGS FORM\" (the path of a fresh picture of the form).\n"
        "Without --pid or --socket the only query socket in pipe_dir (vendrix.conf in the working\n"
        "directory) is used.\n"
        "  --pid PID       the server with this process id\n"
        "  --socket PATH   the query socket at PATH\n",
        out);
}

// Usage mistakes exit with 2, apart from the 1 used for connection, config and reply failures.
int BadUse(const std::string& reason) {
    std::fprintf(stderr, "vendrix query: %s (see vendrix query --help)\n", reason.c_str());
    return 2;
}

bool ParsePid(const std::string& text, pid_t& pid) {
    // Nine digits at most keeps std::stol within range, and the digit loop rejects signs and
    // blanks: "123" gives 123, "-5" fails at '-', and "0" parses but fails the pid > 0 test.
    if (text.empty() || text.size() > 9) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    pid = static_cast<pid_t>(std::stol(text));
    return pid > 0;
}

// Connects to the socket at `path`; false with `error` when nobody answers there.
bool Connect(const std::string& path, std::optional<FileDescriptor>& fd, std::string& error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, which the zeroed address supplies, so a path
    // exactly sizeof sun_path bytes long is refused.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        error = path + ": path too long for a socket";
        return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    // SOCK_SEQPACKET keeps message boundaries, so the single recv in Ask receives one whole reply.
    fd.emplace(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd->Valid() ||
        ::connect(fd->Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = "cannot connect to " + path + ": " + std::strerror(errno);
        // Resetting closes the descriptor, so a false return always leaves `fd` empty.
        fd.reset();
        return false;
    }
    return true;
}

// The one live query socket in `dir`; sockets that nobody answers on (left by a server that
// died) do not count.
bool FindOnlySocket(const std::string& dir, std::optional<FileDescriptor>& fd, std::string& error) {
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) {
        error = dir + ": " + std::strerror(errno);
        return false;
    }
    std::vector<std::string> candidates;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        // lstat does not follow symbolic links, so only real socket entries with an instance name
        // become candidates.
        struct stat st {};
        if (QuerySocketServer::IsInstanceName(name) && ::lstat((dir + "/" + name).c_str(), &st) == 0 &&
            S_ISSOCK(st.st_mode))
            candidates.push_back(name);
    }
    ::closedir(listing);
    std::vector<std::string> live;
    for (const std::string& name : candidates) {
        std::optional<FileDescriptor> probe;
        std::string ignored;
        // Each candidate is probed with a real connect; sockets where the connect fails are left
        // out.
        if (Connect(dir + "/" + name, probe, ignored)) {
            live.push_back(name);
            // Only the first live connection is handed to `fd`; the other probes close when
            // `probe` goes out of scope.
            if (live.size() == 1) fd.emplace(probe->Release());
        }
    }
    if (live.size() == 1) return true;
    // With two or more live servers, the kept first connection is closed too, so the caller gets
    // no descriptor.
    fd.reset();
    if (live.empty()) {
        error = "no server answers on a query socket in " + dir + " (is one running in launcher mode?)";
    } else {
        error = "several servers answer in " + dir + ":";
        for (const std::string& name : live) error += " " + name;
        error += "; choose one with --pid or --socket";
    }
    return false;
}

// Sends one request and waits for its reply; false with `error` on failure.
bool Ask(int fd, const std::string& command, std::string& reply, std::string& error) {
    // The request is "COMMAND", ctl::RS, the command and a NUL; that whole size, NUL included,
    // must fit in kMessageSize.
    std::string request = std::string("COMMAND") + ctl::RS + command;
    request.push_back('\0');
    if (request.size() > QueryCommands::kMessageSize) {
        error = "command too long";
        return false;
    }
    // MSG_NOSIGNAL makes a closed peer end in an error rather than SIGPIPE; a partial send counts
    // as a failure.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        error = std::string("cannot send the request: ") + std::strerror(errno);
        return false;
    }
    pollfd p{fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, kReplyWaitMs);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
        error = ready == 0 ? "no reply within 30 seconds" : std::string("poll: ") + std::strerror(errno);
        return false;
    }
    char buffer[QueryCommands::kMessageSize];
    const ssize_t received = ::recv(fd, buffer, sizeof buffer, 0);
    if (received <= 0) {
        error =
            received == 0 ? "the server closed the connection" : std::string("recv: ") + std::strerror(errno);
        return false;
    }
    const void* nul = std::memchr(buffer, '\0', static_cast<std::size_t>(received));
    // The reply ends at the first NUL, or spans all received bytes when none was sent.
    reply.assign(buffer, nul ? static_cast<const char*>(nul) - buffer : received);
    return true;
}

}  // namespace

int RunQueryCommand(int argc, char** argv) {
    std::string pid_text;
    std::string socket_path;
    std::string command;
    bool have_command = false;
    for (int i = 0; i < argc; ++i) {
        const std::string word = argv[i];
        // --help stops everything at once, even after other words.
        if (word == "--help" || word == "-h") {
            PrintUsage(stdout);
            return 0;
        }
        if (word == "--pid" || word == "--socket") {
            if (i + 1 >= argc) return BadUse(word + " needs a value");
            (word == "--pid" ? pid_text : socket_path) = argv[++i];
        } else if (!have_command) {
            command = word;
            have_command = true;
        } else {
            return BadUse("one COMMAND only; quote a command with blanks, e.g. \"APP VIEW\"");
        }
    }
    // An empty word given as the command is refused like a missing one.
    if (!have_command || command.empty()) return BadUse("no COMMAND");
    if (!pid_text.empty() && !socket_path.empty()) return BadUse("--pid and --socket exclude each other");
    pid_t pid = 0;
    if (!pid_text.empty() && !ParsePid(pid_text, pid)) return BadUse("--pid needs a process id");

    std::optional<FileDescriptor> fd;
    std::string error;
    bool connected = false;
    // --socket skips the config file; otherwise --pid names the socket from InstanceName(pid) in
    // pipe_dir, and without it FindOnlySocket scans that directory.
    if (!socket_path.empty()) {
        connected = Connect(socket_path, fd, error);
    } else {
        PlatformConfig config;
        if (!LoadPlatformConfig(kConfigFile, config, error)) {
            std::fprintf(stderr, "vendrix query: %s\n", error.c_str());
            return 1;
        }
        connected = pid > 0 ? Connect(config.pipe_dir + "/" + QuerySocketServer::InstanceName(pid), fd, error)
                            : FindOnlySocket(config.pipe_dir, fd, error);
    }
    std::string reply;
    // Each connect path leaves `fd` set whenever it returns true, so fd-> is reached only after a
    // successful connect.
    if (!connected || !Ask(fd->Get(), command, reply, error)) {
        std::fprintf(stderr, "vendrix query: %s\n", error.c_str());
        return 1;
    }

    const std::string error_prefix = std::string("ERROR") + ctl::RS;
    // Error replies start with "ERROR" and ctl::RS; only the text after them is printed.
    if (reply.compare(0, error_prefix.size(), error_prefix) == 0) {
        std::fprintf(stderr, "vendrix query: ERROR: %s\n", reply.c_str() + error_prefix.size());
        return 1;
    }
    bool known = false;
    for (const char* name : kKnownCommands) known = known || command == name;
    if (reply.empty() && !known) {
        std::fprintf(stderr, "vendrix query: empty reply: the server knows no command \"%s\"\n",
                     command.c_str());
        return 1;
    }
    // The view's lines arrive joined by ctl::US and are printed one per line.
    if (command == "APP VIEW") {
        for (char& c : reply) {
            if (c == ctl::US) c = '\n';
        }
    }
    // An empty reply to a known command prints nothing and still succeeds.
    if (!reply.empty()) std::printf("%s\n", reply.c_str());
    return 0;
}

}  // namespace vendrix
