#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/Commands.h"
#include "config/ParameterChange.h"
#include "config/ParameterFile.h"
#include "config/ParameterStore.h"

namespace vendrix {
namespace {

namespace fs = std::filesystem;

const std::string kDefaultRecord = "5;19;000000000000;000000;0;N;0;0;0;N;;N;Y;N;N;0;1;;18009501292;3; ;";

// Runs the command inside a scratch working directory and restores the old one afterwards.
class ParamsCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        old_ = fs::current_path();
        std::string templ = (fs::temp_directory_path() / "vendrix-params-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        fs::current_path(dir_);
    }
    void TearDown() override {
        fs::current_path(old_);
        fs::remove_all(dir_);
    }

    struct Outcome {
        int status;
        std::string out;
        std::string err;
    };
    static Outcome Run(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const int status = RunParamsCommand(static_cast<int>(argv.size()), argv.data());
        Outcome o{status, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
        return o;
    }
    static std::string Record() {
        std::ifstream in("vendrix.params", std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path old_;
    fs::path dir_;
};

TEST_F(ParamsCommandTest, SetWritesAValidatedRecord) {
    const Outcome o = Run({"set", "1=ABC123456789", "2=TERM01", "9=Lane2Secret", "19=Acme Lanes", "16="});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(Record(), "5;19;ABC123456789;TERM01;0;N;0;0;0;N;Lane2Secret;N;Y;N;N;0;1;;18009501292;3;Acme Lanes;\n");
    struct stat st {};
    ASSERT_EQ(::stat("vendrix.params", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A later set keeps what was there.
    ASSERT_EQ(Run({"set", "14=1"}).status, 0);
    EXPECT_EQ(Record(), "5;19;ABC123456789;TERM01;0;N;0;0;0;N;Lane2Secret;N;Y;N;N;1;1;;18009501292;3;Acme Lanes;\n");
}

// The setup dialog and `params set` may change the record at the same moment; each reads, changes
// and writes it back under the change lock, so the second waits and builds on the first.
TEST_F(ParamsCommandTest, AChangeWaitsForTheChangeInProgress) {
    const ParameterFile file((dir_ / "vendrix.params").string());
    ASSERT_EQ(Run({"set", "2=TERM01"}).status, 0);
    const std::string before = Record();
    std::atomic<bool> done{false};
    std::thread other;
    {
        const FileDescriptor held = file.LockChanges();  // another changer, between its read and its write
        ASSERT_TRUE(held.Valid());
        other = std::thread([&] {
            std::string refusal;
            EXPECT_TRUE(SetStoredParameters(file, {{19u, "Acme Lanes"}}, refusal)) << refusal;
            done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(done);
        EXPECT_EQ(Record(), before);
    }
    other.join();
    EXPECT_TRUE(done);
    EXPECT_NE(Record().find(";TERM01;"), std::string::npos);
    EXPECT_NE(Record().find(";Acme Lanes;"), std::string::npos);
}

TEST_F(ParamsCommandTest, RefusalsChangeNothing) {
    ASSERT_EQ(Run({"set", "1=ABC123456789"}).status, 0);
    const std::string before = Record();
    const std::vector<std::vector<std::string>> refused = {
        {"set", "1=12345678901"},             // 11 characters, 12 needed
        {"set", "17=1-800"},                  // digits only
        {"set", "11=y"},                      // upper case only
        {"set", "19=Acme;Lanes"},             // would shift every later field
        {"set", "0=20"},                      // kept by the record itself
        {"set", "20=x"},                      // no such parameter
        {"set", "2=TERM02", "17=1-800"},      // one bad value refuses all
        {"set", "x=1"},                       // not N=VALUE
        {"set", "5"},                         // not N=VALUE
        {"set"},                              // nothing to set
        {"set", "9=MuchTooLongPassword"},     // over 12 characters
    };
    for (const auto& args : refused) {
        const Outcome o = Run(args);
        const std::string shown = args.size() > 1 ? args[1] : "set";
        EXPECT_NE(o.status, 0) << shown;
        EXPECT_EQ(Record(), before) << shown;
        // One line of reason, which never repeats the value (it may be a password).
        EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
        EXPECT_EQ(o.err.find("MuchTooLongPassword"), std::string::npos);
        EXPECT_EQ(o.out, "");
    }
}

TEST_F(ParamsCommandTest, RefusalWithoutARecordCreatesNone) {
    EXPECT_NE(Run({"set", "17=1-800"}).status, 0);
    EXPECT_FALSE(fs::exists("vendrix.params"));
}

TEST_F(ParamsCommandTest, ShowPrintsTheTableWithThePasswordMasked) {
    // A directory with none of the server's files is not a data directory: no defaults shown.
    Outcome o = Run({"show"});
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("not a data directory"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;

    std::ofstream("vendrix.conf") << "";
    o = Run({"show"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("not configured"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("17   AUTHORIZATION PHONE NUMBER         [18009501292]\n"), std::string::npos) << o.out;
    EXPECT_FALSE(fs::exists("vendrix.params"));  // show never writes

    ASSERT_EQ(Run({"set", "9=Lane2Secret", "1=ABC123456789"}).status, 0);
    o = Run({"show"});
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.out.find("Lane2Secret"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("9    VNDX CLIENT/SERVER PASSWORD        [****]\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("1    MERCHANT ID                        [ABC123456789]\n"), std::string::npos);
    EXPECT_EQ(o.out.find("not configured"), std::string::npos);
}

TEST_F(ParamsCommandTest, UsageAndHelp) {
    Outcome o = Run({"--help"});
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.out.find("vendrix params set N=VALUE"), std::string::npos);
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"list"}, {"show", "extra"}}) {
        o = Run(args);
        EXPECT_NE(o.status, 0);
        EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
    }
}

}  // namespace
}  // namespace vendrix
