// The main window's part of the net-disk account: the login image and the tray's login entry start a
// login (or log out), the login states move the small user strip at the foot of the window, and every
// ended attempt hands the session cookie, whatever it holds, to the service (command 300). Logged in,
// the strip shows the user's name, score and level (UserLevel.h) and the account menu; logged out, the
// login hint and the registration image. The user picture, the score, the registration image and the
// account menu's first entry open the product's pages in the browser (WebPages.h).
//
// Window thread only. Destroying it stops a running login, so no late message reaches a freed window.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <string>

class QAction;
class QLabel;
class QMenu;
class QToolButton;
class QUrl;

namespace sorrel {

class TSorrelMainForm;

class TMainFormLogin : public QObject {
    Q_OBJECT
public:
    // How the session cookie reaches the service: command 300 with the cookie, command 301.
    struct TCookieSink {
        std::function<void(const std::string& cookie)> Send;
        std::function<void()> Clear;
    };

    // Fills the window's user strip and takes over the tray's login entry.
    TMainFormLogin(TSorrelMainForm& form, TCookieSink cookies);
    ~TMainFormLogin() override;

    // Nothing while a login is busy; logged in and not switching: a logout; otherwise the login dialog,
    // or with autoLogin an automatic login for the account marked for it.
    void StartLogin(bool switching, bool autoLogin);
    // What the status thread asks at start: WM_LOGIN_STATE 1 when an account is marked for automatic
    // login.
    void RequestAutoLogin();
    // Logged in: the user's name, the tray entry reads "退出登录(&L)". Logged out: the user record is
    // cleared and the web session forgotten, the tray entry reads "登录(&L)".
    void SetLoginDisplay(bool loggedIn);

    // Opens a page in the browser; unset: the desktop's browser.
    std::function<void(const QUrl& page)> OnOpenUrl;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void openPage(const std::string& page);
    void handle(uint32_t msg, uint32_t wParam);
    void loginClicked();
    void cancelClicked();

    TSorrelMainForm& form_;
    TCookieSink cookies_;
    QToolButton* imgLogin_ = nullptr;
    QToolButton* imgCancel_ = nullptr;
    QToolButton* imgUserPic_ = nullptr;
    QToolButton* imgRegister_ = nullptr;
    QToolButton* imgAccountMenu_ = nullptr;
    QMenu* accountMenu_ = nullptr;
    QLabel* lblLogin_ = nullptr;
    QLabel* lblUserName_ = nullptr;
    QLabel* lblLevel_ = nullptr;
    QLabel* lblScore_ = nullptr;
    QAction* trayLogin_ = nullptr;
    QString keptText_;
};

}  // namespace sorrel
