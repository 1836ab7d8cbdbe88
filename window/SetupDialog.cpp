/*
 * Shows the merchant parameters of a snapshot in grouped controls, each named by its number so
 * that Control<T>(id) finds it again, and all disabled at first and gathered in data_controls_.
 * BeginEdit enables them, Changes compares what they hold with the same snapshot and turns each
 * difference back into a parameter value, and accept passes those differences to
 * SetStoredParameters only after an edit. The id used when a control is built must match the id
 * Changes reads; the numbers are not checked against each other.
 */
#include "window/SetupDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>

#include "config/ParameterFile.h"

namespace vendrix {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Index of the transport radio group: 1 dial backup, 2 dial only, anything else IP only.
int TransportIndex(const std::string& value) {
    if (value == "1") return 1;
    if (value == "2") return 2;
    // Changes maps the stored value through this same function, so a value it does not know (say
    // "7") shows as IP Only and is only written if the operator picks another radio button.
    return 0;
}

// "1" is Restaurant and any other value Retail; as with the transport, an unknown stored value
// stays as it is unless the operator picks Restaurant.
int CategoryIndex(const std::string& value) { return value == "1" ? 1 : 0; }

// A spin control that shows only its arrows, beside the edit box that holds the number.
class ArrowSpin : public QSpinBox {
public:
    explicit ArrowSpin(QWidget* parent) : QSpinBox(parent) {
        // Only the arrows are left; the number itself lives in the QLineEdit that LinkSpin pairs
        // with this spin.
        lineEdit()->hide();
        setFixedWidth(22);
    }
};

}  // namespace

SetupDialog::SetupDialog(const ParameterStore& snapshot, const std::string& parameter_file, QWidget* parent)
    : QDialog(parent), shown_(snapshot), parameter_file_(parameter_file) {
    setWindowTitle(QString::fromLatin1(kCaption));
    // The controls are filled from shown_, the copy this dialog holds, so Changes compares against
    // exactly the values that were shown.
    const ParameterStore& p = shown_;

    // Merchant Information
    auto* merchant = new QGroupBox(QStringLiteral("Merchant Information"), this);
    auto* mgrid = new QGridLayout(merchant);
    AddEdit(mgrid, 0, 1009, QStringLiteral("Merchant ID (MID)"), p.Value(kMerchantId));
    // The returned edit is adjusted in place; the number 1001 is also what Changes reads for
    // kTerminalId.
    AddEdit(mgrid, 1, 1001, QStringLiteral("Terminal ID (TID)"), p.Value(kTerminalId))->setMaxLength(16);
    AddEdit(mgrid, 2, 1000, QStringLiteral("Datawire ID (DID)"), p.Value(kDatawireId));
    AddEdit(mgrid, 3, 1005, QStringLiteral("Primary URL"), p.Value(kPrimaryUrl));
    AddEdit(mgrid, 4, 1010, QStringLiteral("Secondary URL"), p.Value(kSecondaryUrl));

    // VNDX Information
    auto* vndx = new QGroupBox(QStringLiteral("VNDX Information"), this);
    auto* vgrid = new QGridLayout(vndx);
    AddCheck(vgrid, 0, 1002, QStringLiteral("Use Client / Server Password"), p.Value(kUsePassword));
    // Only whether a password exists is kept, never its value; it decides between the mask and an
    // empty box, and later the "(unchanged)" placeholder.
    password_set_ = !p.Value(kPassword).empty();
    auto* password = new QLineEdit(vndx);
    password->setObjectName(QStringLiteral("1003"));
    password->setMaxLength(12);
    password->setEchoMode(QLineEdit::Password);
    password->setText(password_set_ ? QString::fromLatin1(kPasswordMask) : QString());
    password->setEnabled(false);
    // Every control pushed here is enabled by BeginEdit; a control missing from this list stays
    // read-only while editing.
    data_controls_.push_back(password);
    vgrid->addWidget(password, 1, 0, 1, 2);
    AddCheck(vgrid, 2, 1026, QStringLiteral("Go To System Tray when Minimized."), p.Value(kTrayWhenMinimized));
    AddCheck(vgrid, 3, 1027, QStringLiteral("Do Not Connect to Host on Startup"), p.Value(kConnectOnStartup));
    AddCheck(vgrid, 4, 1040, QStringLiteral("Verify Vital SSL Certificate"), p.Value(kVerifySslCertificate));
    AddCheck(vgrid, 5, 1042, QStringLiteral("Enable TransArmor Token"), p.Value(kUseToken));
    auto* category = new QComboBox(vndx);
    category->setObjectName(QStringLiteral("1004"));
    category->addItems({QStringLiteral("Retail"), QStringLiteral("Restaurant")});
    category->setCurrentIndex(CategoryIndex(p.Value(kMerchantCategory)));
    category->setEnabled(false);
    data_controls_.push_back(category);
    vgrid->addWidget(new QLabel(QStringLiteral("Merchant Category"), vndx), 6, 0);
    vgrid->addWidget(category, 6, 1);

    // Transport
    auto* transport = new QGroupBox(QStringLiteral("Transport "), this);
    transport->setObjectName(QStringLiteral("1006"));
    auto* tbox = new QVBoxLayout(transport);
    const char* radio_texts[] = {"IP Only", "IP with DIAL Backup", "DIAL Only"};
    const int transport_index = TransportIndex(p.Value(kTransportMethod));
    for (int i = 0; i < 3; ++i) {
        auto* radio = new QRadioButton(QString::fromLatin1(radio_texts[i]), transport);
        // Object names 1030, 1031 and 1032 follow the index order of TransportIndex; for a stored
        // "2", i == 2 checks "DIAL Only". Changes reads the same three names.
        radio->setObjectName(QString::number(1030 + i));
        radio->setChecked(i == transport_index);
        radio->setEnabled(false);
        data_controls_.push_back(radio);
        tbox->addWidget(radio);
    }

    // Dial Backup Information
    auto* dial = new QGroupBox(QStringLiteral("Dial Backup Information"), this);
    auto* dgrid = new QGridLayout(dial);
    QLineEdit* com_port = AddEdit(dgrid, 0, 1016, QStringLiteral("Comm Port"), p.Value(kModemComPort));
    QSpinBox* com_spin = new ArrowSpin(dial);
    com_spin->setObjectName(QStringLiteral("1018"));
    // The spin is only an up/down stepper for the Comm Port edit; its range 1..255 bounds the
    // arrows, not what can be typed in the edit.
    com_spin->setRange(1, 255);
    dgrid->addWidget(com_spin, 0, 2);
    LinkSpin(com_port, com_spin);
    AddEdit(dgrid, 1, 1017, QStringLiteral("Dial Prefix "), p.Value(kDialPrefix));
    AddEdit(dgrid, 2, 1013, QStringLiteral("Cardnet Authorization Phone No."), p.Value(kAuthorizationPhone));

    // IP Connection Information
    auto* ip = new QGroupBox(QStringLiteral("IP Connection  Information"), this);
    ip->setObjectName(QStringLiteral("1007"));
    auto* igrid = new QGridLayout(ip);
    QLineEdit* timeout = AddEdit(igrid, 0, 1022, QStringLiteral("Connect Timeout to Datawire"), p.Value(kIpConnectTimeout));
    QSpinBox* timeout_spin = new ArrowSpin(ip);
    timeout_spin->setObjectName(QStringLiteral("1023"));
    // As with the port, 3..40 bounds only what the arrows produce; the edit box can still hold
    // another number.
    timeout_spin->setRange(3, 40);
    igrid->addWidget(timeout_spin, 0, 2);
    igrid->addWidget(new QLabel(QStringLiteral("Seconds."), ip), 0, 3);
    LinkSpin(timeout, timeout_spin);

    refusal_ = new QLabel(this);
    refusal_->setObjectName(QStringLiteral("refusal"));
    refusal_->setStyleSheet(QStringLiteral("color: #b00000"));
    refusal_->setWordWrap(true);
    // Plain text, so a refusal that contains markup characters is shown exactly as written.
    refusal_->setTextFormat(Qt::PlainText);
    refusal_->hide();

    auto* buttons = new QDialogButtonBox(this);
    QPushButton* ok = buttons->addButton(QDialogButtonBox::Ok);
    // The buttons get numbers as object names too, "1" for OK and "2" for Cancel, so they can be
    // found like the data controls.
    ok->setObjectName(QStringLiteral("1"));
    ok->setDefault(true);
    buttons->addButton(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("2"));
    if (!parameter_file_.empty()) {
        edit_button_ = buttons->addButton(QStringLiteral("&Edit"), QDialogButtonBox::ActionRole);
        edit_button_->setObjectName(QStringLiteral("edit"));
        // Without this, Enter pressed in an edit box could trigger Edit instead of the default OK.
        edit_button_->setAutoDefault(false);
        connect(edit_button_, &QPushButton::clicked, this, [this] { BeginEdit(); });
    }
    connect(buttons, &QDialogButtonBox::accepted, this, &SetupDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &SetupDialog::reject);

    auto* left = new QVBoxLayout;
    left->addWidget(merchant);
    left->addWidget(dial);
    left->addStretch();
    auto* right = new QVBoxLayout;
    right->addWidget(vndx);
    right->addWidget(transport);
    right->addWidget(ip);
    right->addStretch();
    auto* columns = new QHBoxLayout;
    columns->addLayout(left);
    columns->addLayout(right);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(columns);
    layout->addWidget(refusal_);
    layout->addWidget(buttons);
}

// Puts a label in column 0 and a disabled edit in column 1 of `row`. The group box that owns the
// grid is the parent of both. The edit is returned so callers can limit its length or link a spin
// to it.
QLineEdit* SetupDialog::AddEdit(QGridLayout* grid, int row, int id, const QString& label, const std::string& value) {
    auto* edit = new QLineEdit(Q(value), grid->parentWidget());
    edit->setObjectName(QString::number(id));
    edit->setEnabled(false);
    edit->setMinimumWidth(150);
    data_controls_.push_back(edit);
    grid->addWidget(new QLabel(label, grid->parentWidget()), row, 0);
    grid->addWidget(edit, row, 1);
    return edit;
}

QCheckBox* SetupDialog::AddCheck(QGridLayout* grid, int row, int id, const QString& label, const std::string& value) {
    auto* check = new QCheckBox(label, grid->parentWidget());
    check->setObjectName(QString::number(id));
    // Only the exact value "Y" checks the box; "N", an empty value and anything else leave it
    // unchecked, and Changes writes back "Y" or "N".
    check->setChecked(value == "Y");
    check->setEnabled(false);
    data_controls_.push_back(check);
    grid->addWidget(check, row, 0, 1, 2);
    return check;
}

// The spin steps the number in its edit box; the box keeps the text itself.
void SetupDialog::LinkSpin(QLineEdit* edit, QSpinBox* spin) {
    spin->setEnabled(false);
    data_controls_.push_back(spin);
    bool ok = false;
    const int value = edit->text().toInt(&ok);
    // The spin starts at its minimum unless the edit holds an integer inside its range: a timeout
    // of "60" leaves the spin at 3, and the first up-arrow click then writes "4" into the edit.
    if (ok && value >= spin->minimum() && value <= spin->maximum()) {
        // Blocked so that setting the start value does not rewrite the edit: "07" would otherwise
        // become "7" and Changes would report it as a change.
        const QSignalBlocker block(spin);
        spin->setValue(value);
    }
    // This link runs one way only: typing in the edit does not move the spin.
    connect(spin, &QSpinBox::valueChanged, edit, [edit](int v) { edit->setText(QString::number(v)); });
}

void SetupDialog::BeginEdit() {
    // Has no effect on a second call, or when the dialog is display-only and has no file to write
    // to.
    if (editing_ || parameter_file_.empty()) return;
    editing_ = true;
    for (QWidget* w : data_controls_) w->setEnabled(true);
    // The mask is not a value: an empty box keeps the stored password.
    auto* password = Control<QLineEdit>(1003);
    // Cleared so that the mask text can never be returned as a new password by Changes.
    password->clear();
    password->setPlaceholderText(password_set_ ? QStringLiteral("(unchanged)") : QString());
    if (edit_button_) edit_button_->setEnabled(false);
}

QString SetupDialog::RefusalText() const { return refusal_->isHidden() ? QString() : refusal_->text(); }

// Each control is compared with the value it was filled from, and only differences are returned,
// in the dialog's order. A check box that was not changed, with a stored "y", yields nothing,
// because "y" shows unchecked and still reads as unchecked.
std::vector<ParameterChange> SetupDialog::Changes() const {
    std::vector<ParameterChange> changes;
    const ParameterStore& p = shown_;
    auto edit = [&](int id, unsigned number) {
        const std::string now = Control<QLineEdit>(id)->text().toStdString();
        if (now != p.Value(number)) changes.push_back({number, now});
    };
    auto check = [&](int id, unsigned number) {
        const bool now = Control<QCheckBox>(id)->isChecked();
        if (now != (p.Value(number) == "Y")) changes.push_back({number, now ? "Y" : "N"});
    };
    edit(1009, kMerchantId);
    edit(1001, kTerminalId);
    edit(1000, kDatawireId);
    edit(1005, kPrimaryUrl);
    edit(1010, kSecondaryUrl);
    check(1002, kUsePassword);
    // The password is taken only after BeginEdit has cleared the mask, and only when the operator
    // typed something, so an empty box keeps the stored one.
    if (editing_) {
        const std::string password = Control<QLineEdit>(1003)->text().toStdString();
        if (!password.empty()) changes.push_back({kPassword, password});
    }
    check(1026, kTrayWhenMinimized);
    check(1027, kConnectOnStartup);
    check(1040, kVerifySslCertificate);
    check(1042, kUseToken);
    const int category = Control<QComboBox>(1004)->currentIndex();
    // The category is written as its index: "0" for Retail, "1" for Restaurant.
    if (category != CategoryIndex(p.Value(kMerchantCategory))) changes.push_back({kMerchantCategory, std::to_string(category)});
    int transport = 0;
    // The radio buttons share one parent, so at most one is checked; when none is, the value is 0,
    // which is IP Only.
    for (int i = 0; i < 3; ++i)
        if (Control<QRadioButton>(1030 + i)->isChecked()) transport = i;
    if (transport != TransportIndex(p.Value(kTransportMethod))) changes.push_back({kTransportMethod, std::to_string(transport)});
    edit(1016, kModemComPort);
    edit(1017, kDialPrefix);
    edit(1013, kAuthorizationPhone);
    edit(1022, kIpConnectTimeout);
    return changes;
}

void SetupDialog::accept() {
    // Without an edit there is nothing to write, and the dialog closes with Accepted.
    if (!editing_) {
        QDialog::accept();
        return;
    }
    const std::vector<ParameterChange> changes = Changes();
    // When nothing differs, the dialog closes without calling SetStoredParameters at all.
    if (!changes.empty()) {
        std::string refusal;
        if (!SetStoredParameters(ParameterFile(parameter_file_), changes, refusal)) {
            refusal_->setText(QStringLiteral("Not saved: ") + Q(refusal));
            refusal_->show();
            // Returning here keeps the dialog open with the reason shown, so the operator can
            // correct the values and press OK again.
            return;
        }
    }
    QDialog::accept();
}

}  // namespace vendrix
