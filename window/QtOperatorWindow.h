#pragma once
#include <memory>
#include <string>

#include "operator/OperatorWindow.h"

class QApplication;

namespace vendrix {

class MainWindow;
class WindowOperator;

// The operator window of `vendrix`: owns the QApplication, the main window and the window's
// operator interface. See OperatorWindow for the threads.
class QtOperatorWindow : public OperatorWindow {
public:
    // The factory handed to the server command: checks that a display can be opened (so that
    // the toolkit does not end the process over it), then makes the QApplication.
    static std::unique_ptr<OperatorWindow> Create(std::string& error);

    ~QtOperatorWindow() override;
    QtOperatorWindow(const QtOperatorWindow&) = delete;
    QtOperatorWindow& operator=(const QtOperatorWindow&) = delete;

    OperatorInterface& Operator() override;
    void Show(const OperatorWindowSetup& setup) override;
    int Exec() override;
    void Quit() override;

private:
    explicit QtOperatorWindow(bool wayland);

    int argc_;
    char* argv_[4];
    std::unique_ptr<QApplication> app_;
    std::unique_ptr<WindowOperator> op_;
    std::unique_ptr<MainWindow> main_;
};

}  // namespace vendrix
