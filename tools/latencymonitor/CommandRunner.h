// Runs one command line by argument list (never through a shell) with LC_ALL=C, and appends
// everything it writes to standard output and standard error to a text box as it arrives. The window
// thread is never blocked: Finished is emitted when the process has ended, failed to start, or was
// killed at the deadline. One command at a time. GUI thread only.
#pragma once

#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QTimer>

class QPlainTextEdit;

namespace lumbry {

class TCommandRunner : public QObject {
    Q_OBJECT
public:
    explicit TCommandRunner(QObject* parent = nullptr);
    ~TCommandRunner() override;

    // Empties the buffer and starts the program; false when one is already running. A program that
    // cannot be started leaves the buffer empty and still emits Finished.
    bool ExcuComm(const QString& program, const QStringList& arguments, QPlainTextEdit* buffer);
    bool Running() const { return process_ != nullptr; }
    void SetDeadline(int ms) { deadlineMs_ = ms; }

signals:
    void Finished();

private:
    void append();
    void finish();

    QProcess* process_ = nullptr;
    QPlainTextEdit* buffer_ = nullptr;
    QTimer deadline_;
    int deadlineMs_ = 30000;
};

}  // namespace lumbry
