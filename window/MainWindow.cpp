/*
 * Builds the main window, whose menus and tool bar share the same actions around a central traffic
 * list, and owns the stop handshake. closeEvent refuses every close, asks the operator once, then
 * calls request_stop. The server later calls AllowClose, which sets close_allowed_ so that the
 * following close is accepted. Minimising hides to the tray only when a tray exists and
 * kTrayWhenMinimized reads "Y".
 */
#include "window/MainWindow.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QMenuBar>
#include <QMessageBox>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolBar>

#include "config/ParameterStore.h"
#include "log/ServerLog.h"
#include "operator/ProductText.h"
#include "platform/BuildVersion.h"
#include "window/SetupDialog.h"
#include "window/TrafficView.h"

namespace vendrix {

MainWindow::MainWindow(MainWindowSetup setup, QWidget* parent) : QMainWindow(parent), setup_(std::move(setup)) {
    setWindowTitle(QString::fromLatin1(kProductText));
    QStyle* s = style();
    setWindowIcon(s->standardIcon(QStyle::SP_ComputerIcon));

    auto* parameters = new QAction(s->standardIcon(QStyle::SP_FileDialogDetailedView), QStringLiteral("&Merchant Parameters"), this);
    parameters->setObjectName(QStringLiteral("32772"));
    connect(parameters, &QAction::triggered, this, [this] { ShowSetupDialog(); });
    auto* about = new QAction(s->standardIcon(QStyle::SP_MessageBoxInformation), QStringLiteral("&About"), this);
    about->setObjectName(QStringLiteral("57664"));
    connect(about, &QAction::triggered, this, [this] { ShowAbout(); });
    auto* exit = new QAction(QStringLiteral("E&xit"), this);
    connect(exit, &QAction::triggered, this, [this] { close(); });

    QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
    file->addAction(exit);
    menuBar()->addMenu(QStringLiteral("&Setup"))->addAction(parameters);
    menuBar()->addMenu(QStringLiteral("&Help"))->addAction(about);

    QToolBar* tools = addToolBar(QStringLiteral("Tools"));
    tools->setIconSize(QSize(16, 16));
    tools->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    tools->addAction(parameters);
    tools->addSeparator();
    tools->addAction(about);

    statusBar()->showMessage(QStringLiteral("Ready"));

    traffic_ = new TrafficView(this);
    setCentralWidget(traffic_);
    resize(760, 420);

    // A value set in the setup wins over what the desktop reports.
    tray_available_ = setup_.tray_available.value_or(QSystemTrayIcon::isSystemTrayAvailable());
    // The icon is created even without a tray, so AllowClose and the activated connection never
    // meet a null pointer. It is shown only when a tray exists.
    tray_ = new QSystemTrayIcon(windowIcon(), this);
    tray_->setToolTip(QString::fromLatin1(kVersionText).left(127));
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) { OnTrayActivated(r); });
    if (tray_available_) {
        tray_->show();
    } else {
        Log("No system tray on this desktop: the window minimises normally.");
    }
}

MainWindow::~MainWindow() = default;

void MainWindow::AddTrafficLine(const std::string& text) { traffic_->AddLine(text); }

std::vector<std::string> MainWindow::TrafficLines() const { return traffic_->Lines(); }

void MainWindow::SetTitle(const std::string& text) { setWindowTitle(QString::fromStdString(text)); }

// The partner name is trimmed, so an empty or blank name adds no line. " Shop " gives three lines:
// the product, "Version …", and "Shop".
QString MainWindow::AboutText(const std::string& partner_name) {
    QString text = QStringLiteral("%1\nVersion %2").arg(QString::fromLatin1(kProductText), QString::fromLatin1(kFileVersion));
    const QString partner = QString::fromStdString(partner_name).trimmed();
    if (!partner.isEmpty()) text += QStringLiteral("\n") + partner;
    return text;
}

void MainWindow::ShowAbout() {
    // Without parameters, the box shows only the product name and version.
    const std::string partner = setup_.parameters ? setup_.parameters->Snapshot().Value(kPartnerName) : std::string();
    QMessageBox box(QMessageBox::Information, QStringLiteral("About ") + QString::fromLatin1(kProductText),
                    AboutText(partner), QMessageBox::Ok, this);
    box.setObjectName(QStringLiteral("100"));
    box.exec();
}

void MainWindow::ShowSetupDialog() {
    if (!setup_.parameters) return;
    SetupDialog dialog(setup_.parameters->Snapshot(), setup_.parameter_file, this);
    // A restart follows only an OK, only with a callback set, and never once a stop was requested:
    // the stop wins.
    if (dialog.exec() == QDialog::Accepted && !stop_requested_ && setup_.request_restart) setup_.request_restart();
}

bool MainWindow::HideToTray() const {
    // The snapshot is read on each call, so a changed parameter takes effect without rebuilding
    // the window. Any value other than exactly "Y" keeps the normal minimise.
    return tray_available_ && setup_.parameters && setup_.parameters->Snapshot().Value(kTrayWhenMinimized) == "Y";
}

void MainWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // The base class sees the event first. Only a state change that leaves the window minimised is
    // acted on.
    if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized) && HideToTray()) {
        // Hidden once the minimise is through; the tray icon brings it back.
        QTimer::singleShot(0, this, [this] { hide(); });
    }
}

void MainWindow::OnTrayActivated(QSystemTrayIcon::ActivationReason reason) {
    if (reason != QSystemTrayIcon::DoubleClick || !HideToTray()) return;
    // The minimised flag is cleared before showNormal, so the window comes back restored rather
    // than staying iconified.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    showNormal();
    raise();
    activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (close_allowed_) {
        event->accept();
        return;
    }
    // The interfaces go down first; the server closes the window when they are.
    event->ignore();
    // While a stop is pending or the question is open, further closes are dropped silently.
    // box.exec() runs a nested event loop, so a second close can arrive during it.
    if (stop_requested_ || asking_) return;
    // One stray click must not stop the payment server for every lane: the operator confirms.
    asking_ = true;
    QMessageBox box(QMessageBox::Question, QString::fromLatin1(kProductText), QString::fromLatin1(kStopQuestion),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setObjectName(QStringLiteral("StopQuestion"));
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    const bool stop = box.exec() == QMessageBox::Yes;
    asking_ = false;
    // These are checked again after the dialog, because the nested loop may have let the server
    // stop, or allow the close, meanwhile.
    if (!stop || stop_requested_ || close_allowed_) return;
    stop_requested_ = true;
    statusBar()->showMessage(QStringLiteral("Stopping the interfaces ..."));
    if (setup_.request_stop) setup_.request_stop();
}

void MainWindow::AllowClose() {
    // The flag is set before close(), so the closeEvent it triggers accepts at once without
    // asking.
    close_allowed_ = true;
    tray_->hide();
    close();
}

}  // namespace vendrix
