// Logging in from the main window as a person does (the tray's login entry, the dialog), with the real
// SorrelSrv and the web stand-in: the window shows the user, and the session cookie that the window
// hands to the service (command 300) lets the service fetch a file whose pick code needs a login.
#include "client/window/MainFormLogin.h"

#include <QAction>
#include <QApplication>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <cmath>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "client/app/DMClientCommands.h"
#include "client/channel/DataModulefrm.h"
#include "client/channel/MainFormMessages.h"
#include "client/dialogs/Loginfrm.h"
#include "client/ui/ServiceAsk.h"
#include "client/ui/WebPages.h"
#include "client/ui/widgets/SkinButton.h"
#include "client/window/MainForm.h"
#include "common/Common.h"
#include "common/SHA1.h"
#include "platform/IniFile.h"
#include "support/Contrast.h"
#include "support/Deadline.h"
#include "support/FileDigest.h"
#include "support/ModalScript.h"
#include "support/ServiceProcess.h"
#include "support/ServiceStart.h"
#include "support/StandinProcess.h"
#include "support/TestEnv.h"
#include "support/TestServers.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The contrast of a label on the strip under it.
double ContrastOnStrip(QWidget& form, QLabel& label) {
    return test::ContrastOnBackground(form, label);
}

class MainFormLoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The user info is global, so a login left by an earlier test would show here as already
        // logged in.
        R_UserInfo.Clear();
        // The 200000-byte file is written first, because fileSha1 reads it back for the pick entry
        // in web.ini.
        test::WritePatternFile(nginx_.www() / "m.bin", 200000);
        // One account, bob, with score 72; a login delay taken from loginDelayMs; and pick code
        // abcd1234, which maps to the nginx file only for a logged-in request.
        test::WriteFile(
            root_.path() / "web.ini",
            "[account:bob]\nPassword=bob pw\nUserId=5\nUserName=bob\nScore=72\n[login]\nDelayMs=" +
                std::to_string(loginDelayMs()) + "\n[pick:abcd1234]\nFileName=m.bin\nSha1=" + fileSha1() +
                "\nUrl1=" + nginx_.Url("/files/m.bin") + "\nRequireLogin=1\n");
        web_ = std::make_unique<test::TStandinProcess>(
            SORREL_STANDIN_WEB, std::vector<std::string>{"--port", "0", "--config", root_ / "web.ini",
                                                         "--log", root_ / "web.log"});
        test::WriteServiceSettings(root_.path());
        const std::string settings = (root_.path() / "data/Syscfg.ini").string();
        {
            TIniFile ini(settings);
            const std::string host = "127.0.0.1:" + std::to_string(web_->Port);
            for (const char* key : {"SiteHost", "ApiHost", "AccountHost"})
                ini.WriteString("NetDisk", key, host);
            ini.WriteString("NetDisk", "AccountScheme", "http");
        }
        service_ = std::make_unique<test::ServiceProcess>(root_.path());
        // On a failed start the service's log is printed with the assertion.
        ASSERT_TRUE(service_->WaitRunning()) << service_->LogText();
        dm_ = test::ConnectClient(*service_);
        commands_ = std::make_unique<TDMClientCommands>(*dm_);
        form_ = std::make_unique<TSorrelMainForm>(*commands_, dm_->SystemParam(), nullptr);
        form_->AttachViews(*dm_);
        ConfigureWebAccount(settings);
        // The callback routes login messages into the window's own message handler; TearDown
        // resets the environment with an empty one.
        SetLoginEnv({(root_.path() / "data/Accounts.ini").string(),
                     nullptr,
                     form_.get(),
                     [form = form_.get()](uint32_t msg, uint32_t wParam, uint32_t lParam) {
                         form->HandleOwnMessage(msg, wParam, lParam);
                     },
                     {}});
        // The helper is kept only as a raw pointer; the first callback forwards the cookie through
        // the client connection, the second clears it there.
        login_ =
            new TMainFormLogin(*form_, {[this](const std::string& cookie) { dm_->SendWebCookie(cookie); },
                                        [this] { dm_->ClearWebCookie(); }});
        form_->show();
    }
    // The window goes first, taking the login helper with it, before the environment that points
    // at it is reset and the global user cleared.
    void TearDown() override {
        form_.reset();
        SetLoginEnv({});
        R_UserInfo.Clear();
    }
    virtual int loginDelayMs() const { return 0; }
    std::string fileSha1() const {
        TSHA1Digest digest{};
        SHA1OfText(test::ReadFile(nginx_.www() / "m.bin"), digest);
        return SHA1DigestToHex(digest);
    }

    // Returns null if the tray menu has no action of that name; the first test asserts it exists
    // before using it.
    QAction* trayLogin() const { return form_->TrayMenu().findChild<QAction*>("miTrayLogin"); }
    template <class T>
    T* child(const char* name) const {
        return form_->findChild<T*>(name);
    }

    // Opens the dialog from the tray as a person does, types the account and presses the button.
    void loginFromTray() {
        // The callback returns false for any modal that is not the login dialog, so only that
        // dialog is filled in and committed.
        TModalScript script({[](QWidget* modal) {
            auto* dialog = qobject_cast<TfrmLogin*>(modal);
            if (dialog == nullptr) return false;
            TypeText(dialog->cbbName->lineEdit(), "bob");
            TypeText(dialog->edtPass, "bob pw");
            QTest::mouseClick(dialog->btnCommit, Qt::LeftButton);
            return true;
        }});
        trayLogin()->trigger();
        // The assertion fails if the login dialog never came up for the script to drive.
        ASSERT_FALSE(script.TimedOut());
    }

    test::TempFolder root_;
    test::NginxServer nginx_;
    std::unique_ptr<test::TStandinProcess> web_;
    std::unique_ptr<test::ServiceProcess> service_;
    std::unique_ptr<TDM> dm_;
    std::unique_ptr<TDMClientCommands> commands_;
    std::unique_ptr<TSorrelMainForm> form_;
    TMainFormLogin* login_ = nullptr;  // owned by the window
};

TEST_F(MainFormLoginTest, APersonLogsInAndTheServiceFetchesWithTheSession) {
    ASSERT_NE(trayLogin(), nullptr);
    EXPECT_TRUE(trayLogin()->isEnabled());
    EXPECT_EQ(trayLogin()->text(), QStringLiteral("登录(&L)"));
    EXPECT_TRUE(child<QLabel>("lblLogin")->isVisible());
    EXPECT_EQ(child<QLabel>("lblLogin")->text(), QStringLiteral("登录后享受更多服务"));
    // 4.5 is the minimum contrast these tests accept for every label on the strip.
    EXPECT_GE(ContrastOnStrip(*form_, *child<QLabel>("lblLogin")), 4.5);

    loginFromTray();
    auto* name = child<QLabel>("lblUserName");
    // Waiting for the login to be idle as well as the name to show keeps a half-finished login
    // from racing the checks below; web.log is printed on failure.
    ASSERT_TRUE(QtPollUntil([&] { return name->isVisible() && !IsLoginBusy(); }))
        << test::ReadFile(root_.path() / "web.log");
    EXPECT_EQ(name->text(), "bob");
    // The score and its level, with the points to the next level as their hint.
    EXPECT_EQ(child<QLabel>("lblScore")->text(), QStringLiteral("积分：72 分"));
    // Both the level and the hint come from the score 72 in web.ini: level 2, with 54 points still
    // needed for level 3.
    EXPECT_EQ(child<QLabel>("lblLevel")->text(), QStringLiteral("等级：2 级"));
    EXPECT_EQ(child<QLabel>("lblLevel")->toolTip(), QStringLiteral("到 3 级还差 54 分"));
    EXPECT_TRUE(child<QLabel>("lblScore")->isVisible());
    // Readable on the strip.
    for (const char* label : {"lblUserName", "lblScore", "lblLevel"})
        EXPECT_GE(ContrastOnStrip(*form_, *child<QLabel>(label)), 4.5) << label;
    EXPECT_EQ(trayLogin()->text(), QStringLiteral("退出登录(&L)"));
    EXPECT_FALSE(child<QToolButton>("imgLogin")->isVisible());
    EXPECT_FALSE(child<QToolButton>("imgCancel")->isVisible());
    // The cookie is kept to find the service's own request in web.log further down.
    const std::string cookie = R_UserInfo.SessionCookie();
    ASSERT_FALSE(cookie.empty());

    // The service had the cookie from command 300: the pick code that needs a login resolves.
    TDownTaskParam param;
    param.MainUrl = FilePageBase() + "abcd1234";
    param.FileName = "m.bin";
    param.DestFileName = (root_.path() / "down/m.bin").string();
    // Added as the window adds: from the request thread, after the cookie the login queued there.
    ASSERT_TRUE(dm_->PrepareAddTask(param, false, false));
    std::optional<TAddAnswer> answer;
    AskAddTask(*dm_, form_.get(), param, [&](const TAddAnswer& a) { answer = a; });
    ASSERT_TRUE(QtPollUntil([&] { return answer.has_value(); })) << service_->LogText();
    // A result above zero is the service accepting the task.
    ASSERT_GT(answer->Result, 0) << service_->LogText();
    std::string finished;
    // Events are drained until a TaskFinished arrives; its Text is the downloaded file's path,
    // hashed below against the nginx copy.
    ASSERT_TRUE(QtPollUntil([&] {
        for (TDMEvent& e : dm_->TakeEvents())
            if (e.Kind == TDMEvent::TKind::TaskFinished) finished = e.Text;
        return !finished.empty();
    })) << service_->LogText()
        << test::ReadFile(root_.path() / "web.log");
    EXPECT_EQ(test::Sha1OfFile(finished), test::Sha1OfFile(nginx_.www() / "m.bin"));
    // The service's own request carried the session the window logged in with.
    bool withSession = false;
    // web.log has one request per line with tab-separated fields, so the cookie must match a whole
    // field on the line carrying the pick code.
    std::istringstream log(test::ReadFile(root_.path() / "web.log"));
    for (std::string line; std::getline(log, line);)
        withSession |= line.find("pickcode=abcd1234") != std::string::npos &&
                       line.find("\t" + cookie + "\t") != std::string::npos;
    EXPECT_TRUE(withSession) << test::ReadFile(root_.path() / "web.log");

    // The tray entry now logs out: the user is gone from the window.
    trayLogin()->trigger();
    EXPECT_EQ(trayLogin()->text(), QStringLiteral("登录(&L)"));
    EXPECT_FALSE(name->isVisible());
    EXPECT_FALSE(child<QLabel>("lblScore")->isVisible());
    EXPECT_FALSE(child<QLabel>("lblLevel")->isVisible());
    EXPECT_TRUE(child<QToolButton>("imgLogin")->isVisible());
    // Logging out resets the global user to id 0.
    EXPECT_EQ(R_UserInfo.Get().UserId, 0);
}

TEST_F(MainFormLoginTest, TheUserStripOpensThePagesAndTheAccountMenuLogsOut) {
    std::vector<std::string> opened;
    // Pages are recorded instead of opened, so the order of clicks can be checked.
    login_->OnOpenUrl = [&](const QUrl& page) { opened.push_back(page.toString().toStdString()); };
    auto* menuButton = child<QToolButton>("imgAccountMenu");
    EXPECT_TRUE(child<QToolButton>("imgRegister")->isVisible());
    EXPECT_FALSE(menuButton->isVisible());
    // Before login, the register button and the picture each open one page: the registration page,
    // then the home page.
    QTest::mouseClick(child<QToolButton>("imgRegister"), Qt::LeftButton);
    QTest::mouseClick(child<QToolButton>("imgUserPic"), Qt::LeftButton);

    loginFromTray();
    ASSERT_TRUE(QtPollUntil([&] { return menuButton->isVisible() && !IsLoginBusy(); }));
    EXPECT_FALSE(child<QToolButton>("imgRegister")->isVisible());
    // After login, the picture opens the account page and the score label opens the score help
    // page.
    QTest::mouseClick(child<QToolButton>("imgUserPic"), Qt::LeftButton);
    QTest::mouseClick(child<QLabel>("lblScore"), Qt::LeftButton);
    auto* menu = child<QMenu>("pmAccount");
    ASSERT_NE(menu, nullptr);
    // Exactly three entries: the first opens the account page again, the third logs out.
    ASSERT_EQ(menu->actions().size(), 3);
    menu->actions()[0]->trigger();  // 修改个人资料
    EXPECT_EQ(opened, (std::vector<std::string>{RegistrationPage(), NetDiskHomePage(), AccountPage(),
                                                ScoreHelpPage(), AccountPage()}));
    EXPECT_EQ(menu->actions()[2]->text(), QStringLiteral("退出登录"));
    menu->actions()[2]->trigger();
    EXPECT_FALSE(menuButton->isVisible());
    EXPECT_TRUE(child<QToolButton>("imgRegister")->isVisible());
    EXPECT_EQ(R_UserInfo.Get().UserId, 0);
}

class MainFormSlowLoginTest : public MainFormLoginTest {
protected:
    int loginDelayMs() const override { return 20000; }
};

TEST_F(MainFormSlowLoginTest, CancellingOrClosingDuringALoginLeavesNothingBehind) {
    loginFromTray();
    ASSERT_TRUE(IsLoginBusy());
    EXPECT_EQ(child<QLabel>("lblLogin")->text(), QStringLiteral("正在登录..."));
    auto* cancel = child<QToolButton>("imgCancel");
    ASSERT_TRUE(cancel->isVisible());
    QTest::mouseClick(cancel, Qt::LeftButton);
    // The busy flag clears at once; the login button comes back within 10 seconds, well before the
    // delayed answer.
    EXPECT_FALSE(IsLoginBusy());
    ASSERT_TRUE(QtPollUntil([&] { return child<QToolButton>("imgLogin")->isVisible(); }, 10s));
    EXPECT_EQ(child<QLabel>("lblLogin")->text(), QStringLiteral("登录后享受更多服务"));

    // Again, and the window goes while the login waits for its answer.
    loginFromTray();
    ASSERT_TRUE(IsLoginBusy());
    const auto started = std::chrono::steady_clock::now();
    // Destroying the window must end the pending login without waiting out the 20-second delay;
    // the 15-second bound checks that.
    form_.reset();
    EXPECT_FALSE(IsLoginBusy());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    // Lets any queued events run after the window is gone.
    QTest::qWait(200);
}

}  // namespace
}  // namespace sorrel
