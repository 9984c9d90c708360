/*
 * Catches exceptions that escape event delivery and reports them in a modal box with an error
 * number and message, after which the event loop goes on.
 */
#include "tools/linkhelper/FatalError.h"

#include <QMessageBox>
#include <QWidget>
#include <exception>

namespace tollet {

namespace {

// Error numbers of the box: what kind of failure escaped.
constexpr int kStandardException = 1;
constexpr int kUnknownException = 2;

}  // namespace

QString FatalErrorText(int number, const QString& message) {
    return QString("请将此错误信息反馈给程序作者 , 以便解决此问题. 谢谢 \r\n---------------\r\n错误ID: ") +
           QString::number(number) + "\r\n\r\n错误信息: " + message + "\r\n---------------";
}

void ReportFatalError(int number, const QString& message) {
    // Only the first visible top-level window without a parent is minimised; the loop stops there.
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible() && !window->parentWidget()) {
            window->showMinimized();
            break;
        }
    QMessageBox box(QMessageBox::Critical, "程序运行中遇到严重错误!! ", FatalErrorText(number, message));
    box.setObjectName("TolletFatalError");
    box.exec();
}

bool TTolletApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        ReportFatalError(kStandardException, QString::fromLocal8Bit(e.what()));
    } catch (...) {
        ReportFatalError(kUnknownException, "unknown exception");
    }
    // After a report the event counts as handled, so delivery of that event ends and the program
    // carries on instead of terminating.
    return true;
}

}  // namespace tollet
