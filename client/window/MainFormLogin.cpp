/*
 * Builds and runs the account strip at the foot of the main window. The constructor creates the
 * strip's buttons, labels and account menu, takes over or creates the tray's login entry, and
 * listens to the form's OwnMessage signal. From then on, handle turns WM_LOGIN_STATE and
 * WM_LOGIN_DONE into display changes or new login attempts. StartLogin and SetLoginDisplay hold
 * the logged-in and logged-out logic and read the shared user record R_UserInfo. Clicks on the
 * strip and the tray end in loginClicked, cancelClicked or openPage. Logging out is a side effect
 * of SetLoginDisplay(false), which clears the user record and the order session.
 */
#include "client/window/MainFormLogin.h"

#include <QAction>
#include <QDesktopServices>
#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QToolButton>
#include <QUrl>

#include "client/channel/MainFormMessages.h"
#include "client/dialogs/Loginfrm.h"
#include "client/links/URLResolve.h"
#include "client/links/UserLevel.h"
#include "client/ui/WebPages.h"
#include "client/window/MainForm.h"
#include "common/Common.h"
#include "common/Order.h"

namespace sorrel {
namespace {

const char* const kLoginHint = "登录后享受更多服务";

// Gives every strip button the same look: a themed icon with the text beside it, flat until
// hovered, and a pointing-hand cursor. Buttons without text are switched to icon-only afterwards.
QToolButton* stripButton(QWidget* parent, const char* name, const char* icon, const char* text) {
    auto* button = new QToolButton(parent);
    button->setObjectName(name);
    button->setAutoRaise(true);
    button->setIcon(QIcon::fromTheme(icon));
    button->setText(QString::fromUtf8(text));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

}  // namespace

TMainFormLogin::TMainFormLogin(TSorrelMainForm& form, TCookieSink cookies)
    : QObject(&form), form_(form), cookies_(std::move(cookies)) {
    QWidget* strip = form_.UserPanel();
    // The panel's font: the desktop's title font at 9 points, in the panel's blue.
    QFont font = QFontDatabase::systemFont(QFontDatabase::TitleFont);
    font.setPointSize(9);
    // The font is set on the strip, so the labels and buttons inside it inherit it unless they set
    // their own.
    strip->setFont(font);
    strip->setStyleSheet(QStringLiteral("color: #0E58AA;"));
    imgUserPic_ = stripButton(strip, "imgUserPic", "avatar-default", "");
    imgUserPic_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    imgLogin_ = stripButton(strip, "imgLogin", "system-users", "登录");
    imgCancel_ = stripButton(strip, "imgCancel", "process-stop", "取消");
    // The cancel button is shown only while an attempt runs, between login states 2 and 3.
    imgCancel_->hide();
    lblLogin_ = new QLabel(QString::fromUtf8(kLoginHint), strip);
    lblLogin_->setObjectName("lblLogin");
    lblUserName_ = new QLabel(strip);
    lblUserName_->setObjectName("lblUserName");
    // A name from the web service is shown as it came, never as markup.
    lblUserName_->setTextFormat(Qt::PlainText);
    lblUserName_->hide();
    lblLevel_ = new QLabel(strip);
    lblLevel_->setObjectName("lblLevel");
    lblScore_ = new QLabel(strip);
    lblScore_->setObjectName("lblScore");
    // A score from the web service is shown as it came, never as markup.
    lblScore_->setTextFormat(Qt::PlainText);
    // The panel's colours: the name in bold navy, level and score amber, the hint green, each dark
    // enough to read on the strip's light blue (contrast above 4.5:1); white and pale yellow were not.
    lblUserName_->setStyleSheet(QStringLiteral("color: #0B3D75; font-weight: bold;"));
    lblLevel_->setStyleSheet(QStringLiteral("color: #6B4A00;"));
    lblScore_->setStyleSheet(QStringLiteral("color: #6B4A00;"));
    lblLogin_->setStyleSheet(QStringLiteral("color: #2F5A00;"));
    lblLevel_->hide();
    lblScore_->hide();
    for (QLabel* score : {lblLevel_, lblScore_}) {
        score->setCursor(Qt::PointingHandCursor);
        // Labels have no click signal, so eventFilter turns a mouse release on either label into
        // opening the score help page.
        score->installEventFilter(this);
    }
    imgRegister_ = stripButton(strip, "imgRegister", "contact-new", "注册");
    imgAccountMenu_ = stripButton(strip, "imgAccountMenu", "go-down", "");
    imgAccountMenu_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    imgAccountMenu_->setPopupMode(QToolButton::InstantPopup);
    accountMenu_ = new QMenu(imgAccountMenu_);
    accountMenu_->setObjectName("pmAccount");
    connect(accountMenu_->addAction(QStringLiteral("修改个人资料")), &QAction::triggered, this,
            [this] { openPage(AccountPage()); });
    connect(accountMenu_->addAction(QStringLiteral("切换用户")), &QAction::triggered, this,
            [this] { StartLogin(true, false); });
    connect(accountMenu_->addAction(QStringLiteral("退出登录")), &QAction::triggered, this,
            &TMainFormLogin::loginClicked);
    imgAccountMenu_->setMenu(accountMenu_);
    imgAccountMenu_->hide();
    connect(imgUserPic_, &QToolButton::clicked, this,
            [this] { openPage(IsUserLoggedIn() ? AccountPage() : NetDiskHomePage()); });
    connect(imgRegister_, &QToolButton::clicked, this, [this] { openPage(RegistrationPage()); });
    auto* row = new QHBoxLayout(strip);
    row->setContentsMargins(8, 0, 8, 0);
    row->setSpacing(4);
    for (QWidget* w : {static_cast<QWidget*>(imgUserPic_), static_cast<QWidget*>(imgLogin_),
                       static_cast<QWidget*>(imgCancel_), static_cast<QWidget*>(lblLogin_),
                       static_cast<QWidget*>(imgRegister_), static_cast<QWidget*>(lblUserName_),
                       static_cast<QWidget*>(imgAccountMenu_)})
        row->addWidget(w);
    row->addSpacing(8);
    row->addWidget(lblLevel_);
    row->addSpacing(12);
    row->addWidget(lblScore_);

    // An entry of this name that already exists in the tray menu is reused, so no second entry
    // appears; otherwise a new entry is created, owned by the tray menu.
    trayLogin_ = form_.TrayMenu().findChild<QAction*>("miTrayLogin");
    if (trayLogin_ == nullptr) {
        trayLogin_ = new QAction(&form_.TrayMenu());
        trayLogin_->setObjectName("miTrayLogin");
        form_.TrayMenu().addAction(trayLogin_);
    }
    trayLogin_->setText(QStringLiteral("登录(&L)"));
    trayLogin_->setEnabled(true);
    connect(trayLogin_, &QAction::triggered, this, &TMainFormLogin::loginClicked);
    connect(imgLogin_, &QToolButton::clicked, this, &TMainFormLogin::loginClicked);
    connect(imgCancel_, &QToolButton::clicked, this, &TMainFormLogin::cancelClicked);
    // The message's third value is not used.
    connect(&form_, &TSorrelMainForm::OwnMessage, this,
            [this](uint32_t msg, uint32_t wParam, uint32_t) { handle(msg, wParam); });
}

TMainFormLogin::~TMainFormLogin() {
    StopLogin();
}

void TMainFormLogin::handle(uint32_t msg, uint32_t wParam) {
    // WM_LOGIN_DONE always switches to the logged-in display, whatever its wParam.
    if (msg == WM_LOGIN_DONE) {
        SetLoginDisplay(true);
        return;
    }
    if (msg != WM_LOGIN_STATE) return;
    switch (wParam) {
        // State 2 means an attempt has started. The display goes to logged-out, which also clears
        // the user record. The hint is saved so that state 3 can restore it.
        case 2:
            SetLoginDisplay(false);
            keptText_ = lblLogin_->text();
            lblLogin_->setText(QStringLiteral("正在登录..."));
            imgLogin_->hide();
            imgCancel_->show();
            return;
        case 3:
            imgLogin_->hide();
            imgCancel_->hide();
            // When no state 2 came first, keptText_ is empty and the label keeps its current text.
            if (!keptText_.isEmpty()) lblLogin_->setText(keptText_);
            // Whatever the outcome: the service resolves net-disk links with the session it is given.
            if (cookies_.Send) cookies_.Send(R_UserInfo.SessionCookie());
            // The login image comes back only when the attempt ended without a login; a successful
            // login is shown through WM_LOGIN_DONE.
            if (!IsUserLoggedIn()) imgLogin_->show();
            return;
        default:
            break;
    }
    // Any other state starts a login only while nobody is logged in. For example, 1 starts the
    // automatic login, 4 starts a switch of user, and 0 opens the plain dialog.
    if (IsUserLoggedIn()) return;
    if (wParam == 1)
        StartLogin(false, true);
    else if (wParam == 4)
        StartLogin(true, false);
    else
        StartLogin(false, false);
}

void TMainFormLogin::StartLogin(bool switching, bool autoLogin) {
    // A busy attempt swallows the request, so repeated clicks cannot open a second login.
    if (IsLoginBusy()) return;
    // When not switching, a logged-in user is logged out here. When switching, the code goes on to
    // ShowLogin even while logged in.
    if (!switching && IsUserLoggedIn()) {
        SetLoginDisplay(false);
        return;
    }
    ShowLogin(switching, autoLogin);
}

void TMainFormLogin::RequestAutoLogin() {
    std::string account;
    // Only an account marked for automatic login produces state 1, which handle then turns into
    // StartLogin(false, true). The account name itself is not used here.
    if (GetAutoLoginAccount(account)) form_.HandleOwnMessage(WM_LOGIN_STATE, 1, 0);
}

void TMainFormLogin::SetLoginDisplay(bool loggedIn) {
    if (loggedIn) {
        const TUserInfo info = R_UserInfo.Get();
        // When the user name is empty, the e-mail address is shown instead.
        lblUserName_->setText(QString::fromStdString(info.UserName.empty() ? info.Email : info.UserName));
        // The score alone decides the level, both captions and the shared tooltip.
        const TUserLevel level = UserLevelOf(info.Score);
        lblScore_->setText(QString::fromStdString(ScoreCaption(info.Score)));
        lblLevel_->setText(QString::fromStdString(LevelCaption(level)));
        const QString hint = QString::fromStdString(LevelHint(level));
        lblScore_->setToolTip(hint);
        lblLevel_->setToolTip(hint);
        trayLogin_->setText(QStringLiteral("退出登录(&L)"));
    } else {
        trayLogin_->setText(QStringLiteral("登录(&L)"));
        // This path also runs at state 2 and on cancel, so the user record and the order session
        // are dropped at the start of every attempt as well.
        R_UserInfo.Clear();
        VarroDiskOrder().Logout();
    }
    lblUserName_->setVisible(loggedIn);
    lblLevel_->setVisible(loggedIn);
    lblScore_->setVisible(loggedIn);
    lblLogin_->setVisible(!loggedIn);
    imgRegister_->setVisible(!loggedIn);
    imgAccountMenu_->setVisible(loggedIn);
    // While a login is busy, the login image stays hidden even when logged out, and the cancel
    // button takes its place.
    imgLogin_->setVisible(!loggedIn && !IsLoginBusy());
}

bool TMainFormLogin::eventFilter(QObject* watched, QEvent* event) {
    // Only a mouse release on the two score labels is consumed; every other event goes on to the
    // default handling.
    if ((watched == lblScore_ || watched == lblLevel_) && event->type() == QEvent::MouseButtonRelease) {
        openPage(ScoreHelpPage());
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void TMainFormLogin::openPage(const std::string& page) {
    const QUrl url(QString::fromStdString(page));
    // When OnOpenUrl is set, it replaces the desktop browser.
    if (OnOpenUrl)
        OnOpenUrl(url);
    else
        QDesktopServices::openUrl(url);
}

void TMainFormLogin::loginClicked() {
    StartLogin(false, false);
    // The cookie is cleared after StartLogin on every click, including clicks that StartLogin
    // ignores while a login is busy.
    if (cookies_.Clear) cookies_.Clear();
}

void TMainFormLogin::cancelClicked() {
    StopLogin();
    SetLoginDisplay(false);
    // State 3 is queued, so it is handled after this click returns. It then restores the hint,
    // shows the login image and sends the cookie, just as a finished attempt does.
    QMetaObject::invokeMethod(
        &form_, [form = &form_] { form->HandleOwnMessage(WM_LOGIN_STATE, 3, 0); }, Qt::QueuedConnection);
}

}  // namespace sorrel
