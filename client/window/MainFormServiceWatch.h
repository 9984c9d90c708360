// TMainFormServiceWatch: the main window's watch over the transfer service. Every second it asks
// whether the service runs; a service that is gone is started again. When that fails too the watch
// stops, the person is told that the service channel did not start, and the application is asked to
// end. There is no elevated relaunch: the service runs as the same user as the client.
//
// Window thread only. A check costs a look at the pid file and /proc (no request to the service), so
// the watch never blocks the window on a stopped service; the poll says when the service is silent.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <string>

class QWidget;

namespace sorrel {

class TServiceControl;

class TMainFormServiceWatch : public QObject {
    Q_OBJECT
public:
    static constexpr int kIntervalMs = 1000;
    static constexpr const char* kServiceLostText = "Sorrel高速下载服务通道未正常启动，请重新启动应用程序！";

    // The control and the window outlive the watch; the window is the error box's parent.
    TMainFormServiceWatch(TServiceControl& control, std::string serviceProgram, QWidget* window,
                          QObject* parent = nullptr);

    void Start() { timer_.start(); }
    bool Active() const { return timer_.isActive(); }
    // One check (the timer's tick).
    void CheckSorrelServiceTimerTimer();

    // How the error box is shown; unset: a critical box captioned with the application title.
    std::function<void(const QString& text)> OnShowError;

signals:
    // The service was gone and has been started again.
    void ServiceRestarted();
    // The service is gone for good: the application should end.
    void QuitRequested();

private:
    TServiceControl& control_;
    std::string serviceProgram_;
    QWidget* window_;
    QTimer timer_;
};

}  // namespace sorrel
