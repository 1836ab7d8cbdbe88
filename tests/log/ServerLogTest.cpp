/*
 * Tests a logger that writes each line as a record into a file named KLT plus eight digits, in a
 * given directory, and switches to an alternate "_ALT" file when the main one cannot be opened.
 * Each record starts with a bracketed time and ends with a CRLF dash line. Each test builds a
 * ServerLog on a fresh temporary directory, which SetUp makes and TearDown removes. It logs lines,
 * then calls Flush or Stop and reads the file back as raw bytes. Records are counted by their
 * separators, so the tests check both content and record boundaries. One test forks a child so the
 * process-wide Log function can be checked across process exit.
 */
#include "log/ServerLog.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vendrix {
namespace {

namespace fs = std::filesystem;

class ServerLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so the template must be a writable
        // buffer; data() on a non-const std::string gives one.
        std::string templ = (fs::temp_directory_path() / "vendrix-log-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    void TearDown() override { fs::remove_all(dir_); }

    static std::string ReadFile(const std::string& path) {
        // Binary mode keeps every CR byte as written, so the CRLF checks see the file exactly; a
        // file that does not exist reads as an empty string.
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    // Each record ends with exactly one separator, so the number of separators found is the number
    // of records written.
    static std::size_t CountRecords(const std::string& text) {
        std::size_t n = 0;
        for (auto pos = text.find("\r\n----------\r\n"); pos != std::string::npos;
             pos = text.find("\r\n----------\r\n", pos + 1)) {
            ++n;
        }
        return n;
    }

    fs::path dir_;
};

TEST_F(ServerLogTest, WritesStampedCleanedCrLfRecords) {
    ServerLog log(dir_.string());
    ASSERT_TRUE(log.Log("Socket Connect from %s:%d", "127.0.0.1", 4000));
    ASSERT_TRUE(log.Log("x TranType=Administrative;y"));
    ASSERT_TRUE(log.Log("two\nlines\r\nkept"));
    ASSERT_TRUE(log.Log("\n\nends\r\n\n"));
    log.Flush();

    const std::string text = ReadFile(log.MainFileName());
    // The pattern pins the cleaning rules. The "TranType=Administrative;" segment is cut out,
    // leaving "x y". A bare LF becomes CRLF while an existing CRLF is not doubled. Leading and
    // trailing newlines are kept, so "\n\nends\r\n\n" is written as "\r\n\r\nends\r\n\r\n" before
    // the separator.
    const std::regex expected(
        "\\[\\d\\d:\\d\\d:\\d\\d\\]Socket Connect from 127\\.0\\.0\\.1:4000\r\n----------\r\n"
        "\\[\\d\\d:\\d\\d:\\d\\d\\]x y\r\n----------\r\n"
        "\\[\\d\\d:\\d\\d:\\d\\d\\]two\r\nlines\r\nkept\r\n----------\r\n"
        "\\[\\d\\d:\\d\\d:\\d\\d\\]\r\n\r\nends\r\n\r\n\r\n----------\r\n");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
    // Nothing fell back, so the alternate file must not even be created.
    EXPECT_FALSE(fs::exists(log.AltFileName()));

    // Appends: a second log on the same directory never truncates.
    log.Stop();
    // A second logger on the same directory opens the same file and appends to it: four earlier
    // records plus "more" give 5.
    ServerLog again(dir_.string());
    again.Log("more");
    again.Flush();
    EXPECT_EQ(CountRecords(ReadFile(again.MainFileName())), 5u);
}

TEST_F(ServerLogTest, LinesOfEveryLengthAreWrittenWhole) {
    // Around and beyond the size formatted in one pass.
    const std::vector<std::size_t> lengths = {1, 4094, 4095, 4096, 9000};
    ServerLog log(dir_.string());
    for (std::size_t length : lengths) {
        // Each length uses its own letter ('a' + length % 26), so a truncated line or one mixed
        // with its neighbour would not match.
        const std::string body(length, static_cast<char>('a' + length % 26));
        ASSERT_TRUE(log.Log("<%s>", body.c_str()));
    }
    log.Flush();
    const std::string text = ReadFile(log.MainFileName());
    std::size_t at = 0;
    for (std::size_t length : lengths) {
        const std::string want = "<" + std::string(length, static_cast<char>('a' + length % 26)) + ">\r\n----------";
        // The search starts where the previous record ended, so the records must also appear in
        // logging order.
        const std::size_t found = text.find(want, at);
        ASSERT_NE(found, std::string::npos) << "line of " << length;
        at = found + want.size();
    }
    EXPECT_EQ(CountRecords(text), lengths.size());
}

TEST_F(ServerLogTest, FileNamesFollowTheLocalDate) {
    ServerLog log(dir_.string());
    const std::string name = fs::path(log.MainFileName()).filename().string();
    // Only the shape of the name is checked; the test does not compare the digits with the clock.
    EXPECT_TRUE(std::regex_match(name, std::regex("KLT\\d{8}\\.log"))) << name;
    // The alternate name is the main name with its last four characters, ".log", replaced by
    // "_ALT.log".
    EXPECT_EQ(log.AltFileName(), log.MainFileName().substr(0, log.MainFileName().size() - 4) + "_ALT.log");
}

TEST_F(ServerLogTest, FallsBackToAltFileWhenMainCannotBeOpened) {
    ServerLog log(dir_.string());
    fs::create_directory(log.MainFileName());  // a directory of that name cannot be opened for append
    // Log still reports success; the line goes to the alternate file instead.
    ASSERT_TRUE(log.Log("to the alternate file"));
    log.Flush();
    const std::string text = ReadFile(log.AltFileName());
    EXPECT_NE(text.find("]to the alternate file\r\n----------\r\n"), std::string::npos) << text;
}

// The file stays open between writes; a file moved away, removed, or made a stand-in for (the
// alternate) is not written to behind the operator's back: the next lines go to the name.
TEST_F(ServerLogTest, MovedOrRemovedFileIsOpenedAgainByName) {
    ServerLog log(dir_.string());
    ASSERT_TRUE(log.Log("first"));
    log.Flush();
    fs::rename(log.MainFileName(), dir_ / "moved.log");
    ASSERT_TRUE(log.Log("second"));
    log.Flush();
    fs::remove(log.MainFileName());
    ASSERT_TRUE(log.Log("third"));
    log.Flush();
    // The moved file holds only "first", so "second" was not appended through a handle still open
    // on it.
    EXPECT_EQ(CountRecords(ReadFile((dir_ / "moved.log").string())), 1u);
    const std::string text = ReadFile(log.MainFileName());
    // "second" went to a newly created main file, which was then removed, so only "third" is left
    // under the main name.
    EXPECT_EQ(CountRecords(text), 1u) << text;
    EXPECT_NE(text.find("]third\r\n"), std::string::npos) << text;

    // Back to the main file once it can be opened again.
    fs::remove(log.MainFileName());
    // A directory at the main name sends "fourth" to the alternate file; once the directory is
    // removed, "fifth" goes to a newly created main file again.
    fs::create_directory(log.MainFileName());
    ASSERT_TRUE(log.Log("fourth"));
    log.Flush();
    fs::remove(log.MainFileName());
    ASSERT_TRUE(log.Log("fifth"));
    log.Flush();
    EXPECT_NE(ReadFile(log.AltFileName()).find("]fourth\r\n"), std::string::npos);
    EXPECT_NE(ReadFile(log.MainFileName()).find("]fifth\r\n"), std::string::npos);
}

TEST_F(ServerLogTest, UnwritableDirectoryNeverReachesTheCaller) {
    // The directory does not exist and is never created, yet Log returns true and Flush returns;
    // failures stay inside the logger.
    ServerLog log((dir_ / "missing").string());
    EXPECT_TRUE(log.Log("dropped"));
    log.Flush();  // returns although nothing could be written
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(ServerLogTest, StopWritesEverythingQueuedAndRefusesLaterLines) {
    constexpr int kThreads = 4;
    constexpr int kLines = 500;
    ServerLog log(dir_.string());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&log, t] {
            // Four threads log concurrently into one queue; the return value is ignored because
            // every call is made before Stop.
            for (int i = 0; i < kLines; ++i) log.Log("thread %d line %d", t, i);
        });
    }
    for (auto& th : threads) th.join();
    log.Stop();  // no Flush: the writer's last pass must take everything
    // After Stop, Log returns false and the line is never written, as the later find confirms.
    EXPECT_FALSE(log.Log("after stop"));
    log.Stop();  // a second stop is harmless

    const std::string text = ReadFile(log.MainFileName());
    // 4 threads × 500 lines = 2000 records, none lost in the final drain.
    EXPECT_EQ(CountRecords(text), static_cast<std::size_t>(kThreads * kLines));
    EXPECT_NE(text.find("]thread 3 line 499\r\n"), std::string::npos);
    EXPECT_EQ(text.find("after stop"), std::string::npos);
}

// The process-wide log at exit: what was queued reaches the file, and a thread still logging
// while the process exits gets refused calls instead of touching a destroyed object.
TEST_F(ServerLogTest, ProcessWideLogWritesQueuedLinesAtExit) {
    // Running in a child lets std::exit run the process-wide log's exit-time teardown without
    // ending the test runner itself.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The process-wide log writes under CORVANE_LOGS in the working directory, so the child
        // moves into the temp directory and makes it; exit code 3 marks a failed setup.
        if (::chdir(dir_.c_str()) != 0 || ::mkdir("CORVANE_LOGS", 0755) != 0) ::_exit(3);
        // The detached thread is still calling Log while exit tears down static objects; the child
        // must nevertheless exit with status 0.
        std::thread([] {
            for (;;) vendrix::Log("background");
        }).detach();
        for (int i = 0; i < 200; ++i) vendrix::Log("line %d before exit", i);
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    // A logger on the same directory is used only to compute the file name; it logs nothing.
    ServerLog probe((dir_ / "CORVANE_LOGS").string());
    const std::string text = ReadFile(probe.MainFileName());
    for (int i = 0; i < 200; ++i) {
        ASSERT_NE(text.find("]line " + std::to_string(i) + " before exit\r\n"), std::string::npos) << i;
    }
}

}  // namespace
}  // namespace vendrix
