// The real server binary choosing its operator: the window where a display is set (here Qt's
// off-screen platform), the console with "--console" or when the display cannot be opened.
#include <stdlib.h>

#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "support/AppTestSupport.h"
#include "config/ParameterStore.h"
#include "crypto/CryptoContext.h"
#include "crypto/Secrets.h"

namespace vendrix {
namespace {

using namespace apptest;

constexpr const char* kUp = "Interfaces initialized successfully.";
constexpr const char* kConsoleTitle = "  Vendrix 5.20 Lane Shop  #Requests-> 0";

// Sets environment variables for the children started in its lifetime and restores them after.
class ScopedEnv {
public:
    void Set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

class WindowProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(MakeSiteKeys(dir_.Path(), error)) << error;
        fs::create_directory(dir_.Path() / "locks");
        port_ = FreePort();
        WriteSiteConf(dir_, port_, "fixed_host_1 = 127.0.0.1:1\n");
        ParameterStore store = ParameterStore::Defaults();
        // Fixed hosts instead of a service discovery: the dispatcher starts without a host.
        for (const auto& [k, v] : std::map<unsigned, std::string>{
                 {kMerchantId, "ABC123456789"}, {kConnectOnStartup, "Y"}, {kPartnerName, "Lane Shop"}})
            ASSERT_TRUE(store.SetValue(k, v));
        WriteFile(dir_.File("vendrix.params"), store.Serialize() + "\n", 0600);
    }

    std::string Log() const { return LogText(dir_.Path()); }

    void StopWithSigterm(ServerProcess& server) {
        server.Signal(SIGTERM);
        EXPECT_EQ(server.Wait(), 0) << server.Err();
        EXPECT_NE(Log().find("Interfaces Stopped."), std::string::npos) << Log();
        EXPECT_NE(Log().find("Server Shutdown . . ."), std::string::npos);
    }

    ScratchDir dir_;
    int port_ = 0;
};

TEST_F(WindowProcessTest, WithADisplayTheWindowIsTheOperator) {
    ScopedEnv env;
    env.Set("DISPLAY", ":vendrix-test");  // any display: the platform is the off-screen one
    env.Set("QT_QPA_PLATFORM", "offscreen");
    ServerProcess server(dir_.Path(), {});
    ASSERT_TRUE(WaitUntil([&] { return Log().find(kUp) != std::string::npos; })) << Log() << server.Err();
    EXPECT_TRUE(CanConnect(port_));
    // Nothing goes to the terminal: the title and the progress are in the window.
    EXPECT_EQ(server.Out().find("OFFLINE"), std::string::npos) << server.Out();
    EXPECT_EQ(server.Out().find("Initializing Client TCP/IP Interface"), std::string::npos);
    StopWithSigterm(server);
    EXPECT_FALSE(CanConnect(port_));
}

TEST_F(WindowProcessTest, ConsoleWhenAskedOrWhenTheDisplayCannotBeOpened) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* display;
        const char* err_part;
    };
    const Case cases[] = {
        {"--console", {"--console"}, ":vendrix-test", nullptr},
        {"display that does not open", {}, ":9876", "no operator window (cannot open the display :9876)"},
        {"no display", {}, nullptr, nullptr},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv env;
        env.Set("DISPLAY", c.display);
        env.Set("WAYLAND_DISPLAY", nullptr);
        env.Set("QT_QPA_PLATFORM", nullptr);
        ServerProcess server(dir_.Path(), c.args, std::to_string(++run));  // own output files per run
        ASSERT_TRUE(WaitUntil([&] { return server.Out().find(kConsoleTitle) != std::string::npos; }))
            << server.Out() << server.Err();
        if (c.err_part) {
            EXPECT_NE(server.Err().find(c.err_part), std::string::npos) << server.Err();
        }
        StopWithSigterm(server);
        fs::remove_all(dir_.Path() / "CORVANE_LOGS");
    }
}

}  // namespace
}  // namespace vendrix
