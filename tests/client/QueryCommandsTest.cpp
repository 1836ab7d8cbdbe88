// The query socket's command set and reply texts, as pure functions of the request.
#include <gtest/gtest.h>

#include "client/OperatorView.h"
#include "client/QueryCommands.h"
#include "client/QuerySocketServer.h"

namespace vendrix {
namespace {

// Every answered request starts with this exact prefix. The separator byte cannot be replaced by a
// space, and the word must be upper case.
const std::string kCommand = "COMMAND\x1E";
const std::string kError = "ERROR\x1E";
// Separator placed between traffic lines in the APP VIEW reply, never after the last one.
constexpr char kUs = '\x1F';

// Returns whatever the test stores, so each reply can be compared to fixed text.
class FixedView : public OperatorView {
public:
    std::string Caption() const override { return caption; }
    std::vector<std::string> TrafficLines() const override { return lines; }
    std::string caption;
    std::vector<std::string> lines;
};

TEST(QueryCommands, AnswersEachCommandExactlyAndNothingElse) {
    FixedView view;
    view.caption = "  Vendrix 5.20 Corner  #Requests-> 0    #Sockets-> 1     10:11:12";
    view.lines = {"[01/02/26 10:11:12] Auth Response Received (IP) from FDMS.",
                  "[01/02/26 10:11:11] Sending Auth Request (IP) to FDMS.", "third"};
    // The third setup member is null. Under that setup, APP SETTINGS FORM answers with the dialog
    // error.
    const QueryCommands commands(QueryCommandsSetup{&view, "/srv/shop/CORVANE_LOGS", nullptr});
    struct Case {
        std::string request;
        std::string reply;
    };
    // Only an exact upper-case command name after the exact prefix gets a reply. Lower case, a
    // trailing space, a missing or altered prefix, a bare prefix, a partial name and an empty
    // request all give an empty reply.
    const Case cases[] = {
        {kCommand + "APP NAME", "Vendrix 5.07 for Cardnet Voru"},
        {kCommand + "APP CAPTION", view.caption},
        {kCommand + "APP LOG LOCATION", "/srv/shop/CORVANE_LOGS"},
        {kCommand + "APP VIEW", view.lines[0] + "\x1F" + view.lines[1] + "\x1F" + "third"},
        {kCommand + "APP SETTINGS FORM", kError + "Failed to create dialog window."},
        {kCommand + "app name", ""},
        {kCommand + "APP NAME ", ""},
        {"COMMAND APP NAME", ""},
        {"APP NAME", ""},
        {std::string("command\x1E") + "APP NAME", ""},
        {kCommand, ""},
        {kCommand + "APP", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(commands.Answer(c.request), c.reply) << c.request;

    // With no traffic lines, APP VIEW answers empty rather than with a separator.
    view.lines.clear();
    EXPECT_EQ(commands.Answer(kCommand + "APP VIEW"), "");
}

TEST(QueryCommands, ViewReplyStopsBeforeTheLineThatWouldNotFit) {
    // 4093 bytes, plus one separator, plus "y" makes exactly 4095, the largest reply.
    const std::string x4093(4093, 'x');
    const std::string x4094(4094, 'x');
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        std::string reply;
    };
    // A line either fits whole with its separator or ends the reply. 4093+1+2 is 4096, so "yz" is
    // dropped. With x4094, only the separator would fit, and no trailing separator is added. After
    // a line that does not fit, "b" is not added even though it would fit.
    const Case cases[] = {
        {"no lines", {}, ""},
        {"three lines", {"a", "b", "c"}, std::string("a") + kUs + "b" + kUs + "c"},
        {"one line of exactly 4095", {std::string(4095, 'x')}, std::string(4095, 'x')},
        {"one line of 4096", {std::string(4096, 'x')}, ""},
        {"second line just fits", {x4093, "y"}, x4093 + kUs + "y"},
        {"second line one too long", {x4093, "yz"}, x4093},
        {"only the separator would fit", {x4094, "y"}, x4094},
        {"a long line ends the reply", {"a", std::string(5000, 'y'), "b"}, "a"},
    };
    for (const Case& c : cases) {
        const std::string reply = QueryCommands::ViewReply(c.lines);
        EXPECT_EQ(reply, c.reply) << c.what;
        // No case may exceed 4095 bytes.
        EXPECT_LE(reply.size(), 4095u) << c.what;
    }
}

TEST(QueryCommands, InstanceNameIsTheReversedProcessIdInLetters) {
    // The letter count before the underscore equals the digit count: 1230 gives 4, 7 gives 1, 100
    // gives 3, 4194304 gives 7.
    EXPECT_EQ(QuerySocketServer::InstanceName(1230), "JCBA_CorvaneAppDirectory");
    EXPECT_EQ(QuerySocketServer::InstanceName(7), "G_CorvaneAppDirectory");
    EXPECT_EQ(QuerySocketServer::InstanceName(100), "JJA_CorvaneAppDirectory");
    EXPECT_EQ(QuerySocketServer::InstanceName(4194304), "DJCDIAD_CorvaneAppDirectory");
}

}  // namespace
}  // namespace vendrix
