#include "window/SetupDialogPicture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractSpinBox>
#include <QApplication>
#include <QBuffer>
#include <QComboBox>
#include <QHBoxLayout>
#include <QImageWriter>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/ThreadAnnotations.h"
#include "window/SetupDialog.h"

namespace vendrix {

namespace {

constexpr int kWindowAnswerMs = 10000;

struct Job {
    ParameterStore store;
    std::string path;
    Mutex mutex;
    CondVar cv;
    bool done GUARDED_BY(mutex) = false;
    bool ok GUARDED_BY(mutex) = false;
    std::string error GUARDED_BY(mutex);
};

bool WriteBmp(const QImage& image, const std::string& path, std::string& error) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "bmp");
    if (!writer.write(image)) {
        error = "cannot encode the picture: " + writer.errorString().toStdString();
        return false;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    bool ok = ::fchmod(fd, 0640) == 0;
    const char* p = bytes.constData();
    std::size_t left = static_cast<std::size_t>(bytes.size());
    while (ok && left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) ok = false;
    if (!ok) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        ::unlink(path.c_str());
    }
    return ok;
}

void RunJob(const std::shared_ptr<Job>& job) {
    std::string error;
    const bool ok = WriteBmp(RenderSetupDialog(job->store), job->path, error);
    MutexLock lock(job->mutex);
    job->ok = ok;
    job->error = error;
    job->done = true;
    job->cv.NotifyAll();
}

// Posts the job to the thread of `app` and waits for it (bounded, so that a window that no
// longer runs its loop cannot hang the caller).
bool RunOnAppThread(QCoreApplication* app, const ParameterStore& store, const std::string& path, std::string& error) {
    auto job = std::make_shared<Job>();
    job->store = store;
    job->path = path;
    QMetaObject::invokeMethod(app, [job] { RunJob(job); }, Qt::QueuedConnection);
    Job& j = *job;
    MutexLock lock(j.mutex);
    const auto done = [&j]() REQUIRES(j.mutex) { return j.done; };
    if (!j.cv.WaitFor(j.mutex, std::chrono::milliseconds(kWindowAnswerMs), done)) {
        error = "the window did not draw the picture in time";
        return false;
    }
    error = j.error;
    return j.ok;
}

// The off-screen toolkit of a process without a window: one thread that owns a QApplication
// on the "offscreen" platform and runs its event loop until the process ends.
//
// It must end before the toolkit's own globals are destroyed at exit, and those are made
// during the first drawing; so the stop is registered with atexit after the first drawing,
// which makes it run first. The object itself is never destroyed.
class OffscreenThread {
public:
    static OffscreenThread& Instance() {
        static OffscreenThread* const instance = new OffscreenThread;
        return *instance;
    }

    QCoreApplication* App() {
        MutexLock lock(mutex_);
        ready_.Wait(mutex_, [this]() REQUIRES(mutex_) { return started_; });
        return app_;
    }

    // After a drawing: makes sure the thread is stopped at exit.
    void DrewOnce() {
        std::call_once(stop_at_exit_, [] { std::atexit([] { Instance().Stop(); }); });
    }

private:
    OffscreenThread() : thread_([this] { Main(); }) {}

    void Stop() {
        QCoreApplication* app = App();
        if (app) QMetaObject::invokeMethod(app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
        if (thread_.joinable()) thread_.join();
    }

    void Main() {
        int argc = 3;
        char arg0[] = "vendrix";
        char arg1[] = "-platform";
        char arg2[] = "offscreen";
        char* argv[] = {arg0, arg1, arg2, nullptr};
        QApplication app(argc, argv);
        {
            MutexLock lock(mutex_);
            app_ = &app;
            started_ = true;
        }
        ready_.NotifyAll();
        QApplication::exec();
        MutexLock lock(mutex_);
        app_ = nullptr;
    }

    Mutex mutex_;
    CondVar ready_;
    QCoreApplication* app_ GUARDED_BY(mutex_) = nullptr;
    bool started_ GUARDED_BY(mutex_) = false;
    std::once_flag stop_at_exit_;
    std::thread thread_;
};

// The layout that holds `widget` directly, searched from its parent's layout down.
QLayout* HoldingLayout(QLayout* layout, QWidget* widget) {
    if (!layout) return nullptr;
    if (layout->indexOf(widget) >= 0) return layout;
    for (int i = 0; i < layout->count(); ++i) {
        if (QLayout* found = HoldingLayout(layout->itemAt(i)->layout(), widget)) return found;
    }
    return nullptr;
}

// Puts a grey frame holding `text` where `control` is, and hides the control.
void ReplaceByText(QWidget* control, const QString& text, Qt::Alignment alignment) {
    QWidget* parent = control->parentWidget();
    auto* frame = new QFrame(parent);
    frame->setObjectName(control->objectName() + QStringLiteral("-picture"));
    frame->setStyleSheet(QStringLiteral("QFrame#%1 { border: 1px solid #808080; }").arg(frame->objectName()));
    frame->setMinimumSize(control->minimumSizeHint().expandedTo(control->minimumSize()));
    frame->setSizePolicy(control->sizePolicy());
    auto* label = new QLabel(text, frame);
    label->setFont(control->font());
    label->setTextFormat(Qt::PlainText);
    label->setAlignment((alignment & Qt::AlignRight ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
    // Clipped like the control, never widening the form.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* inside = new QHBoxLayout(frame);
    inside->setContentsMargins(3, 3, 3, 3);
    inside->addWidget(label);
    if (QLayout* layout = HoldingLayout(parent ? parent->layout() : nullptr, control)) {
        delete layout->replaceWidget(control, frame);
    } else {
        frame->setGeometry(control->geometry());
    }
    control->hide();
}

// A widget that is part of a composite control (the text box inside a spin box, the list of a
// drop-down): handled with its control.
bool InsideControl(const QWidget* widget, const QWidget* top) {
    for (const QWidget* w = widget->parentWidget(); w && w != top; w = w->parentWidget()) {
        if (qobject_cast<const QAbstractSpinBox*>(w) || qobject_cast<const QComboBox*>(w)) return true;
    }
    return false;
}

}  // namespace

void PrepareSetupDialogPicture(SetupDialog& dialog) {
    // Taken before the frames are made, so that only the dialog's own controls are visited.
    const QList<QWidget*> children = dialog.findChildren<QWidget*>();
    for (QWidget* w : children) {
        if (w->isWindow() || InsideControl(w, &dialog)) continue;
        if (qobject_cast<QPushButton*>(w) || qobject_cast<QAbstractSpinBox*>(w)) {
            w->hide();
        } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
            ReplaceByText(edit, edit->displayText(), edit->alignment());
        } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
            ReplaceByText(combo, combo->currentText(), Qt::AlignLeft);
        } else {
            w->setEnabled(true);
        }
    }
}

QImage RenderSetupDialog(const ParameterStore& store) {
    SetupDialog dialog(store, std::string());
    dialog.setAttribute(Qt::WA_DontShowOnScreen);
    PrepareSetupDialogPicture(dialog);
    dialog.adjustSize();
    dialog.ensurePolished();
    QImage image(dialog.size(), QImage::Format_RGB32);
    image.fill(Qt::white);
    dialog.render(&image);
    return image;
}

bool SaveSetupDialogPicture(const ParameterStore& store, const std::string& path, std::string& error) {
    error.clear();
    QCoreApplication* app = QCoreApplication::instance();
    if (app && QThread::currentThread() == app->thread()) return WriteBmp(RenderSetupDialog(store), path, error);
    if (app) return RunOnAppThread(app, store, path, error);
    OffscreenThread& offscreen = OffscreenThread::Instance();
    app = offscreen.App();
    if (!app) {
        error = "no off-screen drawing available";
        return false;
    }
    const bool ok = RunOnAppThread(app, store, path, error);
    offscreen.DrewOnce();
    return ok;
}

}  // namespace vendrix
