/*
 * Holds a non-modal progress window that disables its owner for as long as the window exists. The
 * same window can turn into a timed message box, either OK or Yes/No. StartMessageBox stores a
 * done_ callback, and a non-null done_ means a question is open. Finish hides the buttons, puts
 * back the "please wait" line and calls the callback once. RunMessageBox waits for the answer in a
 * nested event loop. Tick handles a countdown and a single-shot timeout alike.
 */
#include "window/WaitDialog.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "operator/OperatorInterface.h"

namespace vendrix {

namespace {

constexpr const char* kPleaseWait = "Please Wait . . .";

QString PlainLineEnds(QString text) {
    // "\r\n" is replaced first, so "a\r\nb" becomes "a\nb" and not "a\n\nb".
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QChar('\r'), QChar('\n'));
    return text;
}

}  // namespace

WaitDialog::WaitDialog(QWidget* owner, const QString& caption, WaitDialogTimings timings)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint), owner_(owner), timings_(timings) {
    // Kept at least 1, so that both timer intervals are positive.
    if (timings_.second_ms == 0) timings_.second_ms = 1;
    setWindowTitle(caption.isEmpty() ? QString::fromLatin1(kMessageCaption) : caption);
    setModal(false);

    text_ = new QLabel(this);
    text_->setObjectName(QStringLiteral("1005"));
    text_->setWordWrap(true);
    text_->setTextFormat(Qt::PlainText);
    text_->setMinimumWidth(320);
    second_ = new QLabel(QString::fromLatin1(kPleaseWait), this);
    second_->setObjectName(QStringLiteral("1000"));
    second_->setAlignment(Qt::AlignCenter);
    second_->setTextFormat(Qt::PlainText);
    yes_ = new QPushButton(QStringLiteral("Yes"), this);
    yes_->setObjectName(QStringLiteral("6"));
    no_ = new QPushButton(QStringLiteral("No"), this);
    no_->setObjectName(QStringLiteral("7"));
    yes_->hide();
    no_->hide();

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(yes_);
    buttons->addWidget(no_);
    buttons->addStretch();
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(text_);
    layout->addWidget(second_);
    layout->addLayout(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, [this] { Tick(); });
    connect(yes_, &QPushButton::clicked, this, [this] { Finish(kAnswerYes); });
    // In an OK box the No button carries "OK" and answers kAnswerOk.
    connect(no_, &QPushButton::clicked, this, [this] { Finish(type_ == kOkBox ? kAnswerOk : kAnswerNo); });

    // The owner stays disabled for as long as this window exists.
    if (owner_ && owner_->isEnabled()) {
        owner_->setEnabled(false);
        // Records that this window disabled the owner, so the destructor only re-enables an owner
        // it disabled itself.
        disabled_owner_ = true;
    }
    // A disabled owner disables its child windows too; this one must stay usable.
    setEnabled(true);
}

WaitDialog::~WaitDialog() {
    if (disabled_owner_ && owner_) owner_->setEnabled(true);
}

void WaitDialog::SetText(const QString& text) {
    const QString shown = PlainLineEnds(text);
    // The choice uses the length before line ends are normalised: longer text is left-aligned,
    // shorter text centred.
    text_->setAlignment(text.size() > kCentredLength ? (Qt::AlignLeft | Qt::AlignVCenter) : Qt::AlignCenter);
    text_->setText(shown);
}

void WaitDialog::ShowProgress() {
    if (owner_ && owner_->isHidden()) return;
    show();
}

QString WaitDialog::AnswerLabel(int type) {
    switch (type) {
        case kOkBox: return QStringLiteral("\"OK\"");
        case kYesNoYesBox: return QStringLiteral("\"Yes\"");
        case kYesNoNoBox: return QStringLiteral("\"No\"");
        default: return QStringLiteral("UNKNOWN");
    }
}

QString WaitDialog::CountDownText(int seconds, int type) {
    return QStringLiteral("%1 seconds until %2 is automatically selected").arg(seconds).arg(AnswerLabel(type));
}

void WaitDialog::StartMessageBox(int type, std::uint32_t timeout_ms, std::function<void(int)> done) {
    // A question that is still open ends with its default answer before the new one starts.
    if (done_) Finish(type_);  // one question at a time
    type_ = type;
    done_ = std::move(done);
    saved_second_text_ = second_->text();
    // Saved so that Finish can put the progress line back as it was.
    saved_second_visible_ = !second_->isHidden();

    if (type == kOkBox) {
        no_->setText(QStringLiteral("OK"));
        yes_->hide();
    } else {
        no_->setText(QStringLiteral("No"));
        yes_->show();
    }
    no_->show();
    QPushButton* default_button = type == kYesNoYesBox ? yes_ : no_;
    yes_->setDefault(default_button == yes_);
    no_->setDefault(default_button == no_);
    default_button->setFocus();

    // A timeout of 2000 ms or more counts whole seconds: 5500 ms shows 5 and ticks every
    // second_ms. A shorter, non-zero timeout fires once after timeout_ms scaled by second_ms/1000,
    // so 1500 ms becomes 15 ms when second_ms is 10. A timeout of 0 starts no timer.
    counting_down_ = timeout_ms >= 2000;
    if (counting_down_) {
        seconds_left_ = static_cast<int>(timeout_ms / 1000);
        second_->setText(CountDownText(seconds_left_, type_));
        second_->show();
        timer_->setSingleShot(false);
        timer_->start(static_cast<int>(timings_.second_ms));
    } else if (timeout_ms != 0) {
        second_->hide();
        const std::uint64_t scaled = static_cast<std::uint64_t>(timeout_ms) * timings_.second_ms / 1000;
        timer_->setSingleShot(true);
        timer_->start(static_cast<int>(scaled == 0 ? 1 : scaled));
    } else {
        second_->hide();
    }
    show();  // a message box shows even while its owner is in the tray
    raise();
    activateWindow();
}

int WaitDialog::RunMessageBox(int type, std::uint32_t timeout_ms) {
    QEventLoop loop;
    // Starts as the type, which is also the default answer of the box.
    int answer = type;
    StartMessageBox(type, timeout_ms, [&](int a) {
        answer = a;
        loop.quit();
    });
    // Entered only while the box is still open; quit() called before exec() would not end the
    // loop.
    if (MessageBoxRunning()) loop.exec();
    return answer;
}

void WaitDialog::EndMessageBox(int answer) {
    if (done_) Finish(answer);
}

void WaitDialog::Tick() {
    // A timeout left over after the question ended stops the timer and does nothing else.
    if (!done_) {
        timer_->stop();
        return;
    }
    if (!counting_down_) {
        Finish(type_);
        return;
    }
    if (--seconds_left_ <= 0) {
        Finish(type_);
        return;
    }
    second_->setText(CountDownText(seconds_left_, type_));
}

void WaitDialog::Finish(int answer) {
    timer_->stop();
    yes_->hide();
    no_->hide();
    second_->setText(saved_second_text_);
    second_->setVisible(saved_second_visible_);
    // Moved out before the call, so a callback that starts a new question keeps its own done_.
    std::function<void(int)> done = std::move(done_);
    done_ = nullptr;
    if (done) done(answer);
}

// The close box and Escape take the default answer of a message box; the progress window
// cannot be closed by hand.
void WaitDialog::closeEvent(QCloseEvent* event) {
    // Always ignored, so the window itself is never closed this way.
    event->ignore();
    if (done_) Finish(type_);
}

// Overridden so that Escape cannot hide the window; a message box takes its default answer
// instead.
void WaitDialog::reject() {
    if (done_) Finish(type_);
}

}  // namespace vendrix
