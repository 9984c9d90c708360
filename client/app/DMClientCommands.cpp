#include "client/app/DMClientCommands.h"

#include <unistd.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include "client/MainForm.h"
#include "client/MainFormMessages.h"
#include "client/NewTaskAllfrm.h"
#include "client/NewTaskfrm.h"
#include "client/app/ClientStart.h"
#include "platform/DebugLog.h"

namespace sorrel {

TDMClientCommands::TDMClientCommands(TDM& dm) : dm_(dm) {
    dm_.SetWindowWait({&TDMClientCommands::WaitForService, [] {
                           // Any event wakes the wait to look again.
                           if (QCoreApplication* app = QCoreApplication::instance())
                               QMetaObject::invokeMethod(
                                   app, [] {}, Qt::QueuedConnection);
                       }});
}

void TDMClientCommands::WaitForService(const std::function<bool()>& answered, uint32_t timeoutMs) {
    if (answered()) return;
    QApplication::setOverrideCursor(Qt::BusyCursor);
    const QDeadlineTimer deadline(timeoutMs);
    QTimer giveUp;
    giveUp.setSingleShot(true);
    giveUp.start(static_cast<int>(timeoutMs));
    // Paints, timers and the service's answers go on; clicks and keys wait for the answer, so nothing is
    // asked twice meanwhile.
    while (!answered() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::ExcludeUserInputEvents);
    QApplication::restoreOverrideCursor();
}

bool TDMClientCommands::RegisterClient() {
    dm_.RegisterClient(static_cast<uint32_t>(::getpid()));
    return dm_.BindError().empty();
}

bool TDMClientCommands::AddDownTask(const TDownTaskParam& param) {
    OutputDebugString("client: add task " + param.MainUrl);
    return AddTaskWithDialog(dm_, param, dialogParent_).Added;
}

void TDMClientCommands::ShowBatchDialog(const std::vector<std::string>& items) {
    OutputDebugString("client: batch of " + std::to_string(items.size()) + " texts");
    // Each added file shows the downloading page, as a message to the window after the current one.
    const QPointer<TSorrelMainForm> window = qobject_cast<TSorrelMainForm*>(dialogParent_);
    sorrel::ShowBatchDialog(dm_, items, dialogParent_, [window] {
        if (window.isNull()) return;
        QMetaObject::invokeMethod(
            window.data(),
            [window] {
                if (!window.isNull()) window->HandleOwnMessage(WM_SHOW_PAGE, 1, 0);
            },
            Qt::QueuedConnection);
    });
}

void TDMClientCommands::SetDialogParent(QWidget* parent) {
    dialogParent_ = parent;
    // The window may go before the module: its dialogs then have no owner.
    const QPointer<QWidget> owner = parent;
    TDM& dm = dm_;
    dm_.OnShowNewTaskDialog = [&dm, owner](TDownTaskParam& param) {
        return ShowNewTaskDialog(param, NewTaskEnvOf(dm), owner.data());
    };
    dm_.OnConfirmRedownload = [owner](const std::string& question) {
        QMessageBox box(QMessageBox::Question, QStringLiteral("提示"), QString::fromStdString(question),
                        QMessageBox::Yes | QMessageBox::No, owner.data());
        box.setObjectName("msgRedownload");
        return box.exec() == QMessageBox::Yes;
    };
    dm_.OnShowAlreadyDownloading = [owner](const std::string& message) {
        if (QWidget* front = QApplication::activeWindow()) front->raise();
        QMessageBox box(QMessageBox::Information, QString::fromUtf8(kApplicationTitle),
                        QString::fromStdString(message), QMessageBox::Ok, owner.data());
        box.setObjectName("msgAlreadyDownloading");
        box.exec();
    };
}

void TDMClientCommands::StopService() {
    dm_.StopAllTasks();
    dm_.StopService();
}

}  // namespace sorrel
