/*
 * Holds one process-wide login state in a function-local static and drives the login from it.
 * ShowLogin either reads the remembered password of the auto-login account and starts a login
 * without any window, or runs the modal TfrmLogin. The dialog fills names from the accounts file,
 * fetches remembered passwords from the secret store, saves the entry and secret on commit, then
 * starts a TLoginThread. That thread logs in and reads user info on a std::thread, finishes on the
 * window thread, and reports to the main window through env.Deliver or a non-modal message box.
 * Its Ended signal releases it and posts the end states. SetLoginEnv must come first, as every
 * path reads env.
 */
#include "client/dialogs/Loginfrm.h"

#include <QApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <QWindow>

#include "client/channel/MainFormMessages.h"
#include "client/ui/AccountsFile.h"
#include "client/ui/QtText.h"
#include "client/ui/WebPages.h"
#include "client/ui/widgets/SkinButton.h"
#include "client/ui/widgets/SkinDialogFrame.h"
#include "client/ui/widgets/SkinPanel.h"
#include "client/ui/widgets/WinColor.h"
#include "common/Common.h"
#include "common/HTTPClient.h"
#include "common/Order.h"
#include "platform/DebugLog.h"
#include "platform/IniFile.h"
#include "platform/Text.h"

namespace sorrel {
namespace {

// The process-wide login: the program's environment, the open dialog and the running login.
struct TLoginProcess {
    // Filled by SetLoginEnv; AccountsFile, Secrets, Deliver and OpenUrl are all read from here.
    TLoginEnv env;
    // Goes null when the main window is destroyed, and messageContext then falls back to the
    // application.
    QPointer<QWidget> window;  // env.MainWindow while it lives
    QPointer<TfrmLogin> dialog;
    // At most one login at a time: startLoginThread ignores a request while this is set.
    std::unique_ptr<TLoginThread> running;
    bool fetchingPassword = false;
    // Bumped by StopLogin, so a password that arrives for a stopped automatic login is dropped.
    int generation = 0;
};

TLoginProcess& process() {
    static TLoginProcess state;
    return state;
}

QObject* messageContext() {
    QWidget* window = process().window;
    return window != nullptr ? static_cast<QObject*>(window) : QCoreApplication::instance();
}

// Queued to the main window; dropped when the window is gone before it runs.
void postToMain(uint32_t msg, uint32_t wParam) {
    // Deliver is copied into the queued call, so a later SetLoginEnv does not change a message
    // already queued.
    auto deliver = process().env.Deliver;
    if (!deliver) return;
    QMetaObject::invokeMethod(
        messageContext(), [deliver, msg, wParam] { deliver(msg, wParam, 0); }, Qt::QueuedConnection);
}

std::string ss(const QString& text) {
    return text.toStdString();
}

void startLoginThread(const std::string& account, const std::string& password, bool automatic) {
    TLoginProcess& p = process();
    if (p.running) return;
    p.running = std::make_unique<TLoginThread>(p.env, account, password, automatic);
    TLoginThread* thread = p.running.get();
    // The thread object is the context, so this runs on the window thread where it was made. The
    // identity check ignores an object that is no longer the running one.
    QObject::connect(thread, &TLoginThread::Ended, thread, [thread](bool retry) {
        TLoginProcess& state = process();
        if (state.running.get() != thread) return;
        // Released and deleted later rather than reset, because this runs inside the object's own
        // Ended emission.
        state.running.release()->deleteLater();
        // State 3 is posted after every ended login; state 4 follows only when a retry is asked
        // for.
        postToMain(WM_LOGIN_STATE, 3);
        if (retry) postToMain(WM_LOGIN_STATE, 4);
    });
}

QLabel* linkLabel(QWidget* parent, const char* name, const char* text, uint32_t colour) {
    auto* label = new QLabel(QString::fromUtf8(text), parent);
    label->setObjectName(name);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, WinColor(colour));
    label->setPalette(palette);
    label->setCursor(Qt::PointingHandCursor);
    return label;
}

}  // namespace

void SetLoginEnv(TLoginEnv env) {
    // The window is taken before env is moved from.
    process().window = env.MainWindow;
    process().env = std::move(env);
}

void ConfigureWebAccount(const std::string& settingsFile) {
    const TIniFile ini(settingsFile);
    SetNetDiskHosts(ReadNetDiskHosts(ini));
    TVarroDiskOrder& order = VarroDiskOrder();
    order.CaFile = ini.ReadString("Service", "TlsCaFile", "");
    const int64_t timeout = ini.ReadInteger("NetDisk", "TimeoutMs", 0);
    // Only 1 to 600000 ms is kept; for example, 30000 stays 30000, while 0, -5 or 900000 all
    // become 0.
    order.TimeOutMs = timeout > 0 && timeout <= 600000 ? static_cast<uint32_t>(timeout) : 0;
}

bool GetAutoLoginAccount(std::string& account) {
    const std::optional<TAccountEntry> last = TAccountsFile(process().env.AccountsFile).Last();
    // The name is filled from the last entry even when the answer is false.
    account = last ? last->Name : std::string();
    return last && last->Remember && last->AutoLogin;
}

bool IsLoginBusy() {
    const TLoginProcess& p = process();
    // Busy while a login thread exists, a dialog is open, or a remembered password is still being
    // read.
    return p.running != nullptr || !p.dialog.isNull() || p.fetchingPassword;
}

void StopLogin() {
    TLoginProcess& p = process();
    // The bump makes a pending password read drop its answer. Stop joins the worker, and reset
    // then deletes the object, so no Ended follows.
    ++p.generation;
    p.fetchingPassword = false;
    if (p.running) {
        p.running->Stop();
        p.running.reset();
    }
}

bool ShowLogin(bool switchAccount, bool automatic) {
    TLoginProcess& p = process();
    std::string account;
    // switchAccount always shows the dialog. The automatic path returns false at once, shows no
    // window, and ends in a login thread only if a password arrives.
    if (automatic && !switchAccount && GetAutoLoginAccount(account)) {
        if (p.env.Secrets == nullptr) return false;
        p.fetchingPassword = true;
        const int generation = p.generation;
        p.env.Secrets->Read(
            AccountSecretKey(account), messageContext(),
            [account, generation](ISecretStore::TResult result, const std::string& password) {
                TLoginProcess& state = process();
                // A read that ended after StopLogin is dropped; fetchingPassword keeps the value
                // StopLogin gave it.
                if (state.generation != generation) return;
                state.fetchingPassword = false;
                // An empty stored password counts as no password.
                if (result != ISecretStore::TResult::Ok || password.empty()) {
                    OutputDebugString(std::string("client: automatic login: no remembered password (") +
                                      (result == ISecretStore::TResult::Unavailable
                                           ? "no secret store answered)"
                                           : "none stored)"));
                    return;
                }
                startLoginThread(account, password, true);
            });
        return false;
    }
    // Deleted right after exec, so the QPointer is null again and IsLoginBusy no longer counts the
    // dialog once this returns.
    auto* dialog = new TfrmLogin(p.window);
    p.dialog = dialog;
    dialog->FormCreate();
    const int result = dialog->exec();
    delete dialog;
    // True means the entry was saved and a login thread started, not that the login succeeded.
    return result == QDialog::Accepted;
}

// TfrmLogin

TfrmLogin::TfrmLogin(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
    setObjectName("TfrmLogin");
    setWindowTitle(QStringLiteral("登录"));
    buildControls();
}

void TfrmLogin::buildControls() {
    const TSkinDialogFrame parts = BuildSkinDialogFrame(*this, QStringLiteral("登录"), "lblCaption");
    TSkinPanel* frame = parts.Frame;
    QWidget* title = parts.Title;
    btnClose = parts.Close;

    const QColor text = WinColor(0x9F7D5F);
    cbbName = new QComboBox(frame);
    cbbName->setObjectName("cbbName");
    cbbName->setEditable(true);
    // Typed names are never added to the list.
    cbbName->setInsertPolicy(QComboBox::NoInsert);
    edtPass = new QLineEdit(frame);
    edtPass->setObjectName("edtPass");
    edtPass->setEchoMode(QLineEdit::Password);
    // The password's characters show as "*".
    edtPass->setStyleSheet(QStringLiteral("lineedit-password-character: 42;"));
    for (QWidget* box : {static_cast<QWidget*>(cbbName), static_cast<QWidget*>(edtPass)}) {
        QPalette palette = box->palette();
        palette.setColor(QPalette::Text, text);
        box->setPalette(palette);
    }
    // The editable combo's line edit is a separate widget, so it takes the combo's text colour
    // here.
    if (cbbName->lineEdit() != nullptr) cbbName->lineEdit()->setPalette(cbbName->palette());

    // The check boxes carry no text of their own: their clickable labels stand beside them.
    chkRemember = new QCheckBox(frame);
    chkRemember->setObjectName("chkRemember");
    chkRemember->setAccessibleName(QStringLiteral("记住密码"));
    lblRemember = new QLabel(QStringLiteral("记住密码"), frame);
    lblRemember->setObjectName("lblRemember");
    chkAutoLogin = new QCheckBox(frame);
    chkAutoLogin->setObjectName("chkAutoLogin");
    chkAutoLogin->setAccessibleName(QStringLiteral("自动登陆"));
    lblAutoLogin = new QLabel(QStringLiteral("自动登录"), frame);
    lblAutoLogin->setObjectName("lblAutoLogin");
    for (QLabel* label : {lblRemember, lblAutoLogin}) {
        label->setCursor(Qt::PointingHandCursor);
        label->installEventFilter(this);
    }

    btnCommit = new TSkinButton(frame);
    btnCommit->setObjectName("btnCommit");
    btnCommit->setText(QStringLiteral("登录"));
    // The default button makes Enter commit from either field.
    btnCommit->setDefault(true);
    btnCommit->setAutoDefault(true);
    // The links keep their green and orange, darkened until they read on the light panel (contrast
    // above 4.5:1; the brighter shades gave 2.4:1).
    sLabel2 = linkLabel(frame, "sLabel2", "注册新账号", 0x126B2E);
    sLabel3 = linkLabel(frame, "sLabel3", "取回密码", 0x00538F);
    for (QLabel* label : {sLabel2, sLabel3})
        label->installEventFilter(this);

    auto* form = new QFormLayout;
    form->setHorizontalSpacing(8);
    form->setVerticalSpacing(8);
    auto* nameLabel = new QLabel(QStringLiteral("账号:"), frame);
    nameLabel->setBuddy(cbbName);
    auto* passLabel = new QLabel(QStringLiteral("密码:"), frame);
    passLabel->setBuddy(edtPass);
    auto* nameRow = new QHBoxLayout;
    nameRow->addWidget(cbbName, 1);
    nameRow->addWidget(sLabel2);
    auto* passRow = new QHBoxLayout;
    passRow->addWidget(edtPass, 1);
    passRow->addWidget(sLabel3);
    form->addRow(nameLabel, nameRow);
    form->addRow(passLabel, passRow);

    auto* checks = new QHBoxLayout;
    checks->setSpacing(4);
    checks->addWidget(chkRemember);
    checks->addWidget(lblRemember);
    checks->addSpacing(16);
    checks->addWidget(chkAutoLogin);
    checks->addWidget(lblAutoLogin);
    checks->addStretch(1);
    checks->addWidget(btnCommit);

    auto* body = new QVBoxLayout(frame);
    body->setContentsMargins(12, 0, 12, 12);
    body->setSpacing(8);
    body->addWidget(title);
    body->addLayout(form);
    body->addLayout(checks);

    setTabOrder(cbbName, edtPass);
    setTabOrder(edtPass, chkRemember);
    setTabOrder(chkRemember, chkAutoLogin);
    setTabOrder(chkAutoLogin, btnCommit);
    setMinimumWidth(360);

    // Fires on every keystroke in the editable combo, so the accounts file is read again each
    // time.
    connect(cbbName, &QComboBox::currentTextChanged, this, [this] { cbbNameChange(); });
    connect(chkAutoLogin, &QCheckBox::toggled, this, [this](bool on) {
        // Automatic login implies Remember; unchecking Remember leaves automatic login as it is.
        if (on) chkRemember->setChecked(true);
    });
    connect(btnCommit, &QPushButton::clicked, this, [this] { btnCommitClick(); });
    connect(btnClose, &QPushButton::clicked, this, &QDialog::reject);
}

void TfrmLogin::FormCreate() {
    const std::vector<std::string> names = TAccountsFile(process().env.AccountsFile).NamesLastFirst();
    // Signals are held while filling, so cbbNameChange runs once below instead of once per item.
    const QSignalBlocker quiet(cbbName);
    for (const std::string& name : names)
        cbbName->addItem(QStringFromUtf8(name));
    // With no names, the index is -1 and the name field stays empty.
    cbbName->setCurrentIndex(names.empty() ? -1 : 0);
    if (!names.empty()) cbbNameChange();
}

void TfrmLogin::cbbNameChange() {
    const std::string name = ss(cbbName->currentText().trimmed());
    if (name.empty()) {
        edtPass->clear();
        chkRemember->setChecked(false);
        chkAutoLogin->setChecked(false);
        return;
    }
    const std::optional<TAccountEntry> entry = TAccountsFile(process().env.AccountsFile).Find(name);
    // A name not in the file leaves the password and check boxes as they were.
    if (!entry) return;
    // Cleared before the read, so the callback's empty-field test lets the remembered password in.
    edtPass->clear();
    // In this order: checking automatic login checks Remember too.
    chkRemember->setChecked(entry->Remember);
    chkAutoLogin->setChecked(entry->AutoLogin);
    // Example: Remember false and AutoLogin true ends with Remember unchecked and AutoLogin
    // checked.
    chkRemember->setChecked(entry->Remember);
    ISecretStore* secrets = process().env.Secrets;
    if (!entry->Remember || secrets == nullptr) return;
    secrets->Read(AccountSecretKey(name), this,
                  [this, name](ISecretStore::TResult result, const std::string& password) {
                      // Only for the account still shown, and never over what the person typed since.
                      if (result != ISecretStore::TResult::Ok ||
                          ss(cbbName->currentText().trimmed()) != name || !edtPass->text().isEmpty())
                          return;
                      edtPass->setText(QStringFromUtf8(password));
                  });
}

void TfrmLogin::FormActivate() {
    cbbName->setFocus();
    // With a name already shown, focus lands in the password field instead.
    if (!cbbName->currentText().trimmed().isEmpty()) edtPass->setFocus();
}

void TfrmLogin::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Centred on the owner only when the owner is visible.
    if (QWidget* owner = parentWidget(); owner != nullptr && owner->isVisible())
        move(owner->geometry().center() - rect().center());
    // Queued so focus is set after the show has finished.
    QMetaObject::invokeMethod(
        this, [this] { FormActivate(); }, Qt::QueuedConnection);
}

void TfrmLogin::information(const QString& text) {
    QMessageBox box(QMessageBox::Information, QStringLiteral("提示"), text, QMessageBox::Ok, this);
    box.button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
    box.exec();
}

void TfrmLogin::btnCommitClick() {
    // Blocks a second commit while the secret write is pending.
    if (committing_) return;
    const QString account = cbbName->currentText().trimmed();
    if (account.isEmpty()) {
        information(QStringLiteral("请您输入帐号后再登录"));
        cbbName->setFocus();
        return;
    }
    const QString password = edtPass->text().trimmed();
    if (password.isEmpty()) {
        information(QStringLiteral("请您输入密码后再登录"));
        edtPass->setFocus();
        return;
    }
    // The trimmed account and password are written back into the fields.
    cbbName->setEditText(account);
    edtPass->setText(password);
    ISecretStore* secrets = process().env.Secrets;
    const std::string name = ss(account), secret = ss(password);
    if (!IsStorableAccountName(name)) {
        information(QStringLiteral("帐号中不能含有方括号或控制字符。"));
        cbbName->setFocus();
        return;
    }
    // Without a secret store, the commit goes on unremembered even with the box checked.
    if (!chkRemember->isChecked() || secrets == nullptr) {
        // A password remembered before is forgotten with the box unchecked.
        if (secrets != nullptr) secrets->Remove(AccountSecretKey(name), this, [](ISecretStore::TResult) {});
        finishCommit(name, secret, false);
        return;
    }
    committing_ = true;
    btnCommit->setEnabled(false);
    // The button stays disabled until the store answers.
    secrets->Write(AccountSecretKey(name), secret, this, [this, name, secret](ISecretStore::TResult result) {
        committing_ = false;
        btnCommit->setEnabled(true);
        const bool remembered = result == ISecretStore::TResult::Ok;
        // A failed write unchecks both boxes, so the entry is saved with automatic login off as
        // well.
        if (!remembered) {
            chkRemember->setChecked(false);
            chkAutoLogin->setChecked(false);
            information(QStringLiteral("此桌面没有可用的密码保管服务，密码不能被记住。"));
        }
        finishCommit(name, secret, remembered);
    });
}

void TfrmLogin::finishCommit(const std::string& account, const std::string& password, bool remembered) {
    TAccountEntry entry{account, remembered, chkAutoLogin->isChecked()};
    // When the save fails, the dialog stays open and no login starts.
    if (!TAccountsFile(process().env.AccountsFile).Save(entry)) {
        QMessageBox box(
            QMessageBox::Critical, QStringLiteral("错误"),
            QStringLiteral("无法写入账号文件 %1。").arg(QStringFromUtf8(process().env.AccountsFile)),
            QMessageBox::Ok, this);
        box.button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
        box.exec();
        return;
    }
    // The thread starts while exec is still returning, so its state 2 is delivered before
    // ShowLogin returns.
    accept();
    startLoginThread(account, password, false);
}

void TfrmLogin::mousePressEvent(QMouseEvent* event) {
    // A left press in the title band moves the frameless window through the system.
    if (event->button() == Qt::LeftButton && event->position().y() < kSkinTitleHeight &&
        windowHandle() != nullptr) {
        windowHandle()->startSystemMove();
        return;
    }
    QDialog::mousePressEvent(event);
}

bool TfrmLogin::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    // Only the release toggles the box; the press passes on.
    if ((watched == lblRemember || watched == lblAutoLogin) && type == QEvent::MouseButtonRelease) {
        QCheckBox* box = watched == lblRemember ? chkRemember : chkAutoLogin;
        box->setChecked(!box->isChecked());
        return true;
    }
    if (watched == sLabel2 || watched == sLabel3) {
        auto* label = static_cast<QLabel*>(watched);
        if (type == QEvent::Enter || type == QEvent::Leave) {
            QFont font = label->font();
            font.setUnderline(type == QEvent::Enter);
            label->setFont(font);
        } else if (type == QEvent::MouseButtonRelease) {
            const std::string page = watched == sLabel2 ? RegistrationPage() : PasswordRecoveryPage();
            // Nothing opens when no OpenUrl was given.
            if (process().env.OpenUrl) process().env.OpenUrl(QUrl(QStringFromUtf8(page)));
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

// TLoginThread

TLoginThread::TLoginThread(const TLoginEnv& env, std::string account, std::string password, bool automatic)
    : env_(env), account_(std::move(account)), password_(std::move(password)), automatic_(automatic) {
    // State 2 is delivered directly on the creating thread, before the worker starts.
    if (env_.Deliver) env_.Deliver(WM_LOGIN_STATE, 2, 0);
    worker_ = std::thread([this] { run(); });
}

TLoginThread::~TLoginThread() {
    Stop();
}

void TLoginThread::Stop() {
    // Set before the lock so a request that starts after this is broken by Track.
    stopped_ = true;
    {
        std::lock_guard guard(clientLock_);
        if (client_ != nullptr) client_->Disconnect();
    }
    // Joining twice is harmless, so Stop after StopLogin and again in the destructor only waits
    // once.
    if (worker_.joinable()) worker_.join();
    if (box_) box_->deleteLater();
}

TLoginThread::TOutcome TLoginThread::ReadLoginAnswer(const std::string& answer) {
    // Example: {"state":true,...} gives LoggedIn, {"state":false} gives WrongAccount, and an HTML
    // page gives NoAnswer.
    if (answer.find("\"state\":true") != std::string::npos) return TOutcome::LoggedIn;
    const std::string text = TrimBlanks(answer);
    // Only the service's own answer can say the account or password is wrong: a page of another kind
    // (a proxy's, a portal's) is no answer.
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}') return TOutcome::WrongAccount;
    return TOutcome::NoAnswer;
}

void TLoginThread::run() {
    TOrderBreak breaker;
    // Stored under the lock, so Stop and the worker agree on which request to break.
    breaker.Track = [this](THTTPClient* client) {
        std::lock_guard guard(clientLock_);
        client_ = client;
        // A stop that came before this request began breaks it at once.
        if (client_ != nullptr && stopped_) client_->Disconnect();
    };
    breaker.Stopped = [this] { return stopped_.load(); };
    TVarroDiskOrder& order = VarroDiskOrder();
    std::string reason;
    const std::string answer = order.Login(account_, password_, breaker, &reason);
    TOutcome outcome = answer.empty() ? TOutcome::NoAnswer : ReadLoginAnswer(answer);
    // A non-empty answer that is neither form gets its own reason.
    if (!answer.empty() && outcome == TOutcome::NoAnswer)
        reason = "The server's answer is not a login answer.";
    // User info is read only after a successful login; if that read fails, R_UserInfo is cleared.
    if (outcome == TOutcome::LoggedIn && !order.GetUserInfo(breaker)) {
        R_UserInfo.Clear();
        outcome = TOutcome::NoUserInfo;
        reason = "The user information could not be read.";
    }
    // A stopped login queues nothing.
    if (stopped_) return;
    QMetaObject::invokeMethod(
        this, [this, outcome, reason] { finish(outcome, reason); }, Qt::QueuedConnection);
}

void TLoginThread::finish(TOutcome outcome, const std::string& reason) {
    // The worker has posted this call, so the join only waits for it to return.
    if (worker_.joinable()) worker_.join();
    if (stopped_) return;
    OutputDebugString("client: login ended (" + std::to_string(static_cast<int>(outcome)) + ")");
    if (outcome == TOutcome::LoggedIn) {
        // WM_LOGIN_DONE is queued to the same context before Ended posts state 3, so the main
        // window sees it first.
        if (env_.Deliver) {
            auto deliver = env_.Deliver;
            QMetaObject::invokeMethod(
                messageContext(), [deliver] { deliver(WM_LOGIN_DONE, 0, 0); }, Qt::QueuedConnection);
        }
        emit Ended(false);
        return;
    }
    // On failure, Ended waits until the box is answered.
    showBox(outcome, reason);
}

void TLoginThread::showBox(TOutcome outcome, const std::string& reason) {
    const bool wrong = outcome == TOutcome::WrongAccount;
    // Parented to the main window, which may be null.
    auto* box = new QMessageBox(process().window);
    box->setObjectName("msgLoginResult");
    box->setWindowModality(Qt::NonModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    if (wrong) {
        box->setIcon(QMessageBox::Information);
        box->setWindowTitle(QStringLiteral("提示"));
        box->setText(QStringLiteral("您输入的帐号或密码不正确，再次输入请按确定。"));
        box->setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
        box->button(QMessageBox::Cancel)->setText(QStringLiteral("取消"));
    } else {
        box->setIcon(QMessageBox::Warning);
        box->setWindowTitle(QStringLiteral("警告"));
        box->setText(QStringLiteral("连接登录服务器失败。"));
        // Rich text made from escaped plain text: a reason may quote what a server said.
        box->setInformativeText(QStringLiteral("<p>%1</p>").arg(QStringFromUtf8(reason).toHtmlEscaped()));
        box->setStandardButtons(QMessageBox::Ok);
    }
    box->button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
    box->setTextFormat(Qt::PlainText);
    // Example: wrong credentials retry on OK for every login, a connection failure retries only
    // for a manual login, and Cancel or closing never retries.
    const bool retryOnOk = wrong || !automatic_;
    connect(box, &QMessageBox::finished, this,
            [this, retryOnOk](int result) { emit Ended(retryOnOk && result == QMessageBox::Ok); });
    box_ = box;
    // Kept above other windows, since the box is non-modal.
    box->setWindowFlags(box->windowFlags() | Qt::WindowStaysOnTopHint);
    box->show();
}

}  // namespace sorrel
