#include "window/QtOperatorWindow.h"

#include <dlfcn.h>

#include <QApplication>
#include <QDir>
#include <QLibraryInfo>
#include <cstdlib>

#include "window/MainWindow.h"
#include "window/WindowOperator.h"

namespace vendrix {

namespace {

char kArg0[] = "vendrix";
char kArgPlatform[] = "-platform";
char kArgWayland[] = "wayland";

bool Set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// Opens and closes a connection to the X display named by DISPLAY. The library is loaded at
// run time: it is the one the toolkit's X platform uses, so it is there whenever that is.
// Unknown (no library) counts as usable and is left to the toolkit.
bool XDisplayOpens(std::string& error) {
    void* lib = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return true;
    using Connect = void* (*)(const char*, int*);
    using HasError = int (*)(void*);
    using Disconnect = void (*)(void*);
    auto connect = reinterpret_cast<Connect>(::dlsym(lib, "xcb_connect"));
    auto has_error = reinterpret_cast<HasError>(::dlsym(lib, "xcb_connection_has_error"));
    auto disconnect = reinterpret_cast<Disconnect>(::dlsym(lib, "xcb_disconnect"));
    bool ok = true;
    if (connect && has_error && disconnect) {
        void* c = connect(nullptr, nullptr);
        ok = c != nullptr && has_error(c) == 0;
        if (c) disconnect(c);
        if (!ok) error = std::string("cannot open the display ") + std::getenv("DISPLAY");
    }
    ::dlclose(lib);
    return ok;
}

bool WaylandPlatformPresent() {
    const QDir platforms(QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms"));
    return !platforms.entryList({QStringLiteral("libqwayland*")}, QDir::Files).isEmpty();
}

}  // namespace

std::unique_ptr<OperatorWindow> QtOperatorWindow::Create(std::string& error) {
    bool wayland = false;
    if (Set("QT_QPA_PLATFORM")) {
        // The toolkit's own choice of platform is kept as given.
    } else if (Set("DISPLAY")) {
        if (!XDisplayOpens(error)) return nullptr;
    } else if (Set("WAYLAND_DISPLAY")) {
        if (!WaylandPlatformPresent()) {
            error = "no Wayland support installed for the window (and no X display)";
            return nullptr;
        }
        wayland = true;
    } else {
        error = "no display";
        return nullptr;
    }
    return std::unique_ptr<OperatorWindow>(new QtOperatorWindow(wayland));
}

QtOperatorWindow::QtOperatorWindow(bool wayland) : argc_(wayland ? 3 : 1), argv_{kArg0, nullptr, nullptr, nullptr} {
    if (wayland) {
        argv_[1] = kArgPlatform;
        argv_[2] = kArgWayland;
    }
    app_ = std::make_unique<QApplication>(argc_, argv_);
    QApplication::setApplicationName(QStringLiteral("vendrix"));
    // The window closes only when the server says so (Quit), not with its last dialog.
    QApplication::setQuitOnLastWindowClosed(false);
    op_ = std::make_unique<WindowOperator>();
}

QtOperatorWindow::~QtOperatorWindow() {
    op_.reset();
    main_.reset();
    app_.reset();
}

OperatorInterface& QtOperatorWindow::Operator() { return *op_; }

void QtOperatorWindow::Show(const OperatorWindowSetup& setup) {
    MainWindowSetup window;
    window.parameters = &setup.parameters;
    window.parameter_file = setup.parameter_file;
    window.request_stop = setup.request_stop;
    window.request_restart = setup.request_restart;
    main_ = std::make_unique<MainWindow>(std::move(window));
    op_->SetCancel(setup.stop_requested);
    op_->SetMainWindow(main_.get());
    main_->show();
}

int QtOperatorWindow::Exec() { return QApplication::exec(); }

void QtOperatorWindow::Quit() {
    QMetaObject::invokeMethod(
        app_.get(),
        [this] {
            if (main_) main_->AllowClose();
            QApplication::quit();
        },
        Qt::QueuedConnection);
}

}  // namespace vendrix
