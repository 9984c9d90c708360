// The proxy list and the profile editor driven as a person does, over a real Proxy.ini: profiles added,
// edited, renamed and deleted; the editor's test against real proxies (tinyproxy, microsocks, dante)
// and a dead port, on its worker; passwords in a private Secret Service (gnome-keyring on a session
// bus of the test's own), read back by the service's own reader without Qt.
#include <QApplication>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <csignal>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "client/dialogs/ProxyManagerFrm.h"
#include "client/dialogs/frmAddEditProxy.h"
#include "client/ui/SecretStore.h"
#include "common/DanteServer.h"
#include "common/Encrypt.h"
#include "common/ProxySecrets.h"
#include "common/ProxyServerManagerClass.h"
#include "platform/SecretLookup.h"
#include "support/ModalScript.h"
#include "support/SecretService.h"
#include "support/ServiceProcess.h"
#include "support/ServiceStart.h"
#include "support/TestEnv.h"
#include "support/TestServers.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Before the application: every session-bus connection of the process goes to this private bus.
test::TSecretService gSecretService;

class ProxyDialogsTest : public ::testing::Test {
protected:
    bool keychainRuns() const { return gSecretService.Unavailable().empty(); }
    std::string iniText() const { return test::ReadFile(dir_ / "Proxy.ini"); }

    // Types the profile into an editor (every box cleared first), as a person does.
    static void typeProfile(TFormAddEditProxy& editor, const QString& name, const QString& server,
                            const QString& port, bool http, const QString& user, const QString& password) {
        for (QLineEdit* box :
             {editor.edtProxyName, editor.edtProxyIP, editor.edtUserName, editor.edtPassword}) {
            box->clear();
        }
        TypeText(editor.edtProxyName, name);
        TypeText(editor.edtProxyIP, server);
        QTest::mouseClick(http ? editor.rbHttp : editor.rbSocks5, Qt::LeftButton);
        editor.edtProxyPort->clear();
        TypeText(editor.edtProxyPort, port);
        TypeText(editor.edtUserName, user);
        TypeText(editor.edtPassword, password);
    }

    // Runs the manager's next editor with `script`, which ends it (OK or Cancel).
    void nextEditor(std::function<void(TFormAddEditProxy&)> script) {
        manager_.OnEditorCreated = [script](TFormAddEditProxy& editor) {
            QTimer::singleShot(0, &editor, [&editor, script] { script(editor); });
        };
    }

    // Waits until the store has written what the editor gave it (the editor closes only then).
    std::string storedSecret(const std::string& profile) {
        const TSecretLookupResult r = LookupStoredSecret(kSecretServiceName, ProxySecretKey(profile), 5000);
        return r.Kind == TSecretLookupResult::TKind::Found ? r.Secret
                                                           : "<" + std::to_string(int(r.Kind)) + ">";
    }

    test::TempFolder dir_;
    TProxyServerManager proxies_{(dir_ / "Proxy.ini").string(), (dir_ / "Proxy.ini").string()};
    TKeychainSecretStore store_;  // the program's own service name, which the service reads
    TProxyManagerForm manager_{proxies_, &store_};
};

TEST_F(ProxyDialogsTest, AddEditRenameDeleteKeepTheChoicesAndThePasswordsInTheStore) {
    if (!keychainRuns()) GTEST_SKIP() << gSecretService.Unavailable();
    proxies_.ChoiceIni().WriteString("ProxySet", "Option", "2");
    proxies_.ChoiceIni().WriteString("ProxySet", "HttpConn", "a");

    // Add "a", an HTTP proxy with a login: the password goes to the store, not to the file.
    nextEditor([](TFormAddEditProxy& e) {
        typeProfile(e, "a", "127.0.0.1", "3128", true, "bob", "s3cret");
        QTest::mouseClick(e.btnOK, Qt::LeftButton);
    });
    QTest::mouseClick(manager_.btnAddProxy, Qt::LeftButton);
    ASSERT_EQ(manager_.lvProxyList->topLevelItemCount(), 1);
    const QTreeWidgetItem* row = manager_.lvProxyList->topLevelItem(0);
    EXPECT_EQ(row->text(0), "a");
    EXPECT_EQ(row->text(1), "127.0.0.1");
    EXPECT_EQ(row->text(2), "3128");
    EXPECT_EQ(row->text(3), QStringLiteral("HTTP代理"));
    TIniFile& ini = proxies_.ProfileIni();
    EXPECT_EQ(ini.ReadString("a", "UserName", "?"), "bob");
    EXPECT_TRUE(ini.ValueExists("a", "Password"));
    EXPECT_EQ(ini.ReadString("a", "Password", "?"), "");
    EXPECT_EQ(iniText().find("s3cret"), std::string::npos);
    EXPECT_EQ(storedSecret("a"), "s3cret");

    // Edit "a": the editor shows the stored type, port and password (from the store); renaming it to
    // "b" leaves b and no a, in the file and in the store.
    manager_.lvProxyList->setCurrentItem(manager_.lvProxyList->topLevelItem(0));
    ASSERT_TRUE(manager_.btnEditProxy->isEnabled());
    bool shownRight = false;
    nextEditor([&shownRight](TFormAddEditProxy& e) {
        QtPollUntil([&] { return e.edtPassword->text() == "s3cret"; }, 10s);
        shownRight = e.rbHttp->isChecked() && e.edtProxyPort->text() == "3128" &&
                     e.edtUserName->text() == "bob" && e.edtPassword->text() == "s3cret";
        e.edtProxyName->selectAll();
        TypeText(e.edtProxyName, "b");
        QTest::mouseClick(e.btnOK, Qt::LeftButton);
    });
    QTest::mouseClick(manager_.btnEditProxy, Qt::LeftButton);
    EXPECT_TRUE(shownRight);
    EXPECT_EQ(proxies_.ProfileNames(), std::vector<std::string>{"b"});
    EXPECT_EQ(storedSecret("b"), "s3cret");
    EXPECT_TRUE(QtPollUntil([&] { return storedSecret("a") == "<1>"; }, 10s)) << storedSecret("a");

    // Cancelling an edit and then adding a profile leaves the edited one in place; "ProxySet" is
    // stored as "ProxySet1"; a port that is no number saves 1080; no login means no login keys.
    manager_.lvProxyList->setCurrentItem(manager_.lvProxyList->topLevelItem(0));
    nextEditor([](TFormAddEditProxy& e) { QTest::mouseClick(e.btnCancel, Qt::LeftButton); });
    QTest::mouseClick(manager_.btnEditProxy, Qt::LeftButton);
    nextEditor([](TFormAddEditProxy& e) {
        typeProfile(e, "ProxySet", "127.0.0.2", "1080", false, "", "");
        e.edtProxyPort->setText("12ab");  // pasted, not typed: typed letters are dropped
        QTest::mouseClick(e.btnOK, Qt::LeftButton);
    });
    QTest::mouseClick(manager_.btnAddProxy, Qt::LeftButton);
    EXPECT_EQ(proxies_.ProfileNames(), (std::vector<std::string>{"b", "ProxySet1"}));
    EXPECT_EQ(ini.ReadInteger("ProxySet1", "ProxyPort", 0), 1080);
    EXPECT_EQ(ini.ReadInteger("ProxySet1", "ProxyType", -1), 0);
    EXPECT_FALSE(ini.ValueExists("ProxySet1", "UserName"));
    EXPECT_FALSE(ini.ValueExists("ProxySet1", "Password"));

    // Delete "b": asked first; Cancel keeps it, OK erases the section and the stored password.
    manager_.lvProxyList->setCurrentItem(manager_.lvProxyList->topLevelItem(0));
    manager_.OnConfirm = [](const QString& q) { return q != QStringLiteral("确认要删除吗？"); };
    QTest::mouseClick(manager_.btnDelProxy, Qt::LeftButton);
    EXPECT_TRUE(ini.SectionExists("b"));
    manager_.OnConfirm = [](const QString&) { return true; };
    QTest::mouseClick(manager_.btnDelProxy, Qt::LeftButton);
    EXPECT_FALSE(ini.SectionExists("b"));
    EXPECT_EQ(manager_.lvProxyList->topLevelItemCount(), 1);
    EXPECT_TRUE(QtPollUntil([&] { return storedSecret("b") == "<1>"; }, 10s));
    // The dialogs never touch the choices.
    EXPECT_EQ(proxies_.ChoiceIni().ReadString("ProxySet", "Option", ""), "2");
    EXPECT_EQ(proxies_.ChoiceIni().ReadString("ProxySet", "HttpConn", ""), "a");
}

// The list names a profile's type in the words its editor offers it with.
TEST_F(ProxyDialogsTest, TheListNamesEachTypeAsItsEditorDoes) {
    proxies_.ProfileIni().WriteInteger("s", "ProxyType", 0);
    proxies_.ProfileIni().WriteInteger("h", "ProxyType", 1);
    manager_.RefreshList();
    TFormAddEditProxy editor(proxies_, &store_);
    const std::pair<const char*, QRadioButton*> cases[] = {{"s", editor.rbSocks5}, {"h", editor.rbHttp}};
    for (const auto& [name, type] : cases) {
        const QList<QTreeWidgetItem*> rows = manager_.lvProxyList->findItems(name, Qt::MatchExactly);
        ASSERT_EQ(rows.size(), 1) << name;
        EXPECT_EQ(rows.front()->text(3), type->text()) << name;
    }
}

TEST_F(ProxyDialogsTest, PortBoxTakesDigitsOnlyAndTheTypeSetsTheUsualPortButKeepsATypedOne) {
    TFormAddEditProxy editor(proxies_, &store_);
    EXPECT_EQ(editor.edtProxyPort->text(), "1080");
    EXPECT_TRUE(editor.rbSocks5->isChecked());
    EXPECT_FALSE(editor.btnOK->isEnabled());
    editor.edtProxyPort->clear();
    TypeText(editor.edtProxyPort, "8a0-8");
    EXPECT_EQ(editor.edtProxyPort->text(), "808");
    // A typed port stays whatever the type; a usual port follows the type, and so does an empty box.
    QTest::mouseClick(editor.rbHttp, Qt::LeftButton);
    EXPECT_EQ(editor.edtProxyPort->text(), "808");
    editor.edtProxyPort->clear();
    QTest::mouseClick(editor.rbSocks5, Qt::LeftButton);
    EXPECT_EQ(editor.edtProxyPort->text(), "1080");
    QTest::mouseClick(editor.rbHttp, Qt::LeftButton);
    EXPECT_EQ(editor.edtProxyPort->text(), "80");
    QTest::mouseClick(editor.rbSocks5, Qt::LeftButton);
    EXPECT_EQ(editor.edtProxyPort->text(), "1080");
    TypeText(editor.edtProxyName, "n");
    EXPECT_FALSE(editor.btnTest->isEnabled());
    TypeText(editor.edtProxyIP, "h");
    EXPECT_TRUE(editor.btnTest->isEnabled());
    EXPECT_TRUE(editor.btnOK->isEnabled());
}

TEST_F(ProxyDialogsTest, AnOldScrambledPasswordMovesIntoTheStoreOnSave) {
    if (!keychainRuns()) GTEST_SKIP() << gSecretService.Unavailable();
    TIniFile& ini = proxies_.ProfileIni();
    ini.WriteString("old", "ProxyIP", "127.0.0.1");
    ini.WriteInteger("old", "ProxyPort", 1080);
    ini.WriteString("old", "UserName", "u");
    ini.WriteString("old", "Password", EncryptPassword("from-before"));
    TFormAddEditProxy editor(proxies_, &store_);
    editor.OnConfirm = [](const QString&) { return true; };
    editor.LoadProfile("old", "127.0.0.1", "1080");
    EXPECT_EQ(editor.edtPassword->text(), "from-before");
    QTest::mouseClick(editor.btnOK, Qt::LeftButton);
    ASSERT_TRUE(QtPollUntil([&] { return editor.result() == QDialog::Accepted; }, 10s));
    EXPECT_EQ(ini.ReadString("old", "Password", "?"), "");
    EXPECT_EQ(storedSecret("old"), "from-before");

    // What the service does with it: the cache reads the store on its worker, and the manager's answer
    // carries the password although the file holds none.
    TProxySecretCache cache(
        [](const std::string& key) { return LookupStoredSecret(kSecretServiceName, key, 5000); });
    proxies_.StoredPassword = [&cache](const std::string& profile) { return cache.Password(profile); };
    proxies_.ChoiceIni().WriteInteger("ProxySet", "Option", 2);
    proxies_.ChoiceIni().WriteString("ProxySet", "HttpConn", "old");
    cache.Refresh(proxies_.ProfileNames());
    ASSERT_TRUE(test::PollUntil([&] { return cache.Idle() && !cache.Password("old").empty(); }, 10s));
    std::string server, user, password;
    uint16_t port = 0;
    EXPECT_EQ(proxies_.GetProxy(pkHttp, server, port, user, password), ptSocket5);
    EXPECT_EQ(password, "from-before");
    EXPECT_EQ(user, "u");
}

TEST(ProxySecretCacheTest, AStoreThatDoesNotAnswerLeavesTheProfileWithoutPassword) {
    // A store that cannot be reached: the cache keeps no password and the profile goes without one.
    std::atomic<int> asked{0};
    TProxySecretCache cache([&asked](const std::string& key) {
        ++asked;
        EXPECT_EQ(key, "proxy:p");
        return TSecretLookupResult{TSecretLookupResult::TKind::Unavailable, "", "no store"};
    });
    cache.Refresh({"p"});
    ASSERT_TRUE(test::PollUntil([&] { return cache.Idle() && asked == 1; }, 10s));
    EXPECT_EQ(cache.Password("p"), "");
}

TEST(ProxySecretCacheTest, AConnectionJustAfterStartWaitsForTheFirstReadOnly) {
    // A slow store: an asker that may wait gets the password of the read in flight; one that may not, or
    // whose bound passes first, goes on without it; once read, nobody waits.
    std::atomic<int> delayMs{300};
    TProxySecretCache cache([&delayMs](const std::string&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
        return TSecretLookupResult{TSecretLookupResult::TKind::Found, "pw", ""};
    });
    cache.Refresh({"p"});
    EXPECT_EQ(cache.Password("p"), "");
    EXPECT_EQ(cache.Password("p", 20ms), "");
    EXPECT_EQ(cache.Password("other", 5s), "");  // not being read: no wait at all
    EXPECT_EQ(cache.Password("p", 5s), "pw");
    // A read again while the known value is there answers at once, not after the 5 s lookup.
    delayMs = 5000;
    cache.Refresh({"p"});
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(cache.Password("p", 5s), "pw");
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2500ms);
}

TEST_F(ProxyDialogsTest, TheServiceDownloadsThroughAProfileWhosePasswordOnlyTheStoreHolds) {
    if (!keychainRuns()) GTEST_SKIP() << gSecretService.Unavailable();
    signal(SIGPIPE, SIG_IGN);
    test::NginxServer nginx;
    test::WritePatternFile(nginx.www() / "via-proxy.bin", 256 * 1024);
    test::SocksServer socks("su", "sp");
    test::TempFolder root;
    test::WriteServiceSettings(root.path());
    // The profile as the editor writes it: the login's user in the file, its password in the store.
    TProxyServerManager proxies(root / "data/Proxy.ini", root / "data/Proxy.ini");
    proxies.ProfileIni().WriteString("s", "ProxyIP", "127.0.0.1");
    proxies.ProfileIni().WriteInteger("s", "ProxyPort", socks.port());
    proxies.ProfileIni().WriteInteger("s", "ProxyType", ptSocket5);
    proxies.ProfileIni().WriteString("s", "UserName", "su");
    proxies.ProfileIni().WriteString("s", "Password", "");
    proxies.ChoiceIni().WriteInteger("ProxySet", "Option", 2);
    proxies.ChoiceIni().WriteString("ProxySet", "HttpConn", "s");
    std::optional<ISecretStore::TResult> written;
    QObject context;
    store_.Write(ProxySecretKey("s"), "sp", &context, [&written](ISecretStore::TResult r) { written = r; });
    ASSERT_TRUE(QtPollUntil([&] { return written.has_value(); }, 10s));
    ASSERT_EQ(*written, ISecretStore::TResult::Ok);

    // The service is on the same session bus (it inherits the address) and reads the store at start.
    test::ServiceProcess service(root.path());
    ASSERT_TRUE(service.WaitRunning()) << service.LogText();
    std::unique_ptr<TDM> dm = test::ConnectClient(service);
    TDownTaskParam param;
    param.MainUrl = nginx.Url("/files/via-proxy.bin");
    ASSERT_TRUE(dm->AddDownTask(param, false, false)) << service.LogText();
    bool finished = false;
    EXPECT_TRUE(test::PollUntil(
        [&] {
            for (const TDMEvent& e : dm->TakeEvents())
                finished = finished || e.Kind == TDMEvent::TKind::TaskFinished;
            return finished;
        },
        60s))
        << dm->GetTaskInfoByIndex(0) << "\n"
        << service.LogText();
    EXPECT_EQ(test::ReadFile(root.path() / "down/via-proxy.bin").size(), 256u * 1024);
}

// The editor's test: a HEAD of a page on nginx through each real proxy, and through a dead port.
struct TProxyCase {
    const char* name;
    bool http;
    const char* user;
    const char* password;
    bool expected;
};

TEST_F(ProxyDialogsTest, TestFetchesThePageThroughRealProxiesOnAWorker) {
    test::NginxServer web;
    test::WriteFile(web.www() / "index.html", "hello");
    test::HttpProxyServer tinyproxy("", "", {});
    test::HttpProxyServer tinyproxyAuth("pu", "pp", {});
    test::SocksServer microsocks;
    test::SocksServer microsocksAuth("su", "sp");
    test::DanteServer dante;
    const uint16_t dead = test::FreePort();
    const std::map<std::string, uint16_t> ports = {{"tinyproxy", tinyproxy.port()},
                                                   {"tinyproxy-auth", tinyproxyAuth.port()},
                                                   {"tinyproxy-auth-wrong", tinyproxyAuth.port()},
                                                   {"microsocks", microsocks.port()},
                                                   {"microsocks-auth", microsocksAuth.port()},
                                                   {"dante", dante.Port()},
                                                   {"dead", dead}};
    const TProxyCase cases[] = {
        {"tinyproxy", true, "", "", true},
        {"tinyproxy-auth", true, "pu", "pp", true},
        {"tinyproxy-auth-wrong", true, "pu", "wrong", false},
        {"microsocks", false, "", "", true},
        {"microsocks-auth", false, "su", "sp", true},
        {"dante", false, "", "", true},
        {"dead", false, "", "", false},
    };
    for (const TProxyCase& c : cases) {
        SCOPED_TRACE(c.name);
        TFormAddEditProxy editor(proxies_, &store_);
        // A site without the page still answered through the proxy: the proxy works.
        editor.TestUrl =
            web.Url(c.expected && std::string(c.name) != "dante" ? "/no-such-page" : "/files/index.html");
        std::vector<QString> shown;
        editor.OnMessage = [&shown](const QString& caption, const QString& text) {
            shown.push_back(caption + ":" + text);
        };
        typeProfile(editor, c.name, "127.0.0.1", QString::number(ports.at(c.name)), c.http, c.user,
                    c.password);
        QTest::mouseClick(editor.btnTest, Qt::LeftButton);
        // The click returned with the test still to run: the button waits for its end.
        EXPECT_FALSE(editor.btnTest->isEnabled());
        ASSERT_TRUE(QtPollUntil([&] { return !shown.empty(); }, 30s));
        EXPECT_EQ(shown.front(), c.expected ? QStringLiteral("代理测试:代理服务器连接成功！")
                                            : QStringLiteral("代理测试:代理服务器连接失败！"));
        EXPECT_TRUE(editor.btnTest->isEnabled());
    }
    // An editor closed while its test runs shows nothing and does not wait for the proxy's answer.
    test::ScriptedServer silent([](int fd) {
        test::ScriptedServer::ReadHead(fd);
        std::this_thread::sleep_for(3s);
    });
    {
        TFormAddEditProxy editor(proxies_, &store_);
        editor.TestUrl = web.Url("/files/index.html");
        bool shown = false;
        editor.OnMessage = [&shown](const QString&, const QString&) { shown = true; };
        typeProfile(editor, "silent", "127.0.0.1", QString::number(silent.port()), true, "", "");
        QTest::mouseClick(editor.btnTest, Qt::LeftButton);
        ASSERT_TRUE(test::PollUntil([&] { return silent.connections() > 0; }, 10s));
        EXPECT_FALSE(shown);
    }
}

}  // namespace
}  // namespace sorrel
