#pragma once
#include <QDialog>
#include <QString>
#include <string>
#include <vector>

#include "config/ParameterChange.h"
#include "config/ParameterStore.h"

class QCheckBox;
class QComboBox;
class QGridLayout;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;

namespace vendrix {

// "Setup Merchant Parameters": the merchant parameters in force, in grouped controls, all
// read-only. Each control carries its number as object name (Control<T>(id)).
//
// With a parameter file, "Edit" enables the controls; OK then writes the values the operator
// changed through SetStoredParameters (the rules of `vendrix params set`), shows a refusal in
// the dialog without writing anything, or closes with Accepted. Without editing, OK closes with
// Accepted and writes nothing. Cancel or the close box end with Rejected and change nothing.
//
// The lane password (parameter 9) never reaches the dialog: a set password shows a fixed mask,
// and while editing an empty password box means "unchanged".
//
// Window thread only.
class SetupDialog : public QDialog {
public:
    static constexpr const char* kCaption = "Setup Merchant Parameters";
    static constexpr const char* kPasswordMask = "********";

    // `parameter_file` empty: display only (no "Edit" button), as for the settings picture.
    SetupDialog(const ParameterStore& snapshot, const std::string& parameter_file, QWidget* parent = nullptr);

    template <class T>
    T* Control(int id) const {
        return findChild<T*>(QString::number(id));
    }

    void BeginEdit();
    bool Editing() const { return editing_; }
    // The last refusal shown (empty when none).
    QString RefusalText() const;
    // What the controls hold that differs from the snapshot shown, converted back to values.
    std::vector<ParameterChange> Changes() const;

    void accept() override;

private:
    QLineEdit* AddEdit(QGridLayout* grid, int row, int id, const QString& label, const std::string& value);
    QCheckBox* AddCheck(QGridLayout* grid, int row, int id, const QString& label, const std::string& value);
    void LinkSpin(QLineEdit* edit, QSpinBox* spin);

    ParameterStore shown_;
    std::string parameter_file_;
    bool editing_ = false;
    bool password_set_ = false;
    QLabel* refusal_ = nullptr;
    QPushButton* edit_button_ = nullptr;
    std::vector<QWidget*> data_controls_;
};

}  // namespace vendrix
