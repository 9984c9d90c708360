/*
 * Counts down kSeconds ticks and then asks the IPowerOff seam to power off. Each timer tick lowers
 * remaining_, shows it in the red count label and moves the bar one step. When the count is spent,
 * the tick clicks the shutdown button, so the countdown's end and the person's click both go
 * through shutdownNow. shutdownNow stops the timer, asks the seam at most once, and on the answer
 * either accepts and calls OnQuit or shows the refusal and rejects. Cancel stops the timer and
 * rejects.
 */
#include "client/dialogs/ShutDownForm.h"

#include <QHBoxLayout>
#include <QMessageBox>
#include <QPointer>
#include <QVBoxLayout>

#include "client/ui/ClientUtilsDesktop.h"
#include "platform/PowerOff.h"

namespace sorrel {
namespace {

// The tip's text before its three-space gap; placeCount measures its width to place the count, so
// it must match the start of TimeTipLabel's text.
const char* const kTipHead = "距离自动关机还有";

}  // namespace

// The timer is started at the end of the constructor, so ticks can arrive before the dialog is
// shown.
TAutoShutDownForm::TAutoShutDownForm(IPowerOff& powerOff, QWidget* parent, int tickMs)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      powerOff_(powerOff) {
    setObjectName("AutoShutDownForm");
    setWindowTitle(QStringLiteral("Sorrel - 自动关机"));
    TimeTipLabel = new QLabel(QStringLiteral("距离自动关机还有   秒..."), this);
    TimeTipLabel->setObjectName("TimeTipLabel");
    // The remaining seconds stand in the gap of the tip, in red.
    TimeIntLabel = new QLabel(QString::number(kSeconds), TimeTipLabel);
    TimeIntLabel->setObjectName("TimeIntLabel");
    TimeIntLabel->setStyleSheet(QStringLiteral("color: red;"));
    TimeProgressBar = new QProgressBar(this);
    TimeProgressBar->setObjectName("TimeProgressBar");
    TimeProgressBar->setRange(0, kSeconds);
    TimeProgressBar->setValue(0);
    TimeProgressBar->setTextVisible(false);
    // Wide enough that the window manager's title bar shows the whole title beside its icon and
    // buttons (the controls alone made the window narrower than its title).
    const QFontMetrics metrics(font());
    // For example, a title 200 px wide at a 16 px line height gives a minimum of 200 + 128 = 328
    // px.
    TimeProgressBar->setMinimumWidth(metrics.horizontalAdvance(windowTitle()) + 8 * metrics.height());
    CancelButton = new QPushButton(QStringLiteral("取消关机"), this);
    CancelButton->setObjectName("CancelButton");
    CancelButton->setDefault(true);
    ShutdownButton = new QPushButton(QStringLiteral("立即关机"), this);
    ShutdownButton->setObjectName("ShutdownButton");
    ShutdownButton->setFocusPolicy(Qt::ClickFocus);  // skipped by the Tab key
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(CancelButton);
    buttons->addWidget(ShutdownButton);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);
    layout->addWidget(TimeTipLabel);
    layout->addWidget(TimeProgressBar);
    layout->addLayout(buttons);
    // The dialog takes its layout's size hint as a fixed size and cannot be resized.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    ShutdownTimer = new QTimer(this);
    ShutdownTimer->setObjectName("ShutdownTimer");
    ShutdownTimer->setInterval(tickMs);
    connect(ShutdownTimer, &QTimer::timeout, this, &TAutoShutDownForm::tick);
    // The timer is stopped before reject so that no later tick can click the shutdown button.
    connect(CancelButton, &QPushButton::clicked, this, [this] {
        ShutdownTimer->stop();
        reject();
    });
    connect(ShutdownButton, &QPushButton::clicked, this, &TAutoShutDownForm::shutdownNow);
    ShutdownTimer->start();
    // Cancel is also the default button, so Enter cancels rather than powering off.
    CancelButton->setFocus();
}

// placeCount needs the tip label's final geometry, which is only settled once the dialog is shown.
void TAutoShutDownForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    placeCount();
    ForceForegroundWindow(this);
}

void TAutoShutDownForm::placeCount() {
    const QFontMetrics metrics(TimeTipLabel->font());
    TimeIntLabel->adjustSize();
    const int gap = metrics.horizontalAdvance(QStringLiteral("   "));
    // The count is centred in the gap: with a head 112 px wide, a 12 px gap and a count 14 px
    // wide, x = left + 112 + (12 − 14) / 2 = left + 111.
    const int x = TimeTipLabel->contentsRect().left() +
                  metrics.horizontalAdvance(QString::fromUtf8(kTipHead)) + (gap - TimeIntLabel->width()) / 2;
    // The count is centred vertically in the tip label.
    TimeIntLabel->move(x, (TimeTipLabel->height() - TimeIntLabel->height()) / 2);
}

// From 30, ticks one to thirty take remaining_ to 0 and the bar to kSeconds; the thirty-first tick
// clicks the button.
void TAutoShutDownForm::tick() {
    if (remaining_ > 0) {
        --remaining_;
        TimeIntLabel->setText(QString::number(remaining_));
        TimeIntLabel->adjustSize();
        TimeProgressBar->setValue(TimeProgressBar->value() + 1);
        return;
    }
    // The click goes through the button's clicked signal into shutdownNow, the same path as the
    // person's click.
    ShutdownButton->click();
}

void TAutoShutDownForm::shutdownNow() {
    ShutdownTimer->stop();
    // Once asked, further clicks or ticks are ignored while the seam's answer is awaited.
    if (asked_) return;
    asked_ = true;
    // The answer may come after the window was closed by other means.
    QPointer<TAutoShutDownForm> self = this;
    // self turns null if the dialog has been destroyed, and the callback then does nothing.
    powerOff_.PowerOff([this, self](bool accepted, const std::string& reason) {
        if (self.isNull()) return;
        if (accepted) {
            // The dialog is accepted before OnQuit runs.
            accept();
            if (OnQuit) OnQuit();
            return;
        }
        // Left armed, the next finished task would count down to a power-off that is refused again.
        const QString text = QStringLiteral("系统拒绝了关机请求：%1\n“完成后关机”已取消。")
                                 .arg(QString::fromStdString(reason));
        if (OnMessage)
            OnMessage(text);
        else
            QMessageBox::warning(this, windowTitle(), text);
        reject();
    });
}

}  // namespace sorrel
