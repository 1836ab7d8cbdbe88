// The window tests' main: one QApplication on the off-screen platform for every test.
#include <stdlib.h>

#include <QApplication>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "config/ParameterStore.h"
#include "window/SetupDialogPicture.h"

#include <gtest/gtest.h>

namespace {

// The off-screen platform tells about every window call it cannot honour; those are noise here.
void QuietHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.startsWith(QStringLiteral("This plugin does not support")) ||
        message.contains(QStringLiteral("systemTrayWindowChanged"))) {
        return;
    }
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

int DrawWithoutWindow(const char* path) {
    vendrix::ParameterStore store = vendrix::ParameterStore::Defaults();
    store.SetValue(vendrix::kPassword, "Lane2Secret");
    bool ok = false;
    std::string error;
    std::thread drawer([&] { ok = vendrix::SaveSetupDialogPicture(store, path, error); });
    drawer.join();
    if (!ok) std::fprintf(stderr, "%s\n", error.c_str());
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // A child run by SetupDialogPictureTest: a process without any QApplication of its own
    // draws the picture from a thread and must then end cleanly.
    if (argc == 3 && std::strcmp(argv[1], "--draw-without-window") == 0) return DrawWithoutWindow(argv[2]);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    qInstallMessageHandler(QuietHandler);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
