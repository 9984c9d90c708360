/*
 * The main window's command module, backed by TDM. It registers this process, adds tasks through
 * the new-task dialog, asks the running count asynchronously, shows the batch dialog and stops the
 * service. SetDialogParent also installs TDM's dialog callbacks, which hold the parent through a
 * QPointer so their dialogs lose their owner rather than use a deleted window.
 */
#include "client/app/DMClientCommands.h"

#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QPointer>

#include "client/app/ClientStart.h"
#include "client/channel/MainFormMessages.h"
#include "client/dialogs/NewTaskAllfrm.h"
#include "client/dialogs/NewTaskfrm.h"
#include "client/ui/ServiceAsk.h"
#include "client/window/MainForm.h"
#include "platform/DebugLog.h"

namespace sorrel {

bool TDMClientCommands::RegisterClient() {
    // Registration sends this process id. Success is read from TDM's bind error, where empty means
    // success.
    dm_.RegisterClient(static_cast<uint32_t>(::getpid()));
    return dm_.BindError().empty();
}

void TDMClientCommands::AddDownTask(const TDownTaskParam& param, std::function<void(bool added)> done) {
    OutputDebugString("client: add task " + param.MainUrl);
    AddTaskWithDialog(dm_, param, dialogParent_, [done = std::move(done)](const TNewTaskResult& result) {
        // done may be empty; it learns only the result's Added flag.
        if (done) done(result.Added);
    });
}

void TDMClientCommands::AskRunningCount(std::function<void(int running)> answered) {
    TDM& dm = dm_;
    // The answer is tied to the dialog parent, or to the application when there is none.
    QObject* context = dialogParent_ != nullptr ? static_cast<QObject*>(dialogParent_)
                                                : static_cast<QObject*>(QCoreApplication::instance());
    AskService(
        dm, context, [&dm] { return int(dm.GetRunningCount()); }, 0, std::move(answered));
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
    // Each call replaces all three callbacks. They use owner.data(), which is null once the window
    // is gone.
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
        // Whatever window is in front is raised before the box appears over it.
        if (QWidget* front = QApplication::activeWindow()) front->raise();
        QMessageBox box(QMessageBox::Information, QString::fromUtf8(kApplicationTitle),
                        QString::fromStdString(message), QMessageBox::Ok, owner.data());
        box.setObjectName("msgAlreadyDownloading");
        box.exec();
    };
}

void TDMClientCommands::StopService() {
    // Tasks are stopped before the service is asked to end.
    dm_.StopAllTasks();
    dm_.StopService();
}

}  // namespace sorrel
