/*
 * Watches the transfer service on a timer and starts it again when it is gone. On each timeout,
 * the watch returns at once while the service runs. Otherwise it tries to start serviceProgram_
 * and emits ServiceRestarted when that works. When starting fails, the timer stops, the error is
 * shown through OnShowError or a message box, and QuitRequested is emitted.
 */
#include "client/window/MainFormServiceWatch.h"

#include <QMessageBox>
#include <QWidget>

#include "client/ui/TransferService.h"
#include "platform/DebugLog.h"
#include "platform/ServiceControl.h"

namespace sorrel {

TMainFormServiceWatch::TMainFormServiceWatch(TServiceControl& control, std::string serviceProgram,
                                             QWidget* window, QObject* parent)
    : QObject(parent), control_(control), serviceProgram_(std::move(serviceProgram)), window_(window) {
    timer_.setObjectName("CheckSorrelServiceTimer");
    // The constructor sets the interval but does not start the timer.
    timer_.setInterval(kIntervalMs);
    connect(&timer_, &QTimer::timeout, this, &TMainFormServiceWatch::CheckSorrelServiceTimerTimer);
}

void TMainFormServiceWatch::CheckSorrelServiceTimerTimer() {
    if (IsTransferServiceRunning(control_)) return;
    if (EnsureTransferServiceRunning(control_, serviceProgram_)) {
        OutputDebugString("[Sorrel] the transfer service was gone and is started again");
        emit ServiceRestarted();
        return;
    }
    // The timer stops before the modal box opens. The box's event loop would otherwise let further
    // timeouts in and stack more error boxes.
    timer_.stop();
    OutputDebugString("[Sorrel] the transfer service cannot be started: " + serviceProgram_);
    const QString text = QString::fromUtf8(kServiceLostText);
    // When OnShowError is set, it replaces the message box.
    if (OnShowError)
        OnShowError(text);
    else
        QMessageBox::critical(window_, QString::fromUtf8(kApplicationTitle), text);
    emit QuitRequested();
}

}  // namespace sorrel
