// The last resort for an error that escapes an event handler: the window goes to the task bar, a box
// asks the user to report the error, and the program goes on.
#pragma once

#include <QApplication>
#include <QString>

namespace tollet {

// The box's text for an error number and message.
QString FatalErrorText(int number, const QString& message);

// Minimises the program's own windows and shows the error box (modal: the program is in doubt).
void ReportFatalError(int number, const QString& message);

// Catches what a handler throws and reports it instead of ending the program.
class TTolletApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace tollet
