// The net-disk account's login against the web stand-in (a real process, plain and TLS): the login
// dialog driven as a person does, the login thread's outcomes for good and hostile answers, remembered
// passwords in a private Secret Service (gnome-keyring on a session bus of the test's own), the
// automatic login, and Accounts.ini byte for byte.
#include "client/dialogs/Loginfrm.h"

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <chrono>

#include <gtest/gtest.h>

#include "client/channel/MainFormMessages.h"
#include "client/ui/AccountsFile.h"
#include "client/ui/SecretStore.h"
#include "client/ui/widgets/SkinButton.h"
#include "common/Common.h"
#include "common/Order.h"
#include "platform/DebugLog.h"
#include "platform/IniFile.h"
#include "support/Contrast.h"
#include "support/Deadline.h"
#include "support/ModalScript.h"
#include "support/SecretService.h"
#include "support/StandinProcess.h"
#include "support/TestEnv.h"
#include "support/TestServers.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Started before the test main makes the application, so every session-bus connection of the process
// goes to this private bus. The debug sink is on for the whole run, so a password in a debug line
// would show.
const bool gDebugOn = setenv("SORREL_DEBUG", "1", 1) == 0;
// An empty Unavailable() text means the private keychain started; tests that need it skip with
// that text otherwise.
test::TSecretService gSecretService;

// What the process writes to its standard error while the object lives.
class TCapturedStderr {
public:
    // Flushes stderr before redirecting so text buffered earlier still reaches the real stream. It
    // keeps a duplicate of descriptor 2 in saved_ and points descriptor 2 at the truncated file.
    // It then closes the file's own descriptor, since descriptor 2 now holds the file open.
    explicit TCapturedStderr(const fs::path& file) : file_(file), saved_(dup(STDERR_FILENO)) {
        std::fflush(stderr);
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    // Restoring here means a test that never calls Text still gets its standard error back when
    // the object goes out of scope.
    ~TCapturedStderr() { restore(); }
    // Restores before reading, so the file holds everything written and nothing more lands in it
    // afterwards; later calls simply read the file again.
    std::string Text() {
        restore();
        return test::ReadFile(file_);
    }

private:
    // saved_ becomes -1 after the first restore, so Text followed by the destructor restores only
    // once; the flush sends buffered bytes to the file, not to the restored stream.
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    fs::path file_;
    int saved_;
};

// Accounts known to the web process. The first one has blanks and a non-ASCII letter in its
// password, to check the form encoding. SizeLimit is 1024^4 = 1099511627776, expected back
// unchanged as SpaceSizeLimit.
const char* const kWebConfig =
    "[account:张 三]\nPassword=p w ä\nUserId=77\nUserName=张三\nGroupId=3\nEmail=z@example.test\nIsVip=1\n"
    "Score=88\nSizeLimit=1099511627776\n"
    "[account:bob]\nPassword=bobpw\nUserId=5\nUserName=bob\n";

// A store that is never there, as on a desktop without a Secret Service; it answers later, as a real
// one does.
class TMissingStore : public ISecretStore {
public:
    // Every answer is posted to context with a queued connection, so it runs on a later pass of
    // the event loop, never inside the call; callers must keep events moving to see it.
    void Read(const std::string&, QObject* context, TReadDone done) override {
        QMetaObject::invokeMethod(
            context, [done] { done(TResult::Unavailable, {}); }, Qt::QueuedConnection);
    }
    // Each write attempt is counted, so a test can check how many times the dialog tried to keep a
    // password.
    void Write(const std::string&, const std::string&, QObject* context, TDone done) override {
        ++writes;
        QMetaObject::invokeMethod(
            context, [done] { done(TResult::Unavailable); }, Qt::QueuedConnection);
    }
    void Remove(const std::string&, QObject* context, TDone done) override {
        QMetaObject::invokeMethod(
            context, [done] { done(TResult::Unavailable); }, Qt::QueuedConnection);
    }
    int writes = 0;
};

// One recorded notification: the message and its wParam, with lParam dropped; the defaulted
// equality lets whole vectors be compared in EXPECT_EQ.
struct TMessage {
    uint32_t Msg, WParam;
    bool operator==(const TMessage&) const = default;
};

class LoginTest : public ::testing::Test {
protected:
    // Order matters: the config must exist before the process starts, and configure reads
    // web_->Port, so startWeb must come first. SetLoginEnv then binds the login code to this
    // fixture's callbacks.
    void SetUp() override {
        R_UserInfo.Clear();
        writeWeb("");
        startWeb();
        configure("http", "");
        SetLoginEnv(env());
    }
    // Stops any attempt still running while the callbacks it was given still point at this
    // fixture, and only then clears the environment.
    void TearDown() override {
        StopLogin();
        SetLoginEnv({});
        R_UserInfo.Clear();
    }

    bool keychainRuns() const { return gSecretService.Unavailable().empty(); }

    // The environment handed to the login code: the accounts file, the current store_ pointer, the
    // parent window, a message sink keeping msg and wParam, and a URL opener that records the
    // address. store_ is copied, so swapping it later needs a new SetLoginEnv.
    TLoginEnv env() {
        return {root_ / "Accounts.ini", store_, &window_,
                [this](uint32_t msg, uint32_t wParam, uint32_t) {
                    messages_.push_back({msg, wParam});
                },
                [this](const QUrl& url) { opened_.push_back(url.toString().toStdString()); }};
    }

    // The stand-in's config: the accounts and the given scripted sections.
    void writeWeb(const std::string& sections) {
        // Scripted sections follow the accounts; tests rewrite this file while the process runs
        // and expect the new sections to take effect.
        test::WriteFile(root_.path() / "web.ini", kWebConfig + sections);
    }

    // Port 0 lets the process pick a free port, read back as web_->Port; assigning web_ again
    // destroys the previous process object.
    void startWeb(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{"--port",          "0",     "--config",
                                      root_ / "web.ini", "--log", root_ / "web.log"};
        args.insert(args.end(), extra.begin(), extra.end());
        web_ = std::make_unique<test::TStandinProcess>(SORREL_STANDIN_WEB, args);
    }

    // The test CA's certificate names only "localhost", so the TLS test reaches the stand-in by that name.
    void configure(const std::string& scheme, const std::string& caFile, int timeoutMs = 0,
                   const std::string& name = "127.0.0.1") {
        // The old settings file is removed first, so keys written by an earlier call do not
        // linger. For example, the TLS test's second call passes no CA, and TlsCaFile must then be
        // absent.
        const std::string settings = root_ / "Syscfg.ini";
        fs::remove(settings);
        TIniFile ini(settings);
        const std::string host = name + ":" + std::to_string(web_->Port);
        for (const char* key : {"SiteHost", "ApiHost", "AccountHost"})
            ini.WriteString("NetDisk", key, host);
        ini.WriteString("NetDisk", "AccountScheme", scheme);
        // A time-out of 0 writes no key, leaving the login's own default.
        if (timeoutMs > 0) ini.WriteInteger("NetDisk", "TimeoutMs", timeoutMs);
        if (!caFile.empty()) ini.WriteString("Service", "TlsCaFile", caFile);
        ConfigureWebAccount(settings);
    }

    // Both conditions are required: the busy flag off and the ending state (wParam 3) recorded.
    bool ended() const {
        return !IsLoginBusy() &&
               std::find(messages_.begin(), messages_.end(), TMessage{WM_LOGIN_STATE, 3}) != messages_.end();
    }

    std::string accounts() const { return test::ReadFile(root_.path() / "Accounts.ini"); }

    // Secret store calls, waited for.
    ISecretStore::TResult storeWrite(const std::string& key, const std::string& secret) {
        // The callback fills result; QtPollUntil keeps events running so the queued answer can
        // arrive. If time runs out, Unavailable is returned and the expectation fails.
        std::optional<ISecretStore::TResult> result;
        store_->Write(key, secret, &window_, [&](ISecretStore::TResult r) { result = r; });
        EXPECT_TRUE(QtPollUntil([&] { return result.has_value(); }));
        return result.value_or(ISecretStore::TResult::Unavailable);
    }
    std::pair<ISecretStore::TResult, std::string> storeRead(const std::string& key) {
        std::optional<std::pair<ISecretStore::TResult, std::string>> result;
        store_->Read(key, &window_, [&](ISecretStore::TResult r, const std::string& s) { result = {r, s}; });
        EXPECT_TRUE(QtPollUntil([&] { return result.has_value(); }));
        return result.value_or(std::pair{ISecretStore::TResult::Unavailable, std::string()});
    }

    // The dialog step of a person who types an account and a password and presses the login button.
    static TModalScript::Step typeAndCommit(const QString& account, const QString& password,
                                            std::function<void(TfrmLogin*)> before = {}) {
        // Returns false when the modal widget is not the login form, so the script does not act on
        // it. Both fields are cleared first so remembered text is not joined to the typed text.
        // before runs after typing and before the click.
        return [=](QWidget* modal) {
            auto* form = qobject_cast<TfrmLogin*>(modal);
            if (form == nullptr) return false;
            form->cbbName->clearEditText();
            TypeText(form->cbbName->lineEdit(), account);
            form->edtPass->clear();
            TypeText(form->edtPass, password);
            if (before) before(form);
            QTest::mouseClick(form->btnCommit, Qt::LeftButton);
            return true;
        };
    }

    test::TempFolder root_;
    QWidget window_;
    // A keychain store under its own application label, so entries written here stay apart from
    // other users of the same bus.
    TKeychainSecretStore keychain_{QStringLiteral("SorrelLoginTest")};
    // Points at the keychain by default; one test points it at a store that always reports
    // Unavailable.
    ISecretStore* store_ = &keychain_;
    std::vector<TMessage> messages_;
    std::vector<std::string> opened_;
    // Declared last, so it is destroyed first: the process stops before root_, which holds its
    // config and log, is removed.
    std::unique_ptr<test::TStandinProcess> web_;
};

TEST_F(LoginTest, APersonLogsInFromTheDialogWithoutBlockingTheWindow) {
    // The stand-in holds its answer back, so the window's own work can be seen going on meanwhile.
    writeWeb("[login]\nDelayMs=2000\n");
    // Checks that the SORREL_DEBUG setting took effect, otherwise the absence of secrets in the
    // debug lines would prove nothing.
    ASSERT_TRUE(gDebugOn && DebugEnabled());
    TCapturedStderr debugLines(root_.path() / "stderr.txt");
    TModalScript script({typeAndCommit(QStringLiteral("张 三"), QStringLiteral("p w ä"))});
    // The dialog returns once committed while the answer is still held back 2000 ms. So far only
    // the starting state has been sent, and the login is still busy.
    EXPECT_TRUE(ShowLogin(false, false));
    ASSERT_FALSE(script.TimedOut());
    EXPECT_EQ(messages_, (std::vector<TMessage>{{WM_LOGIN_STATE, 2}}));
    EXPECT_TRUE(IsLoginBusy());

    bool answered = false;
    // A queued call that runs while the login is still busy shows that waiting for the answer does
    // not stall the event loop.
    QMetaObject::invokeMethod(
        &window_, [&] { answered = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(QtPollUntil([&] { return answered; }, 10s));
    EXPECT_TRUE(IsLoginBusy()) << "the queued call ran while the login was still waiting for its answer";

    ASSERT_TRUE(QtPollUntil([&] { return ended(); }));
    EXPECT_EQ(messages_,
              (std::vector<TMessage>{{WM_LOGIN_STATE, 2}, {WM_LOGIN_DONE, 0}, {WM_LOGIN_STATE, 3}}));
    const TUserInfo info = R_UserInfo.Get();
    EXPECT_EQ(info.UserId, 77);
    EXPECT_EQ(info.GroupId, 3);
    EXPECT_EQ(info.UserName, "张三");
    EXPECT_EQ(info.Email, "z@example.test");
    EXPECT_TRUE(info.IsVip);
    EXPECT_EQ(info.Score, "88");
    EXPECT_EQ(info.SpaceSizeLimit, 1099511627776);
    // rfind with position 0 matches only at the start, so this checks that the cookie begins with
    // "SID=".
    EXPECT_EQ(info.SessionCookie.rfind("SID=", 0), 0u) << info.SessionCookie;

    // Blanks became "+", other bytes of the UTF-8 text "%" and two lower-case digits, passwd first.
    const std::string log = test::ReadFile(root_.path() / "web.log");
    // Log lines are tab separated: method, path with query, then the host and the cookie sent, as
    // the GET check below spells out.
    EXPECT_NE(log.find("POST\t/?ct=upload_api&ac=login&version=1171\t"), std::string::npos) << log;
    EXPECT_NE(log.find("\tpasswd=p+w+%c3%a4&account=%e5%bc%a0+%e4%b8%89"), std::string::npos) << log;
    // The user information went with the new session.
    EXPECT_NE(log.find("GET\t/?ct=upload_api&ac=get_user_info&version=1171\t127.0.0.1:" +
                       std::to_string(web_->Port) + "\t" + info.SessionCookie),
              std::string::npos)
        << log;
    // Not remembered: the section and its flags, no password.
    EXPECT_EQ(accounts(), "[张 三]\nRemember=0\nAutoLogin=0\nPass=\n");
    // The debug lines tell of the login, never of its password.
    const std::string debug = debugLines.Text();
    EXPECT_NE(debug.find("client: login ended"), std::string::npos) << debug;
    // The raw password, its encoded form and the field name must all be absent.
    for (const char* secret : {"p w ä", "p+w+%c3%a4", "passwd"})
        EXPECT_EQ(debug.find(secret), std::string::npos) << secret;
}

// The thread's outcome for each kind of answer: only the service's own login answer counts.
TEST_F(LoginTest, EveryAnswerButALoginIsAFailureWithItsReason) {
    const struct {
        const char* name;
        std::string sections;
        const char* account;
        const char* password;
        int timeoutMs;
        bool wrongAccount;   // the wrong-account question, else the connection failure with a reason
        const char* reason;  // a part of the reason shown
    } cases[] = {
        {"wrong password", "", "bob", "nope", 0, true, ""},
        {"blank after the colon", "[login]\nBody={\"state\": true}\n", "bob", "bobpw", 0, true, ""},
        {"error page", "[login]\nStatus=500\n", "bob", "bobpw", 0, false, "500"},
        {"portal page with 200", "[login]\nBody=<html><body>sign in to the network</body></html>\n", "bob",
         "bobpw", 0, false, "not a login answer"},
        {"cut body", "[login]\nBody={\"state\":true,\"x\":1}\nTruncateAt=6\n", "bob", "bobpw", 0, false,
         "ended early"},
        {"slow past the time-out", "[login]\nDelayMs=4000\n", "bob", "bobpw", 400, false, "within"},
        {"redirect", "[login]\nStatus=302\nLocation=http://127.0.0.1:9/\n", "bob", "bobpw", 0, false, "302"},
        {"no answer", "[login]\nSilent=1\n", "bob", "bobpw", 0, false, "closed"},
        {"user information refused", "[userinfo]\nBody={\"state\":false}\n", "bob", "bobpw", 0, false,
         "user information"},
    };
    // Each case rewrites the scripted sections, sets its own time-out (0 means none is written)
    // and clears earlier results. The "slow" case, for example, delays 4000 ms against a 400 ms
    // limit, so the reason names the time.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeWeb(c.sections);
        configure("http", "", c.timeoutMs);
        R_UserInfo.Clear();
        messages_.clear();
        std::optional<bool> retry;
        // The thread is never started explicitly: constructing it is enough for the attempt to
        // run. The last argument false marks a manual login.
        TLoginThread thread(env(), c.account, c.password, false);
        // The connection uses the thread as its context, so it is dropped together with the thread
        // at the end of each pass.
        QObject::connect(&thread, &TLoginThread::Ended, &thread, [&](bool r) { retry = r; });
        ASSERT_TRUE(
            QtPollUntil([&] { return thread.ResultBox() != nullptr && thread.ResultBox()->isVisible(); }));
        QMessageBox* box = thread.ResultBox();
        if (c.wrongAccount) {
            EXPECT_EQ(box->windowTitle(), QStringLiteral("提示"));
            EXPECT_EQ(box->text(), QStringLiteral("您输入的帐号或密码不正确，再次输入请按确定。"));
        } else {
            EXPECT_EQ(box->windowTitle(), QStringLiteral("警告"));
            EXPECT_EQ(box->text(), QStringLiteral("连接登录服务器失败。"));
            EXPECT_TRUE(box->informativeText().contains(QString::fromUtf8(c.reason)))
                << box->informativeText().toStdString();
        }
        // The result box stays on top, so it is not hidden behind the main window.
        EXPECT_TRUE(box->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        // Answering the box is what ends the thread; Ended carries whether to offer the dialog
        // again.
        box->button(QMessageBox::Ok)->click();
        ASSERT_TRUE(QtPollUntil([&] { return retry.has_value(); }));
        EXPECT_TRUE(*retry) << "a manual login offers the dialog again";
        EXPECT_EQ(R_UserInfo.Get().UserId, 0);
        // By the time Ended fires, only the starting state has been recorded: the failure sent no
        // WM_LOGIN_DONE.
        EXPECT_EQ(messages_, (std::vector<TMessage>{{WM_LOGIN_STATE, 2}}));
    }
}

TEST_F(LoginTest, AWrongPasswordEndsTheAttemptAndOffersTheDialogAgain) {
    TModalScript script({typeAndCommit("bob", "nope")});
    EXPECT_TRUE(ShowLogin(false, false));
    // The result box is found by its object name among the top-level widgets, since it belongs to
    // no dialog the test holds.
    ASSERT_TRUE(QtPollUntil([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "msgLoginResult" && w->isVisible()) return true;
        return false;
    }));
    EXPECT_TRUE(IsLoginBusy()) << "the attempt lasts until its question is answered";
    // Clicks OK on every visible message box, which answers the wrong-password question.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box != nullptr && box->isVisible())
            box->button(QMessageBox::Ok)->click();
    // After the answer, the sequence ends with state 4. The automatic-login failure later in this
    // file never sends state 4.
    ASSERT_TRUE(QtPollUntil([&] { return messages_.size() == 3; }));
    EXPECT_EQ(messages_,
              (std::vector<TMessage>{{WM_LOGIN_STATE, 2}, {WM_LOGIN_STATE, 3}, {WM_LOGIN_STATE, 4}}));
    EXPECT_FALSE(IsLoginBusy());
}

TEST_F(LoginTest, ARememberedPasswordLivesInTheSecretStoreOnly) {
    if (!keychainRuns()) GTEST_SKIP() << gSecretService.Unavailable();
    // Clicking the automatic-login label also checks Remember, which the lambda confirms before
    // the commit.
    TModalScript script({typeAndCommit("bob", "bobpw", [](TfrmLogin* form) {
        // Automatic login checks Remember too.
        QTest::mouseClick(form->lblAutoLogin, Qt::LeftButton);
        EXPECT_TRUE(form->chkRemember->isChecked());
    })});
    EXPECT_TRUE(ShowLogin(false, false));
    ASSERT_TRUE(QtPollUntil([&] { return ended(); }));
    // Pass stays empty: the password goes only to the store, under AccountSecretKey("bob").
    EXPECT_EQ(accounts(), "[bob]\nRemember=1\nAutoLogin=1\nPass=\n");
    EXPECT_EQ(storeRead(AccountSecretKey("bob")), std::pair(ISecretStore::TResult::Ok, std::string("bobpw")));
    std::string account;
    EXPECT_TRUE(GetAutoLoginAccount(account));
    EXPECT_EQ(account, "bob");

    // The next dialog offers the account with its password from the store.
    TfrmLogin form(&window_);
    form.FormCreate();
    form.show();
    EXPECT_EQ(form.cbbName->currentText(), QStringLiteral("bob"));
    // The password comes from the store asynchronously, so the field is polled rather than read at
    // once.
    ASSERT_TRUE(QtPollUntil([&] { return form.edtPass->text() == "bobpw"; }, 10s));
    EXPECT_TRUE(form.chkRemember->isChecked());
    EXPECT_TRUE(form.chkAutoLogin->isChecked());

    // Unchecked, the password is forgotten by the store too.
    QTest::mouseClick(form.lblRemember, Qt::LeftButton);
    QTest::mouseClick(form.lblAutoLogin, Qt::LeftButton);
    EXPECT_FALSE(form.chkRemember->isChecked());
    EXPECT_FALSE(form.chkAutoLogin->isChecked());
    // The earlier attempt's state is reset and the old messages dropped before the second commit.
    StopLogin();
    messages_.clear();
    QTest::mouseClick(form.btnCommit, Qt::LeftButton);
    EXPECT_EQ(form.result(), QDialog::Accepted);
    EXPECT_EQ(accounts(), "[bob]\nRemember=0\nAutoLogin=0\nPass=\n");
    // Removal from the store is asynchronous too, so NotFound is polled for.
    ASSERT_TRUE(QtPollUntil(
        [&] { return storeRead(AccountSecretKey("bob")).first == ISecretStore::TResult::NotFound; }));
    EXPECT_FALSE(GetAutoLoginAccount(account));
}

TEST_F(LoginTest, WithoutASecretStoreThePersonIsToldAndNothingIsKept) {
    TMissingStore missing;
    store_ = &missing;
    // env() copied the old store pointer in SetUp, so the missing store takes effect only after
    // this new SetLoginEnv.
    SetLoginEnv(env());
    QString told;
    // Two steps: the login form, with Remember clicked on, then the message box that follows when
    // the store cannot keep the password.
    TModalScript script(
        {typeAndCommit("bob", "bobpw",
                       [](TfrmLogin* form) { QTest::mouseClick(form->lblRemember, Qt::LeftButton); }),
         [&](QWidget* modal) {
             auto* box = qobject_cast<QMessageBox*>(modal);
             if (box == nullptr) return false;
             told = box->text();
             box->button(QMessageBox::Ok)->click();
             return true;
         }});
    EXPECT_TRUE(ShowLogin(false, false));
    EXPECT_EQ(missing.writes, 1);
    EXPECT_EQ(told, QStringLiteral("此桌面没有可用的密码保管服务，密码不能被记住。"));
    // Remember was checked, yet it is saved as 0, because the store refused the password.
    EXPECT_EQ(accounts(), "[bob]\nRemember=0\nAutoLogin=0\nPass=\n");
    // The login itself goes on.
    ASSERT_TRUE(QtPollUntil([&] { return ended(); }));
    EXPECT_EQ(R_UserInfo.Get().UserId, 5);
}

TEST_F(LoginTest, AutomaticLoginUsesTheLastAccountAndItsRememberedPassword) {
    if (!keychainRuns()) GTEST_SKIP() << gSecretService.Unavailable();
    // Both sections carry both flags; the last section, bob, is the one used.
    test::WriteFile(root_.path() / "Accounts.ini",
                    "[张 三]\nRemember=1\nAutoLogin=1\nPass=\n[bob]\nRemember=1\nAutoLogin=1\nPass=\n");
    ASSERT_EQ(storeWrite(AccountSecretKey("bob"), "bobpw"), ISecretStore::TResult::Ok);
    // false means no dialog was shown; the login ran at once with the stored password.
    EXPECT_FALSE(ShowLogin(false, true)) << "no dialog";
    EXPECT_TRUE(IsLoginBusy());
    ASSERT_TRUE(QtPollUntil([&] { return ended(); }));
    EXPECT_EQ(messages_,
              (std::vector<TMessage>{{WM_LOGIN_STATE, 2}, {WM_LOGIN_DONE, 0}, {WM_LOGIN_STATE, 3}}));
    EXPECT_EQ(R_UserInfo.Get().UserName, "bob");

    // A server that does not answer: the failure is shown once and the dialog is not offered again.
    writeWeb("[login]\nSilent=1\n");
    messages_.clear();
    R_UserInfo.Clear();
    // Silent makes the server give no answer, so the automatic attempt fails and shows its result
    // box.
    EXPECT_FALSE(ShowLogin(false, true));
    QMessageBox* box = nullptr;
    ASSERT_TRUE(QtPollUntil([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "msgLoginResult" && w->isVisible()) box = qobject_cast<QMessageBox*>(w);
        return box != nullptr;
    }));
    box->button(QMessageBox::Ok)->click();
    ASSERT_TRUE(QtPollUntil([&] { return ended(); }));
    // Waits a little so any late message would be recorded before the exact comparison; unlike a
    // manual login, no state 4 follows.
    QTest::qWait(100);
    EXPECT_EQ(messages_, (std::vector<TMessage>{{WM_LOGIN_STATE, 2}, {WM_LOGIN_STATE, 3}}));
}

TEST_F(LoginTest, AutomaticLoginNeedsBothFlagsOfTheLastSection) {
    const struct {
        const char* file;
        bool automatic;
        const char* account;
    } cases[] = {
        {"", false, ""},
        {"[a]\nRemember=1\nAutoLogin=1\nPass=\n[b]\nRemember=1\nAutoLogin=0\nPass=\n", false, "b"},
        {"[a]\nRemember=0\nAutoLogin=1\nPass=\n", false, "a"},
        {"[a]\nAutoLogin=1\n", false, "a"},
        {"[b]\nRemember=1\nAutoLogin=0\n[a]\nRemember=1\nAutoLogin=1\n", true, "a"},
    };
    // account starts as "stale" to show it is always overwritten with the last section's name, or
    // with "" for an empty file. It is set even when the answer is false, for instance "b" when b
    // has AutoLogin=0.
    for (const auto& c : cases) {
        test::WriteFile(root_.path() / "Accounts.ini", c.file);
        std::string account = "stale";
        EXPECT_EQ(GetAutoLoginAccount(account), c.automatic) << c.file;
        EXPECT_EQ(account, c.account) << c.file;
    }
    // Saving b after a makes b the last section.
    TAccountsFile file(root_ / "Accounts.ini");
    // Save appends b after a and leaves a's section untouched, without adding a Pass key to it.
    ASSERT_TRUE(file.Save({"b", true, true}));
    EXPECT_EQ(accounts(), "[a]\nRemember=1\nAutoLogin=1\n[b]\nRemember=1\nAutoLogin=1\nPass=\n");
    EXPECT_EQ(file.NamesLastFirst(), (std::vector<std::string>{"b", "a"}));
    // Names with a closing bracket, and empty names, are refused and nothing is written.
    EXPECT_FALSE(file.Save({"x]y", false, false}));
    EXPECT_FALSE(file.Save({"", false, false}));
}

TEST_F(LoginTest, TheDialogAsAPersonMeetsIt) {
    test::WriteFile(root_.path() / "Accounts.ini",
                    "[a]\nRemember=0\nAutoLogin=0\nPass=\n[b]\nRemember=0\nAutoLogin=1\nPass=\n");
    TfrmLogin form(&window_);
    form.FormCreate();
    form.show();
    // Names are listed last section first, and the last section, b, is current; its flags come
    // from the file as they stand, Remember off and AutoLogin on.
    ASSERT_EQ(form.cbbName->count(), 2);
    EXPECT_EQ(form.cbbName->itemText(0), "b");
    EXPECT_EQ(form.cbbName->itemText(1), "a");
    EXPECT_EQ(form.cbbName->currentText(), "b");
    EXPECT_FALSE(form.chkRemember->isChecked());
    EXPECT_TRUE(form.chkAutoLogin->isChecked());
    EXPECT_EQ(form.edtPass->echoMode(), QLineEdit::Password);
    // With an account already filled in, focus moves to the password; the poll allows for the
    // focus change being delayed.
    ASSERT_TRUE(QtPollUntil([&] { return form.focusWidget() == form.edtPass; }, 5s)) << "an account is there";

    form.cbbName->setCurrentIndex(1);
    // Selecting a loads a's flags, so automatic login turns off.
    EXPECT_FALSE(form.chkAutoLogin->isChecked());
    TypeText(form.edtPass, "typed");
    // A name without a section changes nothing; an empty box clears everything.
    form.cbbName->clearEditText();
    EXPECT_TRUE(form.edtPass->text().isEmpty());
    TypeText(form.edtPass, "typed");
    QTest::mouseClick(form.lblRemember, Qt::LeftButton);
    // Typing a name that has no section keeps the password and the checked Remember.
    TypeText(form.cbbName->lineEdit(), "nobody");
    EXPECT_EQ(form.edtPass->text(), "typed");
    EXPECT_TRUE(form.chkRemember->isChecked());

    // Empty fields are refused with their messages, and nothing starts.
    const struct {
        QString account, password, message;
    } refused[] = {{"   ", "pw", QStringLiteral("请您输入帐号后再登录")},
                   {"bob", "  ", QStringLiteral("请您输入密码后再登录")},
                   {"b]ob", "pw", QStringLiteral("帐号中不能含有方括号或控制字符。")}};
    // Text of blanks only counts as empty; brackets in an account are refused, just as
    // TAccountsFile::Save refuses them.
    for (const auto& r : refused) {
        form.cbbName->setEditText(r.account);
        form.edtPass->setText(r.password);
        QString shown, caption;
        TModalScript script({[&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            if (box == nullptr) return false;
            shown = box->text();
            caption = box->windowTitle();
            box->button(QMessageBox::Ok)->click();
            return true;
        }});
        QTest::mouseClick(form.btnCommit, Qt::LeftButton);
        EXPECT_EQ(shown, r.message);
        EXPECT_EQ(caption, QStringLiteral("提示"));
        EXPECT_TRUE(form.isVisible());
        EXPECT_TRUE(messages_.empty());
    }

    // The links read on the panel under them.
    for (QLabel* link : {form.sLabel2, form.sLabel3})
        EXPECT_GE(test::ContrastOnBackground(form, *link), 4.5) << link->objectName().toStdString();
    // The links open the account pages; pointing at one underlines it.
    QTest::mouseClick(form.sLabel2, Qt::LeftButton);
    QTest::mouseClick(form.sLabel3, Qt::LeftButton);
    const std::string host = "http://127.0.0.1:" + std::to_string(web_->Port);
    // The register link carries the account page as its goto parameter, so the host appears twice.
    EXPECT_EQ(opened_, (std::vector<std::string>{host + "/?action=register&goto=" + host + "/?ac=my",
                                                 host + "/?ctl=forgot_passwd"}));
    // Enter and Leave events are sent directly, so the underline is tested without moving a real
    // pointer.
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(form.sLabel2, &enter);
    EXPECT_TRUE(form.sLabel2->font().underline());
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(form.sLabel2, &leave);
    EXPECT_FALSE(form.sLabel2->font().underline());

    QTest::keyClick(&form, Qt::Key_Escape);
    EXPECT_EQ(form.result(), QDialog::Rejected);
    EXPECT_FALSE(form.isVisible());
}

TEST_F(LoginTest, OutsideAddressAndLogout) {
    writeWeb("[ip]\nAddress=203.0.113.9\nProvider=测试网络\nExtra=Loopland\n");
    // The answer is a JSON array of five strings: the address, the provider, two empty fields,
    // then the Extra value.
    EXPECT_EQ(VarroDiskOrder().GetExternalIP(), "[\"203.0.113.9\",\"测试网络\",\"\",\"\",\"Loopland\"]");
    EXPECT_NE(test::ReadFile(root_.path() / "web.log").find("GET\t/ip/\t"), std::string::npos)
        << "no version key after a closing slash";

    TUserInfo info;
    info.UserId = 5;
    info.UserName = "bob";
    info.SessionCookie = "SID=1";
    R_UserInfo.Set(info);
    // Logout clears only the id and the session cookie, so the name survives.
    VarroDiskOrder().Logout();
    EXPECT_EQ(R_UserInfo.Get().UserId, 0);
    EXPECT_EQ(R_UserInfo.Get().SessionCookie, "");
    EXPECT_EQ(R_UserInfo.Get().UserName, "bob") << "only the session and the id go";
}

TEST_F(LoginTest, TheLoginSpeaksTlsAndChecksTheCertificate) {
    test::TestCa ca(root_.path() / "ca");
    startWeb({"--tls-cert", ca.serverCert.string(), "--tls-key", ca.serverKey.string()});
    // Connecting by "localhost" lets the certificate's name match; the CA file is what makes it
    // trusted.
    configure("https", ca.caCert.string(), 0, "localhost");
    TLoginThread thread(env(), "bob", "bobpw", false);
    ASSERT_TRUE(QtPollUntil([&] { return R_UserInfo.Get().UserId == 5; }));

    // The same server without the test's CA is not trusted: nothing is sent to it.
    configure("https", "", 0, "localhost");
    R_UserInfo.Clear();
    TLoginThread untrusted(env(), "bob", "bobpw", false);
    // The failed check is shown with a reason, and no user information arrives.
    ASSERT_TRUE(QtPollUntil([&] { return untrusted.ResultBox() != nullptr; }));
    EXPECT_FALSE(untrusted.ResultBox()->informativeText().isEmpty());
    EXPECT_EQ(R_UserInfo.Get().UserId, 0);
}

TEST_F(LoginTest, StoppingALoginEndsItWithoutAnotherMessage) {
    // The server would hold its answer for 20 s, longer than the 15 s bound below.
    writeWeb("[login]\nDelayMs=20000\n");
    auto started = std::chrono::steady_clock::now();
    TModalScript script({typeAndCommit("bob", "bobpw")});
    ASSERT_TRUE(ShowLogin(false, false));
    ASSERT_TRUE(IsLoginBusy());
    // Stopping must break the pending request: the busy flag is off at once, well before the
    // server answers.
    StopLogin();
    EXPECT_FALSE(IsLoginBusy());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << "the request was broken, not waited for";
    // Waits so a message sent late by the stopped attempt would show up; only the starting state
    // may be there.
    QTest::qWait(200);
    EXPECT_EQ(messages_, (std::vector<TMessage>{{WM_LOGIN_STATE, 2}}));
}

}  // namespace
}  // namespace sorrel
