// TMainFormStatus: the status line at the window's foot and the status thread behind it. The network
// label shows the outside address and provider once the status thread has found them ("│网络状态：未知"
// while offline); the user-type label follows the service's session notice (1041). The status thread
// (TAutoRunThread) asks the web service for the outside address; with auto-login it first asks the
// window for an automatic login and to apply the settings.
//
// Threads: everything here runs on the window thread except the thread's web request, whose results
// come back through the event loop. Starting a thread stops the previous one first (its request is
// broken, then it is joined), so the lookup-running flag is never left set; destruction does the same.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class QLabel;

namespace sorrel {

class THTTPClient;
class TSorrelMainForm;

class TMainFormStatus : public QObject {
    Q_OBJECT
public:
    // `networkOnline` reads the command module's network watcher.
    TMainFormStatus(TSorrelMainForm& form, std::function<bool()> networkOnline);
    ~TMainFormStatus() override;

    // Stops a status thread that still runs, then starts a new one.
    void StartAutoRunThread(bool autoLogin);
    // The status timer: 1000 ms, switched on here as the window's creation ends.
    QTimer& StatusTimer() { return statusTimer_; }
    bool AddressKnown() const { return addressKnown_.load(); }
    bool LookupRunning() const { return lookupRunning_.load(); }

    // Whether an account is marked for automatic login; unset: the login part's GetAutoLoginAccount.
    std::function<bool()> OnAutoLoginAccount;

    // The texts of the network label.
    static QString AddressLine(const std::string& answer);
    static QString UserTypeText(uint32_t natType);

private:
    void handle(uint32_t msg, uint32_t wParam);
    void statusTick();
    void stopThread();
    void run(bool autoLogin);
    void post(uint32_t msg, uint32_t wParam);

    TSorrelMainForm& form_;
    std::function<bool()> networkOnline_;
    QLabel* lblNetState_ = nullptr;
    QLabel* lblUserType_ = nullptr;
    QTimer statusTimer_;
    bool statusStarted_ = false;
    std::atomic<bool> firstStatusTried_{false};
    std::atomic<bool> addressKnown_{false};
    std::atomic<bool> lookupRunning_{false};
    std::atomic<bool> stopping_{false};
    std::mutex requestLock_;
    THTTPClient* request_ = nullptr;  // guarded by requestLock_; the thread's web request while it runs
    std::thread thread_;
};

}  // namespace sorrel
