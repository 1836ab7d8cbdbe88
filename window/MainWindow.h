#pragma once
#include <QMainWindow>
#include <QSystemTrayIcon>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QAction;

namespace vendrix {

class ParameterHolder;
class TrafficView;

struct MainWindowSetup {
    ParameterHolder* parameters = nullptr;  // the store in force; required
    std::string parameter_file;             // where the setup dialog writes; empty: display only
    std::function<void()> request_stop;     // the operator closed the window
    std::function<void()> request_restart;  // the setup dialog ended with OK
    // Whether the desktop has a tray; unset: ask the desktop. Tests set it.
    std::optional<bool> tray_available;
};

// The server's main window: the tool bar ("Merchant Parameters", "About"), the menus, the
// "Network Traffic" list, a status bar and the tray icon. The title is the server's status
// line.
//
// Closing the window does not close it at once: once the operator confirms kStopQuestion (the
// default answer is No) it asks the server to stop, and the server calls AllowClose() once the
// interfaces are down; a stop the server started itself (a signal) closes without a question. With parameter 12 "Y" a minimise hides the
// window to the tray and a double click on the tray icon restores it; with "N" (or without a
// tray) minimising is normal and the double click does nothing.
//
// Window thread only.
class MainWindow : public QMainWindow {
public:
    static constexpr const char* kStopQuestion =
        "Stop the payment server? Lanes will be refused until it is started again.";

    explicit MainWindow(MainWindowSetup setup, QWidget* parent = nullptr);
    ~MainWindow() override;

    TrafficView& Traffic() const { return *traffic_; }
    void AddTrafficLine(const std::string& text);
    std::vector<std::string> TrafficLines() const;
    void SetTitle(const std::string& text);

    // "Merchant Parameters": the setup dialog, and a restart of the interfaces after OK.
    void ShowSetupDialog();
    void ShowAbout();
    // What a click on the tray icon does.
    void OnTrayActivated(QSystemTrayIcon::ActivationReason reason);
    bool TrayAvailable() const { return tray_available_; }
    // True once the operator asked to close.
    bool StopRequested() const { return stop_requested_; }
    // Lets the next close through (the interfaces are down), removes the tray icon and closes.
    void AllowClose();

    // The About box's text: the product name and the version.
    static QString AboutText(const std::string& partner_name);

protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    bool HideToTray() const;

    MainWindowSetup setup_;
    TrafficView* traffic_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    bool tray_available_ = false;
    bool stop_requested_ = false;
    bool close_allowed_ = false;
    bool asking_ = false;  // the stop question is open
};

}  // namespace vendrix
