// The status line: the user type from the service's session notice, the network label offline, and the
// status thread against the web stand-in: the auto-login and apply requests, the outside address and
// provider, no address found (the timer tries again until one is), and a hanging request that closing
// the window breaks.
#include "client/window/MainFormStatus.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <chrono>
#include <memory>
#include <vector>

#include "client/channel/MainFormMessages.h"
#include "client/dialogs/Loginfrm.h"
#include "client/window/MainForm.h"
#include "common/SystemOptionUnit.h"
#include "platform/IniFile.h"
#include "support/Deadline.h"
#include "support/IdleCommands.h"
#include "support/ModalScript.h"
#include "support/StandinProcess.h"
#include "support/TestEnv.h"
#include "support/TestServers.h"

namespace sorrel {
namespace {

using namespace std::chrono_literals;

// Each test gets its own web test server on a free port and a settings file that points every host
// at it. The window's own messages are recorded as (message, wParam) pairs, and the status object
// is made later by start().
class MainFormStatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The web server reads web.ini when it starts, so the file has to exist before the process
        // is launched. An empty [ip] section serves no address.
        writeWeb("");
        web_ = std::make_unique<test::TStandinProcess>(
            SORREL_STANDIN_WEB, std::vector<std::string>{"--port", "0", "--config", dir_ / "web.ini"});
        TIniFile ini(dir_ / "Syscfg.ini");
        // The server was started with port 0, so the real port is read from it only after launch,
        // and the same host:port goes into all three host keys.
        for (const char* key : {"SiteHost", "ApiHost", "AccountHost"})
            ini.WriteString("NetDisk", key, "127.0.0.1:" + std::to_string(web_->Port));
        ini.WriteString("NetDisk", "AccountScheme", "http");
        // TearDown points the web account at none.ini again, so a later test does not reach this
        // server.
        ConfigureWebAccount(dir_ / "Syscfg.ini");
        form_ = std::make_unique<TSorrelMainForm>(commands_, settings_, nullptr);
        QObject::connect(form_.get(), &TSorrelMainForm::OwnMessage,
                         [this](uint32_t msg, uint32_t wParam, uint32_t) {
                             messages_.push_back({msg, wParam});
                         });
    }
    void TearDown() override {
        // The window owns and deletes the status object, so the pointer is cleared before the form
        // goes.
        status_ = nullptr;
        form_.reset();
        ConfigureWebAccount(dir_ / "none.ini");
    }
    // Rewriting web.ini while the server runs changes what the next request gets, which the retry
    // test uses.
    void writeWeb(const std::string& ip) { test::WriteFile(dir_ / "web.ini", "[ip]\n" + ip); }
    void start(bool online) {
        online_ = online;
        // The online check reads an atomic, so the test can flip online_ while the status thread
        // may be asking.
        status_ = new TMainFormStatus(*form_, [this] { return online_.load(); });
        // Auto-login always succeeds, so a first online run goes on to ask for the login state.
        status_->OnAutoLoginAccount = [] { return true; };
    }
    QString label(const char* name) { return form_->findChild<QLabel*>(name)->text(); }
    // Matches on both message and wParam. lParam is not recorded, so it cannot be checked here.
    bool sent(uint32_t msg, uint32_t wParam) {
        for (const auto& m : messages_)
            if (m.first == msg && m.second == wParam) return true;
        return false;
    }

    test::TempFolder dir_;
    std::unique_ptr<test::TStandinProcess> web_;
    test::TIdleCommands commands_;
    TSystemParam settings_{(dir_ / "Syscfg.ini"), TSettingsOwner::Client};
    std::unique_ptr<TSorrelMainForm> form_;
    TMainFormStatus* status_ = nullptr;  // owned by the window
    std::atomic<bool> online_{false};
    std::vector<std::pair<uint32_t, uint32_t>> messages_;
};

TEST_F(MainFormStatusTest, UserTypeAndTheOfflineNetworkLabel) {
    start(false);
    // Session-state wParam values 0 and 4 give the first label text, and 1 and 3 give the second.
    // lParam is 1 each time.
    for (const auto& [nat, text] :
         std::vector<std::pair<uint32_t, const char*>>{{0, "│用户类型：外网用户"},
                                                       {4, "│用户类型：外网用户"},
                                                       {1, "│用户类型：内网用户"},
                                                       {3, "│用户类型：内网用户"}}) {
        form_->HandleOwnMessage(WM_SESSION_STATE, nat, 1);
        EXPECT_EQ(label("lblUserType"), QString::fromUtf8(text)) << nat;
    }
    // Offline, a network notice shows the unknown-state text instead of an address.
    form_->HandleOwnMessage(WM_NET_STATE_CHANGED, 0, 0);
    EXPECT_EQ(label("lblNetState"), QString::fromUtf8("│网络状态：未知"));
    // Offline, the first tick still applies the settings, and asks for no address.
    ASSERT_TRUE(QtPollUntil([&] { return sent(WM_APPLY_SETTINGS, 0); }, 10s));
    // No login-state request is made while offline.
    EXPECT_FALSE(sent(WM_LOGIN_STATE, 1));
    EXPECT_FALSE(status_->AddressKnown());
}

TEST_F(MainFormStatusTest, TheFirstRunAsksForTheLoginAndShowsTheAddressAndProvider) {
    // The Extra value is appended straight after the provider, so the label reads "Example
    // Net/north".
    writeWeb("Address=203.0.113.7\nProvider=Example Net\nExtra=/north\n");
    start(true);
    ASSERT_TRUE(QtPollUntil([&] { return !label("lblNetState").isEmpty(); }, 20s));
    EXPECT_EQ(label("lblNetState"), QString::fromUtf8("│IP: 203.0.113.7  ISP: Example Net/north"));
    EXPECT_TRUE(sent(WM_LOGIN_STATE, 1));
    EXPECT_TRUE(sent(WM_APPLY_SETTINGS, 0));
    EXPECT_TRUE(status_->AddressKnown());
    // Once an address is known, the timer stays off.
    EXPECT_FALSE(status_->StatusTimer().isActive());
}

TEST_F(MainFormStatusTest, WithoutAnAddressTheTimerTriesAgainUntilOneComes) {
    // This body holds no address, so each lookup finds none and the network notice goes out with
    // wParam 1.
    writeWeb("Body=no quotes here\n");
    start(true);
    ASSERT_TRUE(QtPollUntil([&] { return sent(WM_NET_STATE_CHANGED, 1); }, 20s));
    EXPECT_TRUE(label("lblNetState").isEmpty());
    EXPECT_TRUE(status_->StatusTimer().isActive());  // switched on again by the network notice
    // The answer changes mid-test, and a later timer tick picks up the new address.
    writeWeb("Address=198.51.100.2\nProvider=Later\n");
    ASSERT_TRUE(QtPollUntil([&] { return !label("lblNetState").isEmpty(); }, 20s));
    EXPECT_EQ(label("lblNetState"), QString::fromUtf8("│IP: 198.51.100.2  ISP: Later"));
    // The timer is switched off only after the address has come.
    ASSERT_TRUE(QtPollUntil([&] { return !status_->StatusTimer().isActive(); }, 10s));
}

TEST_F(MainFormStatusTest, ClosingTheWindowBreaksAHangingRequest) {
    // The server holds its answer for 60 s, far beyond the 5 s limit checked below.
    writeWeb("DelayMs=60000\n");
    start(true);
    // With the timer stopped, only the thread started next makes the request.
    status_->StatusTimer().stop();
    status_->StartAutoRunThread(false);
    // The plain poll is used here because the lookup runs on its own thread, not through Qt
    // events.
    ASSERT_TRUE(test::PollUntil([&] { return status_->LookupRunning(); }, 10s));
    const auto began = std::chrono::steady_clock::now();
    // Destroying the form deletes the status object, which must break the pending request instead
    // of waiting out the 60 s delay.
    form_.reset();
    status_ = nullptr;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

}  // namespace
}  // namespace sorrel
