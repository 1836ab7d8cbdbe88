/*
 * Answers the query socket's commands. Answer strips the "COMMAND" RS prefix, matches the rest
 * exactly, and reads the caption, the traffic lines or a fresh form picture from the borrowed
 * objects. A missing object gives an empty reply, or the form's error reply. ViewReply packs the
 * traffic lines into one message.
 */
#include "client/QueryCommands.h"

#include "client/OperatorView.h"
#include "client/SettingsFormPicture.h"
#include "platform/ControlChars.h"

namespace vendrix {

QueryCommands::QueryCommands(QueryCommandsSetup setup) : setup_(std::move(setup)) {}

std::string QueryCommands::Answer(const std::string& request) const {
    const std::string prefix = std::string("COMMAND") + ctl::RS;
    if (request.compare(0, prefix.size(), prefix) != 0) return {};
    const std::string name = request.substr(prefix.size());
    if (name == "APP NAME") return kAppName;
    if (name == "APP CAPTION") return setup_.view ? setup_.view->Caption() : std::string();
    if (name == "APP SETTINGS FORM") {
        return setup_.form ? setup_.form->Create()
                           : SettingsFormPicture::ErrorReply(SettingsFormPicture::kDialogFailedText);
    }
    if (name == "APP LOG LOCATION") return setup_.log_location;
    if (name == "APP VIEW") return setup_.view ? ViewReply(setup_.view->TrafficLines()) : std::string();
    return {};
}

std::string QueryCommands::ViewReply(const std::vector<std::string>& lines) {
    const std::size_t limit = kMessageSize - 1;  // room for the NUL
    std::string reply;
    // Example: with a limit of 4095 and lines of 4000 and 200 characters, the second needs 4201
    // bytes, so the reply is the first line alone. The break also drops any shorter lines after
    // it.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::size_t separator = i > 0 ? 1 : 0;
        // A separator that would be left without its line is not written at all.
        if (reply.size() + separator + lines[i].size() > limit) break;
        if (separator) reply += ctl::US;
        reply += lines[i];
    }
    return reply;
}

}  // namespace vendrix
