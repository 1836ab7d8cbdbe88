// The items each subcommand sends, the refusals of bad use, and the lane's secrets file.
#include <gtest/gtest.h>

#include <sstream>

#include "support/CryptoTestSupport.h"
#include "tools/lane/LaneCommand.h"
#include "tools/lane/LaneRequestForm.h"
#include "tools/lane/LaneSecrets.h"

namespace vendrix::lane {
namespace {

std::string Items(const std::vector<std::string>& words, std::uint64_t sequence = 42) {
    LaneRequestForm form;
    std::string error;
    EXPECT_TRUE(LaneRequestForm::Parse(words, form, error)) << error;
    std::string text;
    for (const auto& [name, value] : form.Realize(sequence).items) text += name + "=" + value + ";";
    return text;
}

TEST(LaneRequestFormTest, SubcommandsSendTheirItems) {
    struct Case {
        std::vector<std::string> words;
        std::string items;
    };
    const std::string head = "MerchantID=M1;ClientID=vendrix-lane;InvoiceNo=42;RefNo=42;";
    const std::vector<Case> cases = {
        {{"sale", "--merchant", "M1", "--acct", "4111111111111111", "--exp", "1225", "--amount", "10.00", "--cvv",
          "123"},
         "TStream=Transaction;TranType=Credit;TranCode=Sale;" + head +
             "AcctNo=4111111111111111;ExpDate=1225;CVVData=123;Purchase=10.00;"},
        {{"debit-sale", "--merchant", "M1", "--track2", "T2", "--amount", "5.00", "--cash-back", "1.00", "--pin-block",
          "PB", "--dervd-key", "DK"},
         "TStream=Transaction;TranType=Debit;TranCode=Sale;" + head +
             "Track2=T2;Purchase=5.00;CashBack=1.00;PINBlock=PB;DervdKey=DK;"},
        {{"void", "--merchant", "M1", "--record-no", "17", "--amount", "5.00", "--of-return", "--invoice", "9"},
         "TStream=Transaction;TranType=Credit;TranCode=VoidReturnByRecordNo;MerchantID=M1;ClientID=vendrix-lane;"
         "InvoiceNo=9;RefNo=42;RecordNo=17;Purchase=5.00;"},
        {{"preauth", "--merchant", "M1", "--track2", "T2", "--amount", "5.00"},
         "TStream=Transaction;TranType=Credit;TranCode=PreAuth;" + head + "Track2=T2;Purchase=5.00;Authorize=5.00;"},
        {{"capture", "--merchant", "M1", "--record-no", "3", "--amount", "5.00", "--gratuity", "1.00"},
         "TStream=Transaction;TranType=Credit;TranCode=PreAuthCaptureByRecordNo;" + head +
             "RecordNo=3;Purchase=5.00;Gratuity=1.00;"},
        {{"balance", "--merchant", "M1", "--track2", "T2"},
         "TStream=Transaction;TranType=Credit;TranCode=Balance;" + head + "Track2=T2;Purchase=0.00;"},
        {{"batch-close", "--merchant", "M1", "--operator", "op"},
         "TStream=Admin;TranType=Administrative;TranCode=BatchClose;MerchantID=M1;ClientID=vendrix-lane;"
         "OperatorID=op;"},
        {{"server-version", "--merchant", "M1", "--item", "ClientID=C9", "--item", "Extra=a=b"},
         "TStream=Admin;TranType=Administrative;TranCode=ServerVersion;MerchantID=M1;ClientID=C9;Extra=a=b;"},
        {{"send", "TStream=Admin", "TranCode=X=Y"}, "TStream=Admin;TranCode=X=Y;"},
    };
    for (const auto& c : cases) EXPECT_EQ(Items(c.words), c.items) << c.words[0];
}

TEST(LaneRequestFormTest, BadUseIsRefusedWithoutEchoingCardData) {
    const std::vector<std::vector<std::string>> bad = {
        {"refund", "--merchant", "M1"},
        {"sale", "--acct", "4111111111111111", "--exp", "1225", "--amount", "1.00"},  // no merchant
        {"sale", "--merchant", "M1", "--acct", "4111111111111111", "--amount", "1.00"},  // no expiry
        {"sale", "--merchant", "M1", "--track2", "4111111111111111=25", "--acct", "4111111111111111", "--exp",
         "1225", "--amount", "1.00"},
        {"sale", "--merchant", "M1", "--track2", "4111111111111111=25"},              // no amount
        {"sale", "--merchant", "M1", "--track2", "4111111111111111=25", "--amount", "1", "--cash-back", "1"},
        {"debit-sale", "--merchant", "M1", "--track2", "4111111111111111=25", "--amount", "1.00"},  // no PIN
        {"void", "--merchant", "M1", "--amount", "1.00"},
        {"send", "4111111111111111"},
        {"send"},
        {"abort", "--merchant", "M1"},
        {"sale", "--merchant"},
        {"sale", "--merchant", "M1", "--merchant", "M2", "--track2", "4111111111111111=25", "--amount", "1.00"},
        {"sale", "--merchant", "M1", "--partial-auth=yes", "--track2", "4111111111111111=25", "--amount", "1.00"},
        {"sale", "--merchant", "M1", "4111111111111111"},
    };
    for (const auto& words : bad) {
        LaneRequestForm form;
        std::string error;
        EXPECT_FALSE(LaneRequestForm::Parse(words, form, error)) << words[0];
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(error.find("4111"), std::string::npos) << error;
    }

    const std::vector<std::vector<std::string>> bad_commands = {
        {},
        {"--port", "0", "--secrets", "x", "server-version", "--merchant", "M"},
        {"--cipher", "des", "--secrets", "x", "server-version", "--merchant", "M"},
        {"--secrets", "x", "--lanes", "2", "server-version", "--merchant", "M"},
        {"--secrets", "x", "--lanes", "2", "--count", "2", "sale", "--merchant", "M", "--", "server-version",
         "--merchant", "M"},
        {"--secrets", "x", "--interval", "10", "server-version", "--merchant", "M"},  // pacing without load
        {"--secrets", "x", "--lanes", "2", "--count", "2", "--interval", "0", "sale", "--merchant", "M"},
        {"server-version", "--merchant", "M"},  // no secrets
        {"--secrets", "x", "--password", "pw", "--password-file", "f", "server-version", "--merchant", "M"},
        {"--secrets", "x", "sale", "--merchant", "M", "--", "--", "server-version", "--merchant", "M"},
    };
    for (const auto& args : bad_commands) {
        std::ostringstream out;
        std::ostringstream err;
        EXPECT_EQ(RunLaneCommand(args, out, err), kExitUsage);
        const std::string said = err.str();
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }
}

TEST(LaneRequestFormTest, ScriptLinesSplitOnBlanksWithQuotes) {
    std::vector<std::string> words;
    ASSERT_TRUE(SplitScriptLine("sale  --memo \"two words\" --amount 1.00\r", words));
    EXPECT_EQ(words, (std::vector<std::string>{"sale", "--memo", "two words", "--amount", "1.00"}));
    EXPECT_FALSE(SplitScriptLine("sale --memo \"open", words));
}

TEST(LaneSecretsTest, ReadsTheServersFormatAndGuardsTheFile) {
    vendrix::test::TempDir dir;
    const std::string path = dir.File("lane.secrets");
    LaneSecrets s;
    std::string error;

    vendrix::test::WriteFile(path, "# x\npassphrase_a = alpha one\r\npassphrase_c=gamma\nstored_data_passphrase = s\n");
    ASSERT_TRUE(LoadLaneSecrets(path, true, s, error)) << error;
    EXPECT_EQ(s.passphrase_a, "alpha one");
    EXPECT_EQ(s.passphrase_c, "gamma");

    struct Case {
        std::string content;
        mode_t mode;
        bool alternate;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"passphrase_a = alpha\n", 0644, false, "mode 0644"},
        {"passphrase_a = alpha\n", 0600, true, "lacks the key 'passphrase_c'"},
        {"passphrase_a = alpha\npassword = hunter\n", 0600, false, "unknown key 'password'"},
        {"passphrase_a = alpha\npassphrase_a = beta\n", 0600, false, "given twice"},
        {"passphrase_a alpha\n", 0600, false, "expected 'key = value'"},
        {"passphrase_a = \n", 0600, false, "not valid"},
    };
    for (const auto& c : cases) {
        vendrix::test::WriteFile(path, c.content, c.mode);
        EXPECT_FALSE(LoadLaneSecrets(path, c.alternate, s, error)) << c.says;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_EQ(error.find("alpha"), std::string::npos) << error;
        EXPECT_EQ(error.find("hunter"), std::string::npos) << error;
        EXPECT_TRUE(s.passphrase_a.empty());
    }
    EXPECT_FALSE(LoadLaneSecrets(dir.File("missing"), false, s, error));
}

}  // namespace
}  // namespace vendrix::lane
