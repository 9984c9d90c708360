// TAutoShutDownForm: the 30-second countdown before the machine is powered off, shown when automatic
// shutdown is armed and the last running task has finished. Cancelling closes it with Rejected, which
// the main window takes as "disarm"; at the end of the countdown, or on "立即关机", the power-off is
// asked for through the IPowerOff seam and, when accepted, the client ends (OnQuit). A refused
// power-off is told to the person and closes the dialog with Rejected too: the automatic shutdown is
// disarmed, and the message says so.
//
// Window thread only; the seam answers on it.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <functional>

namespace sorrel {

class IPowerOff;

class TAutoShutDownForm : public QDialog {
    Q_OBJECT
public:
    static constexpr int kSeconds = 30;

    // tickMs is one second of the countdown (tests shorten it).
    TAutoShutDownForm(IPowerOff& powerOff, QWidget* parent = nullptr, int tickMs = 1000);

    int Remaining() const { return remaining_; }

    // The client ends (after an accepted power-off).
    std::function<void()> OnQuit;
    // How the refusal is told (tests read it); unset: a warning box.
    std::function<void(const QString& text)> OnMessage;

    QLabel* TimeTipLabel = nullptr;
    QLabel* TimeIntLabel = nullptr;
    QProgressBar* TimeProgressBar = nullptr;
    QPushButton* CancelButton = nullptr;
    QPushButton* ShutdownButton = nullptr;
    QTimer* ShutdownTimer = nullptr;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void tick();
    void shutdownNow();
    void placeCount();

    IPowerOff& powerOff_;
    int remaining_ = kSeconds;
    bool asked_ = false;
};

}  // namespace sorrel
