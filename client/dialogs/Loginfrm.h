// The net-disk account's login: the login dialog TfrmLogin, the login thread TLoginThread and the
// functions the main window calls (ShowLogin, GetAutoLoginAccount, IsLoginBusy, StopLogin).
//
// Threads: everything here runs on the window thread except TLoginThread's requests, which run on its
// own worker; the worker touches no widget and hands its outcome back by a queued call. At most one
// login runs at a time. The password stays in memory, in the secret store when remembered and in the
// login's form post; it is never logged, shown in a debug line or written to a file of ours.
//
// Messages to the main window (TLoginEnv::Deliver): WM_LOGIN_STATE 2 at once before a login starts;
// queued after it: WM_LOGIN_DONE when the user information was read, WM_LOGIN_STATE 3 when the attempt
// has ended (after its message box was answered), then WM_LOGIN_STATE 4 when the person asked to try
// again. A stopped login sends nothing more.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QUrl>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/ui/SecretStore.h"

namespace sorrel {

class TSkinButton;
class THTTPClient;

// What the login parts need of the program.
struct TLoginEnv {
    std::string AccountsFile;  // data folder + "/Accounts.ini"
    ISecretStore* Secrets = nullptr;
    QWidget* MainWindow = nullptr;  // owner of the dialog and the boxes; null in some tests
    std::function<void(uint32_t msg, uint32_t wParam, uint32_t lParam)> Deliver;
    std::function<void(const QUrl&)> OpenUrl;  // the default browser
};

// Set once at start-up (again by tests), on the window thread, while no login runs.
void SetLoginEnv(TLoginEnv env);
// The web account's settings from Syscfg.ini, for the process's web requests: the net-disk hosts and
// the account scheme ([NetDisk]), the request time-out in milliseconds ([NetDisk] TimeoutMs, the HTTP
// client's own when missing) and the extra CA file for https ([Service] TlsCaFile).
void ConfigureWebAccount(const std::string& settingsFile);

// With automatic set, switchAccount clear and an account marked for automatic login: its remembered
// password is fetched from the store and a login started with it, and the result is false at once.
// Otherwise the login dialog, modal; true when it closed with OK (its login has started then).
bool ShowLogin(bool switchAccount, bool automatic);
// The last account of Accounts.ini (empty when there is none); true when it is marked both Remember
// and AutoLogin. Its password is in the secret store, not in the file.
bool GetAutoLoginAccount(std::string& account);
// True while a login runs (its password being fetched, its request, its message box) or the login
// dialog is open.
bool IsLoginBusy();
// Ends a running login: the request is broken, the thread joined and its box closed; no message
// follows. For the cancel image and the end of the window.
void StopLogin();

class TfrmLogin : public QDialog {
    Q_OBJECT
public:
    explicit TfrmLogin(QWidget* parent = nullptr);

    QComboBox* cbbName = nullptr;
    QLineEdit* edtPass = nullptr;
    QCheckBox* chkRemember = nullptr;
    QLabel* lblRemember = nullptr;
    QCheckBox* chkAutoLogin = nullptr;
    QLabel* lblAutoLogin = nullptr;
    TSkinButton* btnCommit = nullptr;
    TSkinButton* btnClose = nullptr;
    QLabel* sLabel2 = nullptr;
    QLabel* sLabel3 = nullptr;

    // Fills the account box from Accounts.ini, the account used last first, and loads the first.
    void FormCreate();
    // Loads the flags (and, when remembered, the password from the store) of the typed account.
    void cbbNameChange();
    void FormActivate();
    void btnCommitClick();
    // True while the store is writing the password of a login about to start.
    bool Committing() const { return committing_; }

protected:
    void showEvent(QShowEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildControls();
    void finishCommit(const std::string& account, const std::string& password, bool remembered);
    void information(const QString& text);

    bool committing_ = false;
};

class TLoginThread : public QObject {
    Q_OBJECT
public:
    enum class TOutcome { LoggedIn, NoAnswer, WrongAccount, NoUserInfo };

    // Sends WM_LOGIN_STATE 2, then starts the worker.
    TLoginThread(const TLoginEnv& env, std::string account, std::string password, bool automatic);
    // Stops and joins the worker.
    ~TLoginThread() override;
    TLoginThread(const TLoginThread&) = delete;
    TLoginThread& operator=(const TLoginThread&) = delete;

    // Breaks the request and joins the worker; nothing is delivered afterwards.
    void Stop();
    bool Automatic() const { return automatic_; }
    // The box showing a failure, while it is open.
    QMessageBox* ResultBox() const { return box_; }

    // How a login answer reads: the state text (no blanks) is a login; another JSON object a wrong
    // account or password; anything else is no login answer at all.
    static TOutcome ReadLoginAnswer(const std::string& answer);

signals:
    // The attempt is over (its box answered); retry when the person asked to try again.
    void Ended(bool retry);

private:
    void run();
    // On the window thread, with the worker's outcome.
    void finish(TOutcome outcome, const std::string& reason);
    void showBox(TOutcome outcome, const std::string& reason);

    TLoginEnv env_;
    std::string account_;
    std::string password_;
    bool automatic_;
    std::atomic<bool> stopped_{false};
    std::mutex clientLock_;  // guards client_, the request in flight
    THTTPClient* client_ = nullptr;
    std::thread worker_;
    QPointer<QMessageBox> box_;
};

}  // namespace sorrel
