// The setup dialog: the conversions of its table, the masked password, read-only controls, and
// editing through the rules of `vendrix params set`; plus its off-screen picture.
#include <sys/stat.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <thread>

#include <gtest/gtest.h>

#include "WindowTestSupport.h"
#include "support/AppTestSupport.h"
#include "config/ParameterStore.h"
#include "window/SetupDialog.h"
#include "window/SetupDialogPicture.h"

namespace vendrix {
namespace {

using namespace windowtest;
namespace fs = std::filesystem;

// Password whose text must never appear in the dialog, in a refusal text or in the saved picture.
constexpr const char* kSecret = "Lane2Secret";

// Starts from the defaults and sets each given parameter by number; a value the store refuses
// fails the test and names the number.
ParameterStore Store(std::map<unsigned, std::string> values) {
    ParameterStore store = ParameterStore::Defaults();
    for (const auto& [number, value] : values) EXPECT_TRUE(store.SetValue(number, value)) << number;
    return store;
}

// Each case builds a new dialog and checks one conversion, then every case checks the same
// read-only state. A category outside the list, such as 5, falls back to index 0 (Retail), and
// transport 7 shows as IP Only.
TEST(SetupDialogTest, ControlsShowTheParametersConverted) {
    struct Case {
        const char* what;
        std::map<unsigned, std::string> values;
        std::function<void(SetupDialog&)> check;
    };
    const Case cases[] = {
        {"category 1 is Restaurant", {{kMerchantCategory, "1"}},
         [](SetupDialog& d) { EXPECT_EQ(d.Control<QComboBox>(1004)->currentText(), QStringLiteral("Restaurant")); }},
        {"category 0 is Retail", {{kMerchantCategory, "0"}},
         [](SetupDialog& d) { EXPECT_EQ(d.Control<QComboBox>(1004)->currentText(), QStringLiteral("Retail")); }},
        {"category 5 is Retail", {{kMerchantCategory, "5"}},
         [](SetupDialog& d) { EXPECT_EQ(d.Control<QComboBox>(1004)->currentIndex(), 0); }},
        {"transport 2 is DIAL Only", {{kTransportMethod, "2"}},
         [](SetupDialog& d) { EXPECT_TRUE(d.Control<QRadioButton>(1032)->isChecked()); }},
        {"transport 1 is IP with DIAL Backup", {{kTransportMethod, "1"}},
         [](SetupDialog& d) { EXPECT_TRUE(d.Control<QRadioButton>(1031)->isChecked()); }},
        {"transport 7 is IP Only", {{kTransportMethod, "7"}},
         [](SetupDialog& d) {
             EXPECT_TRUE(d.Control<QRadioButton>(1030)->isChecked());
             EXPECT_FALSE(d.Control<QRadioButton>(1031)->isChecked());
         }},
        {"parameter 10 Y checks 1027", {{kConnectOnStartup, "Y"}},
         [](SetupDialog& d) { EXPECT_TRUE(d.Control<QCheckBox>(1027)->isChecked()); }},
        {"parameter 10 N leaves 1027", {{kConnectOnStartup, "N"}},
         [](SetupDialog& d) { EXPECT_FALSE(d.Control<QCheckBox>(1027)->isChecked()); }},
        {"switches 8, 11, 12, 13", {{kUsePassword, "Y"}, {kVerifySslCertificate, "N"}, {kTrayWhenMinimized, "Y"}, {kUseToken, "Y"}},
         [](SetupDialog& d) {
             EXPECT_TRUE(d.Control<QCheckBox>(1002)->isChecked());
             EXPECT_FALSE(d.Control<QCheckBox>(1040)->isChecked());
             EXPECT_TRUE(d.Control<QCheckBox>(1026)->isChecked());
             EXPECT_TRUE(d.Control<QCheckBox>(1042)->isChecked());
         }},
        {"texts and spins", {{kMerchantId, "ABC123456789"}, {kTerminalId, "LANE01"}, {kModemComPort, "3"}, {kIpConnectTimeout, "12"}, {kPrimaryUrl, "dw1.example:443"}},
         [](SetupDialog& d) {
             // Parameters not given keep their defaults, so box 1013 shows the default value of
             // parameter 17.
             EXPECT_EQ(d.Control<QLineEdit>(1009)->text(), QStringLiteral("ABC123456789"));
             EXPECT_EQ(d.Control<QLineEdit>(1001)->text(), QStringLiteral("LANE01"));
             EXPECT_EQ(d.Control<QLineEdit>(1001)->maxLength(), 16);
             EXPECT_EQ(d.Control<QLineEdit>(1005)->text(), QStringLiteral("dw1.example:443"));
             EXPECT_EQ(d.Control<QLineEdit>(1016)->text(), QStringLiteral("3"));
             // The com port appears twice: as text in 1016 and as the value of spin 1018, whose
             // maximum is 255.
             EXPECT_EQ(d.Control<QSpinBox>(1018)->value(), 3);
             EXPECT_EQ(d.Control<QSpinBox>(1018)->maximum(), 255);
             EXPECT_EQ(d.Control<QLineEdit>(1022)->text(), QStringLiteral("12"));
             // The stored timeout stays as text in 1022, while spin 1023 allows only 3 to 40.
             EXPECT_EQ(d.Control<QSpinBox>(1023)->minimum(), 3);
             EXPECT_EQ(d.Control<QSpinBox>(1023)->maximum(), 40);
             EXPECT_EQ(d.Control<QLineEdit>(1013)->text(), QStringLiteral("18009501292"));
         }},
        {"password masked", {{kPassword, kSecret}},
         [](SetupDialog& d) {
             // The box holds the mask constant, never the stored password, and takes at most 12
             // characters.
             EXPECT_EQ(d.Control<QLineEdit>(1003)->text(), QString::fromLatin1(SetupDialog::kPasswordMask));
             EXPECT_EQ(d.Control<QLineEdit>(1003)->maxLength(), 12);
         }},
        {"no password, empty box", {},
         [](SetupDialog& d) { EXPECT_TRUE(d.Control<QLineEdit>(1003)->text().isEmpty()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetupDialog dialog(Store(c.values), "unused.params");
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Setup Merchant Parameters"));
        c.check(dialog);
        // Read-only until "Edit".
        for (int id : {1009, 1001, 1000, 1005, 1010, 1003, 1016, 1017, 1013, 1022})
            EXPECT_FALSE(dialog.Control<QLineEdit>(id)->isEnabled()) << id;
        // The check boxes are read-only as well until Edit.
        for (int id : {1002, 1026, 1027, 1040, 1042}) EXPECT_FALSE(dialog.Control<QCheckBox>(id)->isEnabled()) << id;
        EXPECT_FALSE(dialog.Control<QComboBox>(1004)->isEnabled());
        // OK (id 1) is the default button, and without an edit the dialog reports no changes.
        EXPECT_TRUE(dialog.Control<QPushButton>(1)->isDefault());
        EXPECT_TRUE(dialog.Changes().empty());
    }
}

class SetupDialogEditTest : public ::testing::Test {
protected:
    // The store is written with mode 0600 and its bytes are kept, so each test can prove by
    // comparison that nothing was written.
    void SetUp() override {
        const ParameterStore store = Store({{kMerchantId, "ABC123456789"}, {kPassword, kSecret}, {kTransportMethod, "7"}});
        // TRANSPORT METHOD "7" is shown as "IP Only" but stays "7" unless the operator picks one.
        apptest::WriteFile(file_, store.Serialize() + "\n", 0600);
        before_ = apptest::ReadFile(file_);
        shown_ = store;
    }

    apptest::ScratchDir dir_;
    // Declared after dir_, so the scratch directory already exists when this path is built.
    std::string file_ = dir_.File("vendrix.params");
    std::string before_;
    ParameterStore shown_;
};

// Each bad value sits beside a valid terminal id change, and OK must refuse the whole edit: the
// dialog stays open, the file keeps its bytes, and the refusal text names the parameter or the
// rule but never repeats the value.
TEST_F(SetupDialogEditTest, AnInvalidValueIsRefusedAndNothingIsWritten) {
    struct Case {
        int id;
        const char* value;
        const char* refusal_part;
    };
    const Case cases[] = {
        {1009, "ABC12345678", "parameter 1 (MERCHANT ID)"},              // 11 characters
        {1013, "1-800-555", "parameter 17 (AUTHORIZATION PHONE NUMBER)"},  // digits only
        {1017, "9;", "may not contain"},
        {1022, "", "parameter 18 (IP CONNECT TIMEOUT)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        SetupDialog dialog(shown_, file_);
        // The "edit" button is what enables the boxes, which start read-only.
        dialog.findChild<QPushButton*>(QStringLiteral("edit"))->click();
        ASSERT_TRUE(dialog.Control<QLineEdit>(c.id)->isEnabled());
        dialog.Control<QLineEdit>(1001)->setText(QStringLiteral("LANE02"));  // a valid change beside it
        dialog.Control<QLineEdit>(c.id)->setText(QString::fromLatin1(c.value));
        dialog.Control<QPushButton>(1)->click();
        // Rejected is also the result of a dialog that was never closed, so this shows OK did not
        // accept.
        EXPECT_EQ(dialog.result(), QDialog::Rejected);  // still open
        EXPECT_NE(dialog.RefusalText().toStdString().find(c.refusal_part), std::string::npos)
            << dialog.RefusalText().toStdString();
        // find would locate an empty value at position 0, so for the empty case the search is for
        // a \x01 byte instead.
        EXPECT_EQ(dialog.RefusalText().toStdString().find(c.value[0] ? c.value : "\x01"), std::string::npos);
        EXPECT_EQ(apptest::ReadFile(file_), before_);
    }
}

// BeginEdit enables the controls directly. Edited values reach the file; untouched ones keep their
// stored text, among them the password the dialog never showed and transport 7, since no radio
// button was picked.
TEST_F(SetupDialogEditTest, AValidEditIsWrittenAndKeepsWhatWasNotTouched) {
    SetupDialog dialog(shown_, file_);
    dialog.BeginEdit();
    EXPECT_TRUE(dialog.Control<QLineEdit>(1003)->text().isEmpty());  // the mask is no value
    dialog.Control<QLineEdit>(1001)->setText(QStringLiteral("LANE02"));
    dialog.Control<QComboBox>(1004)->setCurrentIndex(1);
    dialog.Control<QCheckBox>(1026)->setChecked(true);
    dialog.Control<QSpinBox>(1023)->setValue(9);
    dialog.Control<QPushButton>(1)->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    ParameterStore written;
    // Only the first line is parsed, as the file holds one serialized store followed by a newline.
    ASSERT_TRUE(written.Parse(apptest::ReadFile(file_).substr(0, apptest::ReadFile(file_).find('\n'))));
    EXPECT_EQ(written.Value(kTerminalId), "LANE02");
    EXPECT_EQ(written.Value(kMerchantCategory), "1");
    EXPECT_EQ(written.Value(kTrayWhenMinimized), "Y");
    EXPECT_EQ(written.Value(kIpConnectTimeout), "9");
    EXPECT_EQ(written.Value(kMerchantId), "ABC123456789");
    EXPECT_EQ(written.Value(kPassword), kSecret);  // untouched, though never shown
    EXPECT_EQ(written.Value(kTransportMethod), "7");
    // The rewrite keeps the file's 0600 mode.
    struct stat st{};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// OK without Edit accepts but writes nothing, and Cancel after an edit rejects and drops it;
// afterwards the file still matches its first bytes.
TEST_F(SetupDialogEditTest, OkWithoutEditAndCancelWriteNothing) {
    {
        SetupDialog dialog(shown_, file_);
        dialog.Control<QPushButton>(1)->click();
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
    }
    {
        SetupDialog dialog(shown_, file_);
        dialog.BeginEdit();
        dialog.Control<QLineEdit>(1001)->setText(QStringLiteral("LANE03"));
        dialog.Control<QPushButton>(2)->click();
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
    }
    EXPECT_EQ(apptest::ReadFile(file_), before_);
}

// The picture: an uncompressed BMP (BI_RGB) of the dialog, mode 0640.
void ExpectBmp(const std::string& path) {
    // 54 bytes cover the 14-byte file header and the 40-byte info header, so every field read
    // below lies inside the file.
    const std::string bytes = apptest::ReadFile(path);
    ASSERT_GT(bytes.size(), 54u);
    EXPECT_EQ(bytes.substr(0, 2), "BM");
    // BMP header fields are little-endian: four bytes at an offset, low byte first.
    auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
    };
    EXPECT_EQ(u32(2), bytes.size());  // the file size field
    EXPECT_GT(u32(18), 300u);         // width
    EXPECT_GT(u32(22), 200u);         // height
    EXPECT_EQ(u32(30), 0u);           // no compression
    // The raw pixels and headers must not contain the password's text.
    EXPECT_EQ(bytes.find(kSecret), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// The picture shows values, not controls: no buttons or spin arrows, every edit box and the
// drop-down as plain text in a frame, and nothing greyed (the dialog itself disables them all).
TEST(SetupDialogPictureTest, PreparedFormShowsPlainValuesAndNothingGreyed) {
    // No parameter file is needed, as only the prepared form is inspected and nothing is saved.
    SetupDialog dialog(Store({{kMerchantId, "ABC123456789"}, {kMerchantCategory, "1"}, {kTransportMethod, "2"},
                              {kUsePassword, "Y"}, {kPassword, kSecret}, {kModemComPort, "3"}}),
                       std::string());
    // Preparing hides buttons and spins and puts a frame named "<id>-picture" in place of each
    // edit box and the drop-down; adjustSize then lays the form out.
    PrepareSetupDialogPicture(dialog);
    dialog.adjustSize();

    for (QPushButton* button : dialog.findChildren<QPushButton*>()) EXPECT_TRUE(button->isHidden()) << qPrintable(button->text());
    for (int spin : {1018, 1023}) EXPECT_TRUE(dialog.Control<QSpinBox>(spin)->isHidden()) << spin;

    const std::pair<int, QString> shown[] = {
        {1009, QStringLiteral("ABC123456789")}, {1016, QStringLiteral("3")}, {1004, QStringLiteral("Restaurant")},
        {1017, QString()},  // an empty box stays an empty frame
    };
    // Each replaced control is hidden, and its frame has the same parent and a label with the
    // control's text and font, so the picture lays out like the dialog.
    for (const auto& [id, text] : shown) {
        SCOPED_TRACE(id);
        QWidget* control = dialog.findChild<QWidget*>(QString::number(id));
        ASSERT_NE(control, nullptr);
        EXPECT_TRUE(control->isHidden());
        auto* frame = dialog.findChild<QFrame*>(QString::number(id) + QStringLiteral("-picture"));
        ASSERT_NE(frame, nullptr);
        EXPECT_FALSE(frame->isHidden());
        EXPECT_EQ(frame->parentWidget(), control->parentWidget());
        auto* label = frame->findChild<QLabel*>();
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(), text);
        EXPECT_EQ(label->font(), control->font());
    }
    // The password's frame shows only the mask's bullets.
    auto* password = dialog.findChild<QFrame*>(QStringLiteral("1003-picture"));
    ASSERT_NE(password, nullptr);
    EXPECT_FALSE(password->findChild<QLabel*>()->text().contains(QString::fromLatin1(kSecret)));
    EXPECT_FALSE(password->findChild<QLabel*>()->text().contains(QString::fromLatin1(SetupDialog::kPasswordMask)));

    // Check boxes and radio buttons stay real controls but enabled, so they draw ungreyed and keep
    // their checked state.
    for (int id : {1002, 1026, 1027, 1040, 1042, 1030, 1031, 1032}) {
        auto* button = dialog.findChild<QAbstractButton*>(QString::number(id));
        ASSERT_NE(button, nullptr) << id;
        EXPECT_TRUE(button->isEnabled()) << id;
    }
    EXPECT_TRUE(dialog.Control<QCheckBox>(1002)->isChecked());
    EXPECT_TRUE(dialog.Control<QRadioButton>(1032)->isChecked());
    for (QGroupBox* group : dialog.findChildren<QGroupBox*>()) EXPECT_TRUE(group->isEnabled()) << qPrintable(group->title());
}

// Saves once from the test thread and once from another thread, whose call the window's thread
// serves, so the test pumps until it reports before joining.
TEST(SetupDialogPictureTest, SavesAnUncompressedBmpFromAnyThread) {
    apptest::ScratchDir dir;
    const ParameterStore store = Store({{kPassword, kSecret}, {kMerchantId, "ABC123456789"}});
    std::string error;
    ASSERT_TRUE(SaveSetupDialogPicture(store, dir.File("here.tmp"), error)) << error;
    ExpectBmp(dir.File("here.tmp"));

    // From another thread (the query socket's) the window's thread draws it.
    std::atomic<int> ok{-1};
    std::string thread_error;
    std::thread other([&] { ok = SaveSetupDialogPicture(store, dir.File("there.tmp"), thread_error) ? 1 : 0; });
    // ok starts at -1, so pumping can tell an unfinished call from one that returned false.
    ASSERT_TRUE(PumpUntil([&] { return ok.load() != -1; }));
    other.join();
    ASSERT_EQ(ok.load(), 1) << thread_error;
    ExpectBmp(dir.File("there.tmp"));

    // Into a directory that is not there: a refusal, not a crash.
    EXPECT_FALSE(SaveSetupDialogPicture(store, dir.File("missing/x.tmp"), error));
    // The error text names the path that could not be written.
    EXPECT_NE(error.find("missing/x.tmp"), std::string::npos);
}

// Runs this same test binary as a child with --draw-without-window; exit code 0 and a valid BMP
// show that it drew without a window and ended normally.
TEST(SetupDialogPictureTest, AProcessWithoutWindowDrawsOffScreenAndEndsCleanly) {
    apptest::ScratchDir dir;
    apptest::ServerProcess child(dir.Path(), {"--draw-without-window", dir.File("form.tmp")}, "",
                                 fs::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(child.Wait(), 0) << child.Err();
    ExpectBmp(dir.File("form.tmp"));
}

}  // namespace
}  // namespace vendrix
