/*
 * Tests WriteFileAtomically, which replaces a file's contents and mode as a whole or returns false
 * with an error string naming the failed step. Each test works in a TempDir and counts the
 * directory entries afterwards, so a leftover temporary file would show up as an extra entry.
 */
#include "platform/AtomicFile.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace vendrix {
namespace {

namespace fs = std::filesystem;

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Counts only the entries directly in dir, which is where a temporary file beside the target would
// appear.
std::size_t FilesIn(const std::string& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++n;
    return n;
}

TEST(AtomicFile, ReplacesTheFileWithExactlyTheGivenMode) {
    test::TempDir dir;
    const std::string path = dir.File("record");
    std::ofstream(path) << "old";
    // With umask 077, a plain create would lose the group-read bit, so getting exactly 0640 shows
    // the mode is applied regardless of umask. The previous mask is restored before any assertion
    // can return early.
    const mode_t before = ::umask(077);
    std::string error;
    const bool ok = WriteFileAtomically(path, "new contents", 0640, error);
    ::umask(before);
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(Read(path), "new contents");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(FilesIn(dir.path()), 1u);
}

// A write that fails halfway (here: the file size limit, as a full disk would) leaves the old file
// whole and no temporary file behind. Run in a child, since the limit is the process's.
TEST(AtomicFile, FailedWriteLeavesTheOldFileWhole) {
    test::TempDir dir;
    const std::string path = dir.File("vendrix.key");
    const std::string old_contents(300, 'k');
    std::ofstream(path) << old_contents;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // With SIGXFSZ ignored, writing past the size limit fails with an error instead of killing
        // the child. A 512-byte limit sits between the 300-byte old file and the 4096-byte new
        // contents.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{512, 512};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::string error;
        const bool ok = WriteFileAtomically(path, std::string(4096, 'n'), 0600, error);
        ::_exit(!ok && error.rfind("cannot write", 0) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write should fail with a clear step";
    EXPECT_EQ(Read(path), old_contents);
    EXPECT_EQ(FilesIn(dir.path()), 1u);
}

TEST(AtomicFile, MissingDirectoryIsAnError) {
    test::TempDir dir;
    std::string error;
    // Missing parent directories are not created; the error names the create step.
    EXPECT_FALSE(WriteFileAtomically(dir.File("no/such/file"), "x", 0600, error));
    EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
}

}  // namespace
}  // namespace vendrix
