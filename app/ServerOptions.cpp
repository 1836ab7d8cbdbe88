/*
 * Turns the server's command-line words into ServerOptions, resetting it first and stopping at the
 * first word it refuses.
 */
#include "app/ServerOptions.h"

namespace vendrix {

bool ParseServerOptions(int argc, char** argv, ServerOptions& options, std::string& error) {
    options = ServerOptions{};
    // Starts at index 0, so argv must not include the program name. A repeated "/id=" keeps the
    // last name given.
    for (int i = 0; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--help" || word == "-h") {
            options.help = true;
        } else if (word == "--version") {
            options.version = true;
        } else if (word == "/started_as_service") {
            options.service = true;
        } else if (word.rfind("/id=", 0) == 0) {
            // A size of 4 means the word is exactly "/id=" with nothing after it.
            if (word.size() == 4) {
                error = "/id= needs a name";
                return false;
            }
            options.launcher_id = word.substr(4);
        } else {
            error = "unknown argument '" + word + "' (see vendrix --help)";
            return false;
        }
    }
    return true;
}

}  // namespace vendrix
