// The settings window offscreen: the skin calls, the region lists, the quick buttons, Apply through a
// backend (a real one inside a namespace the test makes, and recording ones) and the Internet check
// against nginx on loopback.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>

#include "support/TestEnv.h"
#include "support/TestServers.h"
#include "tests/tools/netsettings/TestNamespace.h"
#include "tools/netsettings/OrrinWindow.h"
#include "tools/netsettings/RegionTables.h"

namespace orrin {
namespace {

// Records each skin call as one string in call order, so a test compares the whole sequence at
// once.
struct TRecordingSkin : ISkin {
    std::vector<std::string> calls;
    void AttachRes(int skin, const std::string& password, int h, int s, int b) override {
        calls.push_back("AttachRes " + std::to_string(skin) + " '" + password + "' " + std::to_string(h) +
                        " " + std::to_string(s) + " " + std::to_string(b));
    }
    void SetAero(int on) override { calls.push_back("SetAero " + std::to_string(on)); }
    void AdjustHSV(int h, int s, int b) override {
        calls.push_back("AdjustHSV " + std::to_string(h) + " " + std::to_string(s) + " " + std::to_string(b));
    }
};

// Pushes every value set it is asked to apply into the caller's vector, which must outlive it, and
// answers either success or a failure at the step "ip -4 address add" with both remaining flags
// set.
struct TRecordingBackend : INetworkBackend {
    explicit TRecordingBackend(std::vector<TNetworkValues>& applied, bool ok) : applied_(applied), ok_(ok) {}
    TApplyResult Apply(const TNetworkValues& values) override {
        applied_.push_back(values);
        return {ok_, ok_ ? "" : "ip -4 address add", !ok_, !ok_};
    }
    std::vector<TNetworkValues>& applied_;
    bool ok_;
};

class OrrinWindowTest : public ::testing::Test {
protected:
    // Builds a fresh window; the empty default factory means no backend. Both completion callbacks
    // bump done, so waitDone counts finished applies and checks alike.
    void open(TBackendFactory backends = {}) {
        window = std::make_unique<TOrrinWindow>(settings, skin, std::move(backends));
        window->OnApplied = [this] { ++done; };
        window->OnChecked = [this] { ++done; };
    }
    template <typename T = QLineEdit>
    T* find(const char* name) {
        // A missing widget records a failure naming it, but the null pointer is still returned.
        T* widget = window->findChild<T*>(name);
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    QString box(const char* name) { return find(name)->text(); }
    void click(const char* name) { find<QPushButton>(name)->click(); }
    // Apply and the Internet check finish later, so this runs the event loop in slices of up to 50
    // ms until done reaches count or the deadline passes, and reports whether the count was
    // reached.
    bool waitDone(int count, int deadlineMs = 15000) {
        QElapsedTimer clock;
        clock.start();
        while (done < count && clock.elapsed() < deadlineMs)
            QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        return done >= count;
    }
    // The one message box opened since the last call (title and text), closed after.
    std::pair<QString, QString> takeMessage() {
        const QList<QMessageBox*> boxes = window->findChildren<QMessageBox*>("OrrinMessage");
        // Any count but one comes back as a title such as "<0 boxes>", so a test can assert that
        // no box opened and a failure shows how many did.
        if (boxes.size() != 1) return {"<" + QString::number(boxes.size()) + " boxes>", {}};
        std::pair<QString, QString> result{boxes[0]->windowTitle(), boxes[0]->text()};
        // Deleting the box means the next call sees only boxes opened after this one.
        delete boxes[0];
        return result;
    }
    // The user picks a row of a list (a choice by program does not count).
    void pick(const char* list, int row) {
        QComboBox* combo = find<QComboBox>(list);
        // In Qt, setCurrentIndex alone does not emit activated, the signal a user's choice sends,
        // so it is emitted by hand.
        combo->setCurrentIndex(row);
        emit combo->activated(row);
    }
    // Reads the colour the status label's palette gives its text.
    QColor statusColour() { return find<QLabel>("外网IP")->palette().color(QPalette::WindowText); }

    TOrrinSettings settings;
    TRecordingSkin skin;
    std::unique_ptr<TOrrinWindow> window;
    int done = 0;
};

TEST_F(OrrinWindowTest, SkinThenListsAndTheBoxesKeepTheirFirstTexts) {
    open();
    // The skin is set up in exactly this order while the window is built.
    EXPECT_EQ(skin.calls,
              (std::vector<std::string>{"AttachRes 8 '' 0 0 0", "SetAero 1", "AdjustHSV 90 50 50"}));
    EXPECT_EQ(window->windowTitle(), "Orrin");
    // The list sizes match the two region tables, 49 and 21 rows.
    EXPECT_EQ(find<QComboBox>("电信列表")->count(), 49);
    EXPECT_EQ(find<QComboBox>("网通列表")->count(), 21);
    EXPECT_EQ(find<QComboBox>("电信列表")->currentText(), QString::fromUtf8("河南省"));
    // The address box starts with a wildcard that is not a valid address, so applying without
    // edits is refused.
    EXPECT_EQ(box("IP"), "192.168.0.*");
    EXPECT_EQ(box("掩码"), "255.255.255.0");
    EXPECT_EQ(box("SDNS"), kInitialPreferredDns);
    EXPECT_EQ(box("BDNS"), kInitialAlternateDns);
}

TEST_F(OrrinWindowTest, RegionsFillBothDnsBoxesAndRepeatedNamesKeepTheirOwnRow) {
    open();
    // Row 26 repeats the name of row 23, yet the DNS boxes take row 26's own servers.
    pick("电信列表", 26);  // the second "福建省泉州市"
    EXPECT_EQ(box("SDNS"), TelecomRegions()[26].PreferredDns);
    EXPECT_EQ(box("BDNS"), TelecomRegions()[26].AlternateDns);
    find("SDNS")->setText("typed");
    // Picking the row that is already current still refills the boxes, because activated is sent
    // again.
    pick("电信列表", 26);  // the same region again discards what was typed
    EXPECT_EQ(box("SDNS"), TelecomRegions()[26].PreferredDns);
    pick("网通列表", 20);
    EXPECT_EQ(box("SDNS"), NetcomRegions()[20].PreferredDns);
    EXPECT_EQ(box("BDNS"), NetcomRegions()[20].AlternateDns);
    click("『使用应急DNS』");
    EXPECT_EQ(box("SDNS"), kEmergencyPreferredDns);
    EXPECT_EQ(box("BDNS"), kEmergencyAlternateDns);
}

TEST_F(OrrinWindowTest, RandomButtonsSetAddressAndGatewayButNotTheMask) {
    open();
    find("掩码")->setText("255.255.0.0");
    // Clicks alternate between the two buttons; each must give its own subnet, a host from 2 to
    // 254 and gateway .1.
    for (int i = 0; i < 200; ++i) {
        click(i % 2 ? "随机获取『192.168.1.*』网段的IP" : "随机获取『192.168.0.*』网段的IP");
        const std::string prefix = i % 2 ? "192.168.1." : "192.168.0.";
        const std::string address = box("IP").toStdString();
        ASSERT_EQ(address.rfind(prefix, 0), 0u);
        const int host = std::stoi(address.substr(prefix.size()));
        ASSERT_TRUE(host >= 2 && host <= 254) << address;
        ASSERT_EQ(box("网关").toStdString(), prefix + "1");
    }
    // The mask typed before the clicks survives all 200 of them.
    EXPECT_EQ(box("掩码"), "255.255.0.0");
}

TEST_F(OrrinWindowTest, InvalidBoxesChangeNothing) {
    std::vector<TNetworkValues> applied;
    int made = 0;
    // The factory counts its calls, so the test can show that invalid values never even create a
    // backend.
    open([&] {
        ++made;
        return std::make_unique<TRecordingBackend>(applied, true);
    });
    click("确定修改");  // the first texts hold "192.168.0.*"
    auto [title, text] = takeMessage();
    EXPECT_EQ(title, QString::fromUtf8("错误："));
    // The message starts with the name of the first bad box.
    EXPECT_TRUE(text.startsWith(QString::fromUtf8("IP地址"))) << text.toStdString();
    click("随机获取『192.168.0.*』网段的IP");
    // A random address makes the address box valid, so the mask is now the first bad box.
    find("掩码")->setText("255.0.255.0");
    click("确定修改");
    EXPECT_TRUE(takeMessage().second.startsWith(QString::fromUtf8("子网掩码")));
    find("掩码")->setText("255.255.255.0");
    // A DNS box holding a valid address followed by other text is still refused.
    find("BDNS")->setText("8.8.8.8 & reboot");
    click("确定修改");
    EXPECT_TRUE(takeMessage().second.startsWith(QString::fromUtf8("备用 DNS")));
    EXPECT_EQ(made, 0);
    EXPECT_TRUE(applied.empty());
}

TEST_F(OrrinWindowTest, SuccessOnlyWhenTheBackendSucceeded) {
    std::vector<TNetworkValues> applied;
    bool ok = false;
    bool available = true;
    // The flags captured by reference let one window meet a failing backend, then a succeeding
    // one, then none at all.
    open([&]() -> std::unique_ptr<INetworkBackend> {
        if (!available) return nullptr;
        return std::make_unique<TRecordingBackend>(applied, ok);
    });
    click("随机获取『192.168.1.*』网段的IP");
    click("确定修改");
    // The status changes as soon as Apply is clicked, before the backend's answer arrives.
    EXPECT_EQ(find<QLabel>("外网IP")->text(), QString::fromUtf8("正在修改设置,请稍等...."));
    ASSERT_TRUE(waitDone(1));
    const QString noRights =
        QString::fromUtf8("网络设置失败,可能您当前的用户无权限修改。\r\n请联系您的网络管理员。");
    // A failure shows the base message, then the failed step, then the note that the old settings
    // came back, joined by CR LF pairs.
    EXPECT_EQ(takeMessage(),
              std::make_pair(QString::fromUtf8("错误："),
                             noRights + QString::fromUtf8("\r\n\r\n失败的一步：ip -4 address add"
                                                          "\r\n原来的设置已经恢复。")));
    // A failed apply must not show the success text.
    EXPECT_NE(find<QLabel>("外网IP")->text(), QString::fromUtf8("恭喜！网络设置完毕,感谢您的使用。"));
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].Address, box("IP").toStdString());
    EXPECT_EQ(applied[0].Gateway, "192.168.1.1");

    ok = true;
    click("确定修改");
    ASSERT_TRUE(waitDone(2));
    EXPECT_EQ(find<QLabel>("外网IP")->text(), QString::fromUtf8("恭喜！网络设置完毕,感谢您的使用。"));
    // A successful apply opens no message box.
    EXPECT_EQ(takeMessage().first, "<0 boxes>");

    available = false;  // neither NetworkManager nor root
    // With no backend the message is only the base text and is already open without waiting, and
    // the backend was not called again.
    click("确定修改");
    EXPECT_EQ(takeMessage().second, noRights);
    EXPECT_EQ(applied.size(), 2u);
}

TEST_F(OrrinWindowTest, ApplyChangesTheNamedInterfaceInsideATestNamespace) {
    test::TTestNamespace ns("本地连接");
    // Making a namespace needs rights; without them the test is skipped rather than failed.
    if (!ns.Ready()) GTEST_SKIP() << "no network namespace for the test (" << ns.Reason() << ")";
    sorrel::test::TempFolder dir;
    const std::string resolver = dir.write("resolv.conf", "");
    open([&] { return std::make_unique<TIproute2Backend>(ns.Runner(), "本地连接", resolver); });
    find("IP")->setText("192.168.1.23");
    find("网关")->setText("192.168.1.1");
    // Row 0 of the telecom list fills both DNS boxes, whose servers become the resolver file's two
    // lines.
    pick("电信列表", 0);
    click("确定修改");
    ASSERT_TRUE(waitDone(1));
    EXPECT_EQ(find<QLabel>("外网IP")->text(), QString::fromUtf8("恭喜！网络设置完毕,感谢您的使用。"));
    EXPECT_NE(
        ns.Output({"ip", "-4", "-o", "address", "show", "dev", "本地连接"}).find("inet 192.168.1.23/24"),
        std::string::npos);
    EXPECT_EQ(sorrel::test::ReadFile(resolver), std::string("nameserver ") +
                                                    TelecomRegions()[0].PreferredDns + "\nnameserver " +
                                                    TelecomRegions()[0].AlternateDns + "\n");

    // An interface that cannot be read: nothing is changed, and the message says that and what failed.
    window.reset();
    // The new window names an interface that does not exist, so the backend fails at its first
    // read; done is reset because waitDone counts from zero for this window.
    open([&] { return std::make_unique<TIproute2Backend>(ns.Runner(), "nosuchif0", resolver); });
    done = 0;
    find("IP")->setText("192.168.1.24");
    find("网关")->setText("192.168.1.1");
    click("确定修改");
    ASSERT_TRUE(waitDone(1));
    const auto [title, text] = takeMessage();
    EXPECT_TRUE(text.startsWith(QStringLiteral("网络设置失败：无法读取或检查当前的网络设置。")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("失败的一步：ip "))) << text.toStdString();
    // The message says nothing changed and does not claim a partial restore.
    EXPECT_TRUE(text.endsWith(QStringLiteral("没有做任何更改，网络设置保持原样。"))) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("没能全部恢复")));
}

class OrrinCheckTest : public OrrinWindowTest {
protected:
    void SetUp() override {
        // Pages served by the local nginx: a probe image, a page with the address in an h2, one
        // without an h2, and one whose h2 holds tags, 500 y characters and a script.
        sorrel::test::WriteFile(nginx.www() / "probe.gif", "GIF89a");
        sorrel::test::WriteFile(nginx.www() / "ip.html", "<html><body><h2>203.0.113.9</h2></body></html>");
        sorrel::test::WriteFile(nginx.www() / "plain.html", "<html><body>no heading</body></html>");
        sorrel::test::WriteFile(nginx.www() / "long.html",
                                "<h2><b>x</b>" + std::string(500, 'y') + "\n<script>z</script></h2>");
        settings.Check.TimeoutMs = 5000;
    }
    // An empty path leaves a setting empty instead of making a URL of it. Each call builds a new
    // window so it reads the updated settings, clicks the check, confirms the waiting title and
    // status, and waits for the end.
    void check(const std::string& first, const std::string& second, const std::string& page) {
        settings.Check.FirstProbe = first.empty() ? "" : nginx.Url(first);
        settings.Check.SecondProbe = second.empty() ? "" : nginx.Url(second);
        settings.Check.OutsideAddressPage = page.empty() ? "" : nginx.Url(page);
        open();
        done = 0;
        click("检查是否已经连入Internet");
        EXPECT_EQ(window->windowTitle(), QString::fromUtf8("Orrin    请稍等..."));
        EXPECT_EQ(find<QLabel>("外网IP")->text(),
                  QString::fromUtf8("    正在检查有没接入Internet网     请稍等..."));
        ASSERT_TRUE(waitDone(1));
        EXPECT_EQ(window->windowTitle(), "Orrin");
    }
    QString status() { return find<QLabel>("外网IP")->text(); }
    const QString connected = QString::fromUtf8(" 您已连接到Internet网，您当前外网的IP地址是：");
    sorrel::test::NginxServer nginx;
};

TEST_F(OrrinCheckTest, FirstOrSecondProbeThenTheOutsideAddressInGreen) {
    // One answering probe is enough: here the first answers, below only the second.
    check("/files/probe.gif", "/files/missing.gif", "/files/ip.html");
    EXPECT_EQ(status(), connected + "203.0.113.9");
    // A reached Internet shows in pure green.
    EXPECT_EQ(statusColour(), QColor(0, 255, 0));
    check("/files/missing.gif", "/files/probe.gif", "/files/ip.html");
    EXPECT_EQ(status(), connected + "203.0.113.9");
}

TEST_F(OrrinCheckTest, NoProbeAnswersInRed) {
    // Both probes get no file, so the status is red even though the address page exists.
    check("/files/missing.gif", "/files/missing2.gif", "/files/ip.html");
    EXPECT_EQ(status(), QString::fromUtf8("您的网络设置不正确或没接入Internet网"));
    EXPECT_EQ(statusColour(), QColor(255, 0, 0));
    // nothing listens on the second address at all
    settings.Check.SecondProbe = "http://127.0.0.1:1/x.gif";
    check("/files/missing.gif", "", "");
    EXPECT_EQ(statusColour(), QColor(255, 0, 0));
}

TEST_F(OrrinCheckTest, PageTextIsPlainAndCut) {
    check("/files/probe.gif", "", "/files/plain.html");
    // A page with no h2 leaves only the connected text, with nothing after it.
    EXPECT_EQ(status(), connected);
    check("/files/probe.gif", "", "/files/long.html");
    EXPECT_EQ(find<QLabel>("外网IP")->textFormat(), Qt::PlainText);
    // The h2 text is cut to 64 characters, the eight of "<b>x</b>" plus 56 y characters, and shown
    // as plain text so the tags appear as written.
    EXPECT_EQ(status(), connected + "<b>x</b>" + QString(64 - 8, 'y'));
}

TEST_F(OrrinWindowTest, AboutLinksOpenTheirAddresses) {
    settings.HomePage = "http://orrin.localhost/";
    settings.Mail = "mailto:a@orrin.localhost";
    open();
    std::vector<std::string> opened;
    // Set after open, so every address a link asks to open is recorded here.
    window->OnOpenAddress = [&](const std::string& a) { opened.push_back(a); };
    click("关  于");
    QDialog* about = window->findChild<QDialog*>("OrrinAbout");
    ASSERT_NE(about, nullptr);
    for (const char* link : {"官方主页", "发送邮件"}) {
        QLabel* label = about->findChild<QLabel*>(link);
        ASSERT_NE(label, nullptr) << link;
        // A left press at (1,1) inside each label is what opens its address.
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(1, 1), QPointF(1, 1), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(label, &press);
    }
    // Addresses arrive in click order, exactly as the settings hold them.
    EXPECT_EQ(opened, (std::vector<std::string>{"http://orrin.localhost/", "mailto:a@orrin.localhost"}));
}

}  // namespace
}  // namespace orrin
