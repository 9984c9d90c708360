// The link helper's window against the web stand-in: the request it sends, what each kind of answer
// puts into the boxes, and what Download hands to a recording download manager.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include "support/StandinProcess.h"
#include "support/TestEnv.h"
#include "support/TestServers.h"
#include "tools/linkhelper/TolletWindow.h"

namespace tollet {
namespace {

// Written into the server's configuration and sent as the checksum; the refusal test shows that
// another token gets the answer checksum error.
const char* kToken = "0A1B2C3D4E5F60718293A4B5C6D7E8F9";

// GBK "嘰文.txt" percent-encoded, as the download hosts carry it.
const std::string kConfig = std::string(R"([tollet]
Token=)") + kToken + R"(

[pick:abc123]
FileName=嘰文.txt
Sha1=0123456789ABCDEF0123456789ABCDEF01234567
Url1=http://dl.unicom.localhost/d?file=%87%5C%CE%C4.txt&key2=k1
Url2=http://dl.telecom.localhost/d?file=%87%5C%CE%C4.txt&key2=k2
Url3=http://dl.backup.localhost/d?file=%87%5C%CE%C4.txt&key2=k3
UrlKey3=key3

[pick:tele333]
FileName=t.bin
Url1=http://a.telecom.localhost/1?file=t.bin&key2=a
Url2=http://b.telecom.localhost/2
Url3=http://c.telecom.localhost/3
UrlKey3=key3

[pick:false01]
FileName=false.txt
Url1=http://unicom.localhost/false.txt
Url2=http://telecom.localhost/false.txt
Url3=http://backup.localhost/false.txt
UrlKey3=key3

[pick:gone001]
State=0
Message=文件已删除
Code=7

[pick:nolist1]
FileName=x.bin

[pick:slow001]
DelayMs=3000
FileName=slow.bin

[pick:late001]
DelayMs=400
FileName=late.bin
Url1=http://unicom.localhost/late
Url2=http://telecom.localhost/late
Url3=http://backup.localhost/late
UrlKey3=k

[pick:huge001]
Padding=300000
FileName=huge.bin
Url1=http://unicom.localhost/huge
Url2=http://telecom.localhost/huge
Url3=http://backup.localhost/huge
UrlKey3=k
)";

// Records every address it is sent and always reports success; setting available to false makes
// the window treat that manager as not installed.
struct TRecordingTarget : IDownloadTarget {
    bool available = true;
    std::vector<std::string> sent;
    bool Available() const override { return available; }
    bool Send(const std::string& address) override {
        sent.push_back(address);
        return true;
    }
};

class TolletWindowTest : public ::testing::Test {
protected:
    // The web server reads web.ini, listens on a port it chooses because 0 is given, and logs each
    // request to web.log. settings point the window at that port.
    void SetUp() override {
        const std::string config = dir.write("web.ini", kConfig);
        web = std::make_unique<sorrel::test::TStandinProcess>(
            SORREL_STANDIN_WEB,
            std::vector<std::string>{"--port", "0", "--config", config, "--log", dir / "web.log"});
        settings.ApiBase = "http://127.0.0.1:" + std::to_string(web->Port);
        settings.Token = kToken;
        settings.TimeoutMs = 5000;
        // The huge001 test expects an answer beyond this limit to leave the boxes empty.
        settings.MaxAnswerBytes = 64 * 1024;
    }

    // One recorder per download manager. The raw pointers in recorders stay usable after the
    // window takes ownership, and calling open again replaces both the window and the recorders.
    void open() {
        TDownloadTargets targets;
        for (size_t i = 0; i < targets.size(); ++i) {
            auto target = std::make_unique<TRecordingTarget>();
            recorders[i] = target.get();
            targets[i] = std::move(target);
        }
        window = std::make_unique<TTolletWindow>(settings, std::move(targets));
        // analysed is never reset, so after a second open the waits keep counting from the earlier
        // total.
        window->OnAnalysed = [this] { ++analysed; };
    }

    template <typename T = QLineEdit>
    T* find(const char* name) {
        T* widget = window->findChild<T*>(name);
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    QString box(const char* name) { return find(name)->text(); }

    // Runs the event loop until the count of shown answers reaches `count` or the deadline passes.
    bool waitAnalysed(int count, int deadlineMs = 10000) {
        QElapsedTimer clock;
        clock.start();
        while (analysed < count && clock.elapsed() < deadlineMs)
            QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        return analysed >= count;
    }

    // Pastes a link the way a user does and waits for its answer.
    void paste(const QString& text) {
        // Setting the first box alone starts the request; the wait is for one answer more than
        // before.
        const int before = analysed;
        find("编辑框1")->setText(text);
        ASSERT_TRUE(waitAnalysed(before + 1)) << text.toStdString();
    }

    // The one message box the window opened since the last call: its title and text; closed after.
    std::pair<QString, QString> takeMessage() {
        // Boxes are found by the object name TolletMessage. Any count other than one yields a
        // marker title such as <0 boxes>, so a test can assert that none opened.
        const QList<QMessageBox*> boxes = window->findChildren<QMessageBox*>("TolletMessage");
        if (boxes.size() != 1) return {"<" + QString::number(boxes.size()) + " boxes>", {}};
        std::pair<QString, QString> result{boxes[0]->windowTitle(), boxes[0]->text()};
        // Deleting the box closes it, so the next call starts from none.
        delete boxes[0];
        return result;
    }

    sorrel::test::TempFolder dir;
    std::unique_ptr<sorrel::test::TStandinProcess> web;
    TTolletSettings settings;
    std::array<TRecordingTarget*, dmCount> recorders{};
    std::unique_ptr<TTolletWindow> window;
    int analysed = 0;
};

TEST_F(TolletWindowTest, PastedAddressShowsThreeLinksWithThePlainName) {
    open();
    // Pasting a link starts the analysis without the button, and the pick code after the last
    // slash selects the answer under pick:abc123.
    paste("http://127.0.0.1/file/abc123");
    const QString name = QString::fromUtf8("嘰文.txt");
    // Boxes 2 to 4 hold the three lines in tag order, box 6 holds the name and box 5 the Sha1. The
    // links show the plain name where the hosts carry it percent-encoded.
    EXPECT_EQ(box("编辑框2"), "http://dl.unicom.localhost/d?file=" + name + "&key2=k1");
    EXPECT_EQ(box("编辑框3"), "http://dl.telecom.localhost/d?file=" + name + "&key2=k2");
    EXPECT_EQ(box("编辑框4"), "http://dl.backup.localhost/d?file=" + name + "&key2=k3");
    EXPECT_EQ(box("编辑框6"), name);
    EXPECT_EQ(box("编辑框5"), "0123456789ABCDEF0123456789ABCDEF01234567");
    web->Stop();
    const std::string log = sorrel::test::ReadFile(dir / "web.log");
    // Log lines are tab-separated, with the method first and the request path second, so the whole
    // request path is matched between tabs.
    EXPECT_NE(log.find(std::string("GET\t/?ct=upload_api&ac=get_pick_code_info&pickcode=abc123&checksum=") +
                       kToken + "&version=1166\t"),
              std::string::npos)
        << log;
}

TEST_F(TolletWindowTest, TypedPickCodeWaitsForAnalyseAndIsSentEncoded) {
    open();
    // Typing a bare pick code starts nothing; only the analyse button 按钮1 sends it.
    find("编辑框1")->setText("abc123");
    QApplication::processEvents();
    EXPECT_EQ(analysed, 0);
    find<QPushButton>("按钮1")->click();
    ASSERT_TRUE(waitAnalysed(1));
    EXPECT_EQ(box("编辑框6"), QString::fromUtf8("嘰文.txt"));

    // In the request & becomes %26, the space %20 and the last character the two bytes %C2%EB.
    find("编辑框1")->setText(QString::fromUtf8("a&b 码"));
    find<QPushButton>("按钮1")->click();
    ASSERT_TRUE(waitAnalysed(2));
    web->Stop();
    EXPECT_NE(sorrel::test::ReadFile(dir / "web.log").find("pickcode=a%26b%20%C2%EB&checksum="),
              std::string::npos);
}

TEST_F(TolletWindowTest, EmptyBoxAsksForAnAddress) {
    open();
    find("编辑框6")->setText("old");
    find<QPushButton>("按钮1")->click();
    // With the first box empty no request is made: all three link boxes get the same prompt and
    // the name box is cleared.
    const QString ask = QString::fromUtf8("请正确输入Varro网盘地址!!!");
    EXPECT_EQ(box("编辑框2"), ask);
    EXPECT_EQ(box("编辑框3"), ask);
    EXPECT_EQ(box("编辑框4"), ask);
    EXPECT_EQ(box("编辑框6"), "");
}

TEST_F(TolletWindowTest, RefusalsShowTheirMessageAndAFileNamedFalseIsNone) {
    open();
    // A refusal fills every link box with the server's message and clears the name box.
    paste("http://127.0.0.1/file/gone001");
    EXPECT_EQ(box("编辑框2"), QString::fromUtf8("文件已删除"));
    EXPECT_EQ(box("编辑框4"), QString::fromUtf8("文件已删除"));
    EXPECT_EQ(box("编辑框6"), "");

    paste("http://127.0.0.1/file/false01");
    EXPECT_EQ(box("编辑框2"), "http://unicom.localhost/false.txt");
    EXPECT_EQ(box("编辑框6"), "false.txt");

    // an answer without an address list is a refusal, even with State true
    paste("http://127.0.0.1/file/nolist1");
    // nolist1 has no Message, so its refusal leaves the link boxes empty.
    EXPECT_EQ(box("编辑框3"), "");
    EXPECT_EQ(box("编辑框6"), "");

    // settings is read when the window is built, so the wrong token takes effect only after open.
    settings.Token = "WRONG";
    open();
    paste("http://127.0.0.1/file/abc123");
    EXPECT_EQ(box("编辑框2"), "checksum error");
}

TEST_F(TolletWindowTest, AllAddressesOnOneLineLeaveTheOtherBoxes) {
    open();
    // Box 4 keeps this text because no address in this answer carries the third tag.
    find("编辑框4")->setText("http://kept/");
    paste("http://127.0.0.1/file/tele333");
    EXPECT_EQ(box("编辑框2"), "");  // never filled
    EXPECT_EQ(box("编辑框3"), "http://c.telecom.localhost/3");
    EXPECT_EQ(box("编辑框4"), "http://kept/");
}

TEST_F(TolletWindowTest, SlowAndHugeAnswersFailQuietlyWithEmptyBoxes) {
    // The 300 ms timeout is well below slow001's DelayMs of 3000, so the request fails. The
    // elapsed check shows the window did not wait for the answer.
    settings.TimeoutMs = 300;
    open();
    find("编辑框6")->setText("old");
    QElapsedTimer clock;
    clock.start();
    paste("http://127.0.0.1/file/slow001");
    EXPECT_LT(clock.elapsed(), 2500);
    // A failed request still counts as analysed, and it clears the name and the links.
    EXPECT_EQ(box("编辑框6"), "");
    EXPECT_EQ(box("编辑框2"), "");

    find("编辑框6")->setText("old");
    paste("http://127.0.0.1/file/huge001");
    EXPECT_EQ(box("编辑框6"), "");
    EXPECT_EQ(box("编辑框2"), "");
}

TEST_F(TolletWindowTest, AnswerForAnOlderLinkIsDropped) {
    open();
    // late001's answer is delayed by its DelayMs of 400. abc123 replaces it at once, is answered
    // first, and is the only answer counted.
    find("编辑框1")->setText("http://127.0.0.1/file/late001");
    paste("http://127.0.0.1/file/abc123");
    EXPECT_EQ(analysed, 1);
    EXPECT_EQ(box("编辑框6"), QString::fromUtf8("嘰文.txt"));
    // the older answer is due 400 ms after its request; nothing may arrive
    EXPECT_FALSE(waitAnalysed(2, 900));
    EXPECT_EQ(box("编辑框6"), QString::fromUtf8("嘰文.txt"));
}

TEST_F(TolletWindowTest, DownloadHandsTheChosenLineToTheChosenManager) {
    open();
    // The line comes from the radio buttons 单选框1 to 3 and the manager from 组合框1's index, which
    // follows TDownloadManager order; the defaults are the first of each.
    paste("http://127.0.0.1/file/false01");
    // right after start: Unicom and the first manager
    find<QPushButton>("按钮6")->click();
    EXPECT_EQ(recorders[dmThunder]->sent, std::vector<std::string>{"http://unicom.localhost/false.txt"});
    find<QRadioButton>("单选框2")->setChecked(true);
    find<QComboBox>("组合框1")->setCurrentIndex(dmQqWhirlwind);
    find<QPushButton>("按钮6")->click();
    EXPECT_EQ(recorders[dmQqWhirlwind]->sent, std::vector<std::string>{"http://telecom.localhost/false.txt"});
    find<QRadioButton>("单选框3")->setChecked(true);
    find<QComboBox>("组合框1")->setCurrentIndex(dmBrowser);
    find<QPushButton>("按钮6")->click();
    EXPECT_EQ(recorders[dmBrowser]->sent, std::vector<std::string>{"http://backup.localhost/false.txt"});
    EXPECT_EQ(window->ChosenLink(), "http://backup.localhost/false.txt");
    // A send that goes through opens no message box.
    EXPECT_EQ(takeMessage().first, "<0 boxes>");

    // the answer's own searches find only http addresses; an ftp address typed into a box goes too
    find("编辑框2")->setText("ftp://unicom.localhost/f.bin");
    find<QRadioButton>("单选框1")->setChecked(true);
    find<QComboBox>("组合框1")->setCurrentIndex(dmMiniThunder);
    // Any address IsWebAddress accepts is sent, including one that the analysis itself would not
    // produce.
    find<QPushButton>("按钮6")->click();
    EXPECT_EQ(recorders[dmMiniThunder]->sent, std::vector<std::string>{"ftp://unicom.localhost/f.bin"});
}

TEST_F(TolletWindowTest, MissingManagersAndUnusableLinksAreSaidNotSent) {
    open();
    // The prompt expected whenever the chosen link is missing or is not a web address.
    const std::pair<QString, QString> analyseFirst{
        QString::fromUtf8("提示"), QString::fromUtf8("请分析Varro网盘正确下载地址后使用下载功能！")};
    // nothing analysed yet
    find<QPushButton>("按钮6")->click();
    EXPECT_EQ(takeMessage(), analyseFirst);

    paste("http://127.0.0.1/file/abc123");
    struct Case {
        TDownloadManager manager;
        QString title, text;
    } missing[] = {
        {dmThunder, "", QString::fromUtf8("没有安装迅雷软件")},
        {dmFlashGet, QString::fromUtf8("提示"), QString::fromUtf8("您还没有安装网际快车")},
        {dmQqWhirlwind, QString::fromUtf8("提示"), QString::fromUtf8("您还没有安装QQ旋风")},
        {dmMiniThunder, QString::fromUtf8("提示"), QString::fromUtf8("您还没有安装迷你迅雷")},
    };
    // Each unavailable manager gives its own text and receives nothing; the title is checked only
    // where the case gives one.
    for (const Case& c : missing) {
        recorders[c.manager]->available = false;
        find<QComboBox>("组合框1")->setCurrentIndex(c.manager);
        find<QPushButton>("按钮6")->click();
        const auto [title, text] = takeMessage();
        EXPECT_EQ(text, c.text);
        if (!c.title.isEmpty()) {
            EXPECT_EQ(title, c.title);
        }
        EXPECT_TRUE(recorders[c.manager]->sent.empty());
    }

    // a message in the chosen box is never handed on, even with a valid backup address
    find("编辑框2")->setText("javascript:alert(1)");
    find<QComboBox>("组合框1")->setCurrentIndex(dmBrowser);
    // Box 2 now holds a script address, which IsWebAddress refuses, so the prompt appears and the
    // browser recorder stays empty.
    find<QPushButton>("按钮6")->click();
    EXPECT_EQ(takeMessage(), analyseFirst);
    EXPECT_TRUE(recorders[dmBrowser]->sent.empty());

    // an empty chosen box: FlashGet stays silent
    find("编辑框2")->clear();
    recorders[dmFlashGet]->available = true;
    find<QComboBox>("组合框1")->setCurrentIndex(dmFlashGet);
    find<QPushButton>("按钮6")->click();
    EXPECT_EQ(takeMessage().first, "<0 boxes>");
    EXPECT_TRUE(recorders[dmFlashGet]->sent.empty());

    // a message in the backup box stops Download even with a valid Unicom address
    paste("http://127.0.0.1/file/gone001");
    // Only box 2 is replaced; boxes 3 and 4 still hold gone001's refusal message.
    find("编辑框2")->setText("http://unicom.localhost/ok");
    find<QPushButton>("按钮6")->click();
    EXPECT_EQ(takeMessage(), analyseFirst);
}

TEST_F(TolletWindowTest, CopyAboutAndHomepage) {
    settings.HomePage = "http://tollet.localhost/home";
    open();
    paste("http://127.0.0.1/file/gone001");
    // All link boxes hold the message here, so this check shows only that a link box's text
    // reaches the clipboard; the next check ties 按钮4 to box 4.
    find<QPushButton>("按钮3")->click();
    EXPECT_EQ(QApplication::clipboard()->text(), QString::fromUtf8("文件已删除"));
    find("编辑框4")->setText("http://backup.localhost/x");
    find<QPushButton>("按钮4")->click();
    EXPECT_EQ(QApplication::clipboard()->text(), "http://backup.localhost/x");

    find<QPushButton>("按钮5")->click();
    // The about dialog is found by its object name TolletAbout and must contain the widget 图片框1;
    // deleting it closes it.
    QDialog* about = window->findChild<QDialog*>("TolletAbout");
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->windowTitle(), QString::fromUtf8("关于"));
    EXPECT_NE(about->findChild<QWidget*>("图片框1"), nullptr);
    delete about;

    std::vector<std::string> opened;
    // A left press on the homepage label passes the configured HomePage to OnOpenAddress, which
    // here only records it.
    window->OnOpenAddress = [&](const std::string& address) { opened.push_back(address); };
    QLabel* homepage = find<QLabel>("标签7");
    EXPECT_TRUE(homepage->text().endsWith("http://tollet.localhost/home"));
    // A press at (2, 2) inside the label is sent on its own, without a release, and is enough to
    // open the address.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(2, 2), QPointF(2, 2), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(homepage, &press);
    EXPECT_EQ(opened, std::vector<std::string>{"http://tollet.localhost/home"});
}

}  // namespace
}  // namespace tollet
