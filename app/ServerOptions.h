#pragma once
#include <string>

namespace vendrix {

// The server's command line: "/started_as_service" (service mode) and "/id=NAME" (launcher
// mode, as the management application starts it), in any order; "--help" and "--version" ask
// for a text instead of a server.
struct ServerOptions {
    bool help = false;
    bool version = false;
    bool service = false;
    std::string launcher_id;  // empty: not in launcher mode

    bool Launcher() const { return !launcher_id.empty(); }
};

// Reads the words after the program name. False with a one-line `error` on a word it does not
// know or an "/id=" without a name.
bool ParseServerOptions(int argc, char** argv, ServerOptions& options, std::string& error);

}  // namespace vendrix
