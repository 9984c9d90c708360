// The end of the desktop session as Linux tells it to a program without a session manager: SIGTERM
// (the session's processes are stopped), SIGHUP (its terminal or display went away) and SIGINT (Ctrl+C
// in the terminal that started it). Each becomes the Triggered signal on the window thread, where the
// main window closes quietly and the program ends cleanly.
//
// One watcher per process: the signal handler can only write to a descriptor it finds in a static.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <memory>

#include "platform/UniqueFd.h"

namespace sorrel {

class TSessionEndSignal : public QObject {
    Q_OBJECT
public:
    // Installs the handlers; Active() is false when the pipe could not be made or a watcher exists.
    explicit TSessionEndSignal(QObject* parent = nullptr);
    // Restores the default actions.
    ~TSessionEndSignal() override;
    bool Active() const { return notifier_ != nullptr; }

signals:
    void Triggered(int signalNumber);

private:
    TUniqueFd read_, write_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace sorrel
