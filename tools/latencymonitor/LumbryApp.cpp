#include "LumbryApp.h"

#include <QApplication>
#include <QMessageBox>
#include <QSystemTrayIcon>

#include "Form1.h"
#include "LumbrySettings.h"
#include "platform/InstanceLock.h"

namespace lumbry {

int RunLumbry() {
    sorrel::TInstanceLock lock;
    if (!lock.Acquire("Lumbry")) {
        QMessageBox box(QMessageBox::NoIcon, "Lumbry提示", "Lumbry已经打开", QMessageBox::Ok);
        box.exec();
        return 0;
    }
    bool tray = QSystemTrayIcon::isSystemTrayAvailable();
    // With a tray the program lives there; closing the window must not end it.
    QApplication::setQuitOnLastWindowClosed(!tray);
    TForm1 form(LoadOptions(), tray);
    form.Start();
    return QApplication::exec();
}

}  // namespace lumbry
