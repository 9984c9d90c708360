/*
 * Each ExcuComm makes a new QProcess, connects its output, end and start-failure signals to append
 * and finish, and starts a single-shot deadline that kills the process. finish drains the last
 * output, stops the deadline, disconnects and schedules the process for deletion, then emits
 * Finished. process_ being non-null is the running state that blocks a second start.
 */
#include "CommandRunner.h"

#include <QPlainTextEdit>
#include <QProcessEnvironment>
#include <QTextCursor>

namespace lumbry {

TCommandRunner::TCommandRunner(QObject* parent) : QObject(parent) {
    deadline_.setSingleShot(true);
    connect(&deadline_, &QTimer::timeout, this, [this] {
        // The kill makes the process end, so finished still arrives and finish runs as usual.
        if (process_ != nullptr) process_->kill();
    });
}

TCommandRunner::~TCommandRunner() {
    if (process_ != nullptr) {
        // Disconnected first so the kill cannot run finish or emit Finished while the runner is
        // being destroyed.
        process_->disconnect(this);
        process_->kill();
        process_->waitForFinished(5000);
    }
}

bool TCommandRunner::ExcuComm(const QString& program, const QStringList& arguments, QPlainTextEdit* buffer) {
    if (process_ != nullptr) return false;
    buffer_ = buffer;
    buffer_->clear();
    process_ = new QProcess(this);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // LC_ALL=C keeps the program's messages in the untranslated C locale.
    env.insert("LC_ALL", "C");
    process_->setProcessEnvironment(env);
    process_->setProcessChannelMode(QProcess::MergedChannels);
    // Input comes from the null device, so a program that reads its input gets end of file instead
    // of waiting.
    process_->setStandardInputFile(QProcess::nullDevice());
    connect(process_, &QProcess::readyReadStandardOutput, this, &TCommandRunner::append);
    connect(process_, &QProcess::finished, this, &TCommandRunner::finish);
    connect(process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        // Only a start failure ends the run here; other errors are left to the finished signal.
        if (error == QProcess::FailedToStart) finish();
    });
    deadline_.start(deadlineMs_);
    process_->start(program, arguments, QIODevice::ReadOnly);
    return true;
}

void TCommandRunner::append() {
    if (process_ == nullptr) return;
    QByteArray piece = process_->readAllStandardOutput();
    if (piece.isEmpty()) return;
    QTextCursor cursor(buffer_->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(QString::fromLocal8Bit(piece));
}

void TCommandRunner::finish() {
    if (process_ == nullptr) return;
    // Reads once more so output still buffered when the process ended is not lost.
    append();
    deadline_.stop();
    process_->disconnect(this);
    // deleteLater, not delete, because finish runs inside the process's own signals.
    process_->deleteLater();
    process_ = nullptr;
    emit Finished();
}

}  // namespace lumbry
