// The instance guard, the launcher status file, the command line and the status file setting.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/AppTestSupport.h"
#include "app/CoreDumps.h"
#include "app/InstanceGuard.h"
#include "app/LauncherStatus.h"
#include "app/ServerOptions.h"
#include "app/StartupRetry.h"
#include "config/PlatformConfig.h"
#include "log/ServerLog.h"

namespace vendrix {
namespace {

using namespace apptest;
using R = InstanceGuard::Result;

// Each case holds the lock with a first guard and tries a second guard on the same directory. The
// second is always refused. It reports OwnNameHeld when both guards use the same mode and
// OtherNameHeld when one is a service and the other is not, so one lock directory admits one
// server of either kind.
TEST(InstanceGuardTest, OneServerPerLockDirectory) {
    ScratchDir dir;
    struct Case {
        bool first_service;
        bool second_service;
        R second;
        std::string text;
    };
    // The rows are first_service, second_service, the expected refusal of the second guard, and
    // the text RefusalText gives for that refusal.
    const Case cases[] = {
        {false, false, R::OwnNameHeld, InstanceGuard::kRefusedText},
        {true, false, R::OtherNameHeld, InstanceGuard::kRefusedByServiceText},
        {true, true, R::OwnNameHeld, InstanceGuard::kRefusedText},
        {false, true, R::OtherNameHeld, InstanceGuard::kRefusedByServiceText},
    };
    for (const Case& c : cases) {
        InstanceGuard first;
        ASSERT_EQ(first.Acquire(dir.Str(), c.first_service), R::Acquired) << first.ErrorText();
        InstanceGuard second;
        EXPECT_EQ(second.Acquire(dir.Str(), c.second_service), c.second);
        EXPECT_FALSE(second.Held());
        EXPECT_EQ(InstanceGuard::RefusalText(c.second), c.text);
        // After the first guard releases, the second takes the lock even though the lock file is
        // still on disk.
        first.Release();
        EXPECT_EQ(second.Acquire(dir.Str(), c.second_service), R::Acquired);  // a stale file does not block
    }
    // The interactive lock file is left behind after Release.
    EXPECT_TRUE(fs::exists(InstanceGuard::LockPath(dir.Str(), InstanceGuard::kInteractiveName)));
    EXPECT_EQ(InstanceGuard::LockPath(dir.Str(), InstanceGuard::kServiceName), dir.Str() + "/KltCardnetTCPIP_SERVICE.lock");

    InstanceGuard nowhere;
    // A lock directory that does not exist is an Error, and ErrorText names the interactive lock
    // path, since the guard asked as non-service.
    EXPECT_EQ(nowhere.Acquire(dir.File("missing"), false), R::Error);
    EXPECT_NE(nowhere.ErrorText().find("missing/KltCardnetTCPIP.lock"), std::string::npos) << nowhere.ErrorText();

    // A symbolic link planted in a shared lock directory is not followed.
    fs::remove(InstanceGuard::LockPath(dir.Str(), InstanceGuard::kServiceName));
    // The service lock path becomes a link to a file that does not exist. Acquire must return
    // Error and must not create that file through the link.
    fs::create_symlink(dir.File("target"), InstanceGuard::LockPath(dir.Str(), InstanceGuard::kServiceName));
    InstanceGuard linked;
    EXPECT_EQ(linked.Acquire(dir.Str(), true), R::Error);
    EXPECT_FALSE(fs::exists(dir.File("target")));
}

// Update is called under umask 077, yet the file ends up 0644, so the mode does not follow the
// umask. Update also creates the missing "trevant" directory. The umask goes back to 022 right
// away, so later files in the process are not affected.
TEST(LauncherStatusTest, WritesTheThreeValuesReadableByAll) {
    ScratchDir dir;
    fs::create_directory(dir.File("logs"));
    ServerLog log(dir.File("logs"));
    const std::time_t when = 1714572187;  // a fixed moment; the text is in local time
    // The clock is injected, so Render(12, when) yields exactly the text Update wrote.
    LauncherStatus status(dir.File("trevant/vendrix.status"), &log, [when] { return when; });
    ::umask(077);
    EXPECT_TRUE(status.Update(12));
    ::umask(022);
    const std::string text = ReadFile(dir.File("trevant/vendrix.status"));
    EXPECT_EQ(text, LauncherStatus::Render(12, when));
    EXPECT_EQ(text.rfind("OpenItemsInBatch = 12\nCurrentVendrix = vendrix_5.07.20-0001\nDateUpdated = ", 0), 0u);
    // After the fixed prefix, the DateUpdated value and what follows it take exactly 20
    // characters.
    EXPECT_EQ(text.size(), std::string("OpenItemsInBatch = 12\nCurrentVendrix = vendrix_5.07.20-0001\nDateUpdated = ").size() + 20);
    struct stat st {};
    ASSERT_EQ(::stat(dir.File("trevant/vendrix.status").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // A second Update replaces the file rather than appending to it.
    EXPECT_TRUE(status.Update(13));
    EXPECT_EQ(ReadFile(dir.File("trevant/vendrix.status")).rfind("OpenItemsInBatch = 13\n", 0), 0u);

    // A place that cannot be made is logged and stops nothing.
    LauncherStatus nowhere(dir.File("no/such/dir/vendrix.status"), &log);
    // A failed Update returns false and writes a log line naming the path.
    EXPECT_FALSE(nowhere.Update(1));
    // The log is flushed so the line is in the main file before it is read.
    log.Flush();
    EXPECT_NE(ReadFile(log.MainFileName())
                  .find("REGISTRY: Failed to create registry key: HKEY_LOCAL_MACHINE\\" + dir.File("no/such/dir/vendrix.status")),
              std::string::npos);
}

// The argv passed to the parser holds only the listed words, with no program name, so the first
// word is parsed as an option. An empty "/id=" and an unknown option both fail with a non-empty
// error. Launcher() is true exactly when an id was given.
TEST(ServerOptionsTest, CommandLine) {
    struct Case {
        std::vector<std::string> words;
        bool ok;
        bool service;
        std::string id;
    };
    const Case cases[] = {
        {{}, true, false, ""},
        {{"/started_as_service"}, true, true, ""},
        {{"/id=Trevant", "/started_as_service"}, true, true, "Trevant"},
        {{"/id="}, false, false, ""},
        {{"--verbose"}, false, false, ""},
    };
    for (const Case& c : cases) {
        // Words are copied so that data() yields the non-const char* that argv needs.
        std::vector<std::string> words = c.words;
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        ServerOptions options;
        std::string error;
        EXPECT_EQ(ParseServerOptions(static_cast<int>(argv.size()), argv.data(), options, error), c.ok);
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(options.service, c.service);
        EXPECT_EQ(options.launcher_id, c.id);
        EXPECT_EQ(options.Launcher(), !c.id.empty());
    }
}

// With no vendrix.conf the setting defaults to "vendrix.status". A value in the file replaces it.
// An empty value makes loading fail, with an error that names the key.
TEST(LauncherStatusSettingTest, DefaultAndOverride) {
    ScratchDir dir;
    PlatformConfig config;
    std::string error;
    ASSERT_TRUE(LoadPlatformConfig(dir.File("vendrix.conf"), config, error));
    EXPECT_EQ(config.launcher_status_file, "vendrix.status");
    WriteFile(dir.File("vendrix.conf"), "launcher_status_file = /var/lib/vendrix/status/vendrix.status\n");
    ASSERT_TRUE(LoadPlatformConfig(dir.File("vendrix.conf"), config, error)) << error;
    EXPECT_EQ(config.launcher_status_file, "/var/lib/vendrix/status/vendrix.status");
    WriteFile(dir.File("vendrix.conf"), "launcher_status_file =\n");
    EXPECT_FALSE(LoadPlatformConfig(dir.File("vendrix.conf"), config, error));
    EXPECT_NE(error.find("launcher_status_file"), std::string::npos);
}

}  // namespace
}  // namespace vendrix

namespace vendrix {
namespace {

// In a child, since the change cannot be undone: from an unlimited core size to none, and the
// process no longer dumpable.
TEST(CoreDumpsTest, TurnedOffFromAnUnlimitedStart) {
    // Exit codes say which step failed: 2 when the unlimited start cannot be set up, 3 when
    // TurnOffCoreDumps fails, 4 when a limit is still non-zero, 5 when the process is still
    // dumpable. _exit keeps the child from running the parent's test teardown.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_CORE, &unlimited) != 0 || ::prctl(PR_GET_DUMPABLE) != 1) ::_exit(2);
        std::string error;
        if (!TurnOffCoreDumps(error)) ::_exit(3);
        rlimit now{};
        ::getrlimit(RLIMIT_CORE, &now);
        // Both the soft and the hard limit must be zero, so the limit cannot be raised back.
        if (now.rlim_cur != 0 || now.rlim_max != 0) ::_exit(4);
        ::_exit(::prctl(PR_GET_DUMPABLE) == 0 ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A clock the test moves by hand.
class ManualTicks final : public TickSource {
public:
    // Advance adds to the tick count, and Now returns it as set.
    Tick Now() const override { return now_; }
    void Advance(std::uint32_t ms) { now_ += ms; }

private:
    Tick now_ = 0xFFFFF000u;  // near the wrap-around
};

// The default first pause is 30000 ms and each failure doubles it: 30000, 60000, 120000, 240000.
// The next double, 480000, is capped at 300000, and later failures stay there. A retry is due
// exactly when its whole pause has passed: one millisecond short leaves RemainingMs at 1.
TEST(StartupRetryTest, PausesDoubleUpToTheLongestAndStartOverAfterASuccess) {
    ManualTicks clock;
    StartupRetry retry(clock);
    EXPECT_FALSE(retry.Pending());
    EXPECT_FALSE(retry.Due());
    const std::uint32_t expected[] = {30000, 60000, 120000, 240000, 300000, 300000};
    for (const std::uint32_t pause : expected) {
        SCOPED_TRACE(pause);
        EXPECT_EQ(retry.Failed(), pause);
        EXPECT_TRUE(retry.Pending());
        clock.Advance(pause - 1);
        EXPECT_FALSE(retry.Due());
        EXPECT_EQ(retry.RemainingMs(), 1u);
        clock.Advance(1);
        EXPECT_TRUE(retry.Due());
        EXPECT_EQ(retry.RemainingMs(), 0u);
    }
    // Reset clears the pending retry and the doubling, so the next failure starts again at 30000.
    retry.Reset();
    EXPECT_FALSE(retry.Pending());
    EXPECT_EQ(retry.Failed(), 30000u);

    // The first pause and the longest pause can be set, so 1000 doubles to 2000.
    StartupRetry short_first(clock, 1000, 300000);  // vendrix.conf start_retry_seconds = 1
    EXPECT_EQ(short_first.Failed(), 1000u);
    EXPECT_EQ(short_first.Failed(), 2000u);
}

}  // namespace
}  // namespace vendrix
