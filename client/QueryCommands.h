#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "platform/BuildVersion.h"

namespace vendrix {

class OperatorView;
class SettingsFormPicture;

// The command set of the launcher-mode query socket. A request is "COMMAND", RS and a command
// name, matched exactly (case included); anything else gets an empty reply.
//
//   "APP NAME"          the product name for the management application
//   "APP CAPTION"       the operator's current title text
//   "APP SETTINGS FORM" the path of a fresh picture of the Merchant Parameters form, or
//                       "ERROR", RS and the reason
//   "APP LOG LOCATION"  the absolute path of the log directory in use
//   "APP VIEW"          the traffic lines, newest first, joined by US
//
// Threads: Answer runs on the query socket's thread; the borrowed objects must outlive this one.
struct QueryCommandsSetup {
    const OperatorView* view = nullptr;   // null: empty caption and view
    std::string log_location;             // absolute path of the log directory
    SettingsFormPicture* form = nullptr;  // null: the form picture cannot be made
};

class QueryCommands {
public:
    // Room for one message, the closing NUL included; replies hold at most one byte less.
    static constexpr std::size_t kMessageSize = 4096;
    static constexpr const char* kAppName = "Vendrix " VENDRIX_SHORT_VERSION " for Cardnet Voru";

    explicit QueryCommands(QueryCommandsSetup setup);

    // The reply text (without its NUL) to one request text (without its NUL).
    std::string Answer(const std::string& request) const;

    // The traffic lines joined by US, stopping before the line or separator that would make the
    // reply reach kMessageSize bytes with its NUL; no separator at the end.
    static std::string ViewReply(const std::vector<std::string>& lines);

private:
    QueryCommandsSetup setup_;
};

}  // namespace vendrix
