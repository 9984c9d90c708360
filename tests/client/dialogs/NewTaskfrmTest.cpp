// The new-task dialog on its own: name cleaning, the save-folder history file, the space line, file
// links and the OK checks. Offscreen Qt; controls found by their names.
#include "client/dialogs/NewTaskfrm.h"

#include <sys/socket.h>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>

#include <mutex>

#include <gtest/gtest.h>

#include "client/channel/DataModulefrm.h"
#include "client/ui/widgets/SkinPanel.h"
#include "common/Common.h"
#include "common/FileUnit.h"
#include "common/NameLookup.h"
#include "common/SHA1.h"
#include "common/UrlLinkClass.h"
#include "support/Deadline.h"
#include "support/StandinProcess.h"
#include "support/TestEnv.h"
#include "support/TestServers.h"

namespace sorrel {
namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

template <class T>
T* child(QWidget& form, const char* name) {
    T* found = form.findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
}

class NewTaskFormTest : public ::testing::Test {
protected:
    void SetUp() override {
        QApplication::clipboard()->clear();
        env_.DataDir = dir_.path().string();
        env_.DownDir = dir_ / "down/";
        env_.SpaceQuery = [this](const std::string& folder, uint64_t& freeBytes, uint64_t& totalBytes) {
            queried_ = folder;
            freeBytes = free_;
            totalBytes = total_;
            return total_ > 0;
        };
    }

    std::string historyFile() const { return dir_ / "SaveDir.his"; }

    test::TempFolder dir_;
    TNewTaskEnv env_;
    std::string queried_;
    uint64_t free_ = 1000;
    uint64_t total_ = 4000;
};

TEST(NewTaskNames, OutsideNamesAreCleaned) {
    const std::pair<std::string, std::string> cases[] = {
        {"report.pdf", "report.pdf"},
        {"a\x01"
         "b\x1f"
         "c\x7f.txt",
         "abc.txt"},
        {"a:b*c?d\"e<f>g|h.bin", "a_b_c_d_e_f_g_h.bin"},
        {"name.txt.  ..", "name.txt"},
        {"  spaced name .iso . ", "spaced name .iso"},
        {"../../etc/passwd", "passwd"},
        {"dir\\evil.exe", "evil.exe"},
        {".", ""},
        {"..", ""},
        {"...", ""},
        {" . ", ""},
        {"", ""},
        {"\x01\x02", ""},
        {"中文名.mp4", "中文名.mp4"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(CleanNewTaskFileName(input), expected) << input;
}

TEST_F(NewTaskFormTest, HistoryLoadsOnceEachSelectsAndSavesMostRecentFirst) {
    // An empty line and a repeated folder go; folders differing in case are different folders here.
    std::ofstream(historyFile(), std::ios::binary)
        << "\xEF\xBB\xBF/data/a/\r\n\r\n/data/b/\r\n/data/a/\r\n/data/A/\r\n";
    TDownTaskParam param;
    {
        TNewTaskForm form(param, env_);
        form.show();
        const std::vector<std::string> loaded{"/data/a/", "/data/b/", "/data/A/", env_.DownDir};
        EXPECT_EQ(form.SaveDirHistory(), loaded);
        EXPECT_EQ(child<QComboBox>(form, "edtSavePath")->currentText().toStdString(), "/data/a/");

        // Choosing a folder already listed moves it to the top, listed once.
        child<QLineEdit>(form, "edtSourceURL")->setText("ftp://127.0.0.1:9/pub/file.iso");
        child<QComboBox>(form, "edtSavePath")->setEditText("/data/b");
        child<QPushButton>(form, "btnOk")->click();
        EXPECT_EQ(form.result(), QDialog::Accepted);
    }
    EXPECT_EQ(readFile(historyFile()),
              "\xEF\xBB\xBF/data/b/\r\n/data/a/\r\n/data/A/\r\n" + env_.DownDir + "\r\n");
    EXPECT_EQ(param.DestFileName, "/data/b/file.iso");
    EXPECT_EQ(param.FileName, "file.iso");
    EXPECT_EQ(param.MainUrl, "ftp://127.0.0.1:9/pub/file.iso");

    // Without a file the download folder is the only item; with the fixed-folder option it is chosen.
    std::remove(historyFile().c_str());
    env_.DownDirOption = 1;
    TDownTaskParam again;
    TNewTaskForm form(again, env_);
    form.show();
    EXPECT_EQ(form.SaveDirHistory(), std::vector<std::string>{env_.DownDir});
    EXPECT_EQ(child<QComboBox>(form, "edtSavePath")->currentText().toStdString(), env_.DownDir);
}

// A history that cannot be written costs the history, never the task.
TEST_F(NewTaskFormTest, UnwritableHistoryStillAccepts) {
    env_.DataDir = dir_ / "no/such/folder";
    TDownTaskParam param;
    param.MainUrl = "ftp://127.0.0.1:9/pub/file.iso";
    TNewTaskForm form(param, env_);
    form.show();
    child<QPushButton>(form, "btnOk")->click();
    EXPECT_EQ(form.result(), QDialog::Accepted);
    EXPECT_EQ(param.DestFileName, env_.DownDir + "file.iso");
    EXPECT_FALSE(std::filesystem::exists(env_.DataDir));
}

TEST_F(NewTaskFormTest, EmptyFolderLeavesHistoryAndUsesDownDir) {
    std::ofstream(historyFile(), std::ios::binary) << "\xEF\xBB\xBF/x/\r\n";
    const std::string before = readFile(historyFile());
    TDownTaskParam param;
    param.MainUrl = "http://127.0.0.1:9/dir/some%20file.zip";
    TNewTaskForm form(param, env_);
    form.show();
    EXPECT_EQ(child<QLineEdit>(form, "edtReName")->text().toStdString(), "some file.zip");
    child<QComboBox>(form, "edtSavePath")->setEditText("");
    child<QPushButton>(form, "btnOk")->click();
    EXPECT_EQ(form.result(), QDialog::Accepted);
    EXPECT_EQ(readFile(historyFile()), before);
    EXPECT_EQ(param.DestFileName, env_.DownDir + "some file.zip");
}

// The link's own name field gives the name, plain or in Base64, cleaned like any outside name.
TEST_F(NewTaskFormTest, FileLinkFillsNameAndSizeWithoutPreview) {
    const std::string hash(40, 'a');
    const std::pair<std::string, std::string> cases[] = {
        {"sorrel://|file|badname.bin..|1234567890|" + hash + "|/", "badname.bin"},
        {"sorrel://|file|电影 2026.mkv|1234567890|" + hash + "|/", "电影 2026.mkv"},
        {MakeFileLink(hash, "x|y\x01.txt. ", 0, 1234567890), "x_y.txt"},
        {MakeFileLink(hash, "../..", 0, 1234567890), ""},
    };
    for (const auto& [link, name] : cases) {
        SCOPED_TRACE(link);
        TDownTaskParam param;
        param.MainUrl = link;
        TNewTaskForm form(param, env_);
        form.show();
        EXPECT_FALSE(form.Resolving());
        EXPECT_EQ(child<QLineEdit>(form, "edtReName")->text().toStdString(), name);
        EXPECT_EQ(param.FileSize, 1234567890);
        child<QPushButton>(form, "btnOk")->click();
        if (name.empty()) {
            // No usable name: nothing is accepted.
            EXPECT_FALSE(child<QPushButton>(form, "btnOk")->isEnabled());
            EXPECT_TRUE(form.isVisible());
            continue;
        }
        ASSERT_EQ(form.result(), QDialog::Accepted);
        EXPECT_EQ(param.MainUrl, link);
        EXPECT_EQ(param.TaskType, 0);
        TSHA1Digest expected;
        HexToSHA1Digest(hash, expected);
        EXPECT_EQ(param.BrenmoorHash, expected);
        EXPECT_EQ(param.FileName, name);
        EXPECT_EQ(param.DestFileName, env_.DownDir + name);
    }
}

TEST_F(NewTaskFormTest, InvalidSourceKeepsDialogOpenInRed) {
    TDownTaskParam param;
    TNewTaskForm form(param, env_);
    form.show();
    auto* source = child<QLineEdit>(form, "edtSourceURL");
    auto* name = child<QLineEdit>(form, "edtReName");
    source->setText("not an address");
    name->setText("x.bin");
    EXPECT_EQ(child<QLabel>(form, "lblState")->text(), QStringLiteral("您输入的URL不合法，请重新输入！"));
    child<QPushButton>(form, "btnOk")->click();
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(form.result(), 0);
    EXPECT_TRUE(child<QLabel>(form, "lblState")->font().bold());

    // A control character is no part of an address, a file link's name included.
    source->setText(
        QString::fromStdString("sorrel://|file|bad\x01name.bin|1|" + std::string(40, 'a') + "|/"));
    EXPECT_EQ(child<QLabel>(form, "lblState")->text(), QStringLiteral("您输入的URL不合法，请重新输入！"));

    // A blank in the path is checked as "%20"; the box keeps the blank.
    source->setText("ftp://127.0.0.1:9/my dir/a b.txt");
    EXPECT_EQ(child<QLabel>(form, "lblState")->text(), QString());
    EXPECT_EQ(source->text().toStdString(), "ftp://127.0.0.1:9/my dir/a b.txt");
    EXPECT_EQ(name->text().toStdString(), "a b.txt");

    // "." is no file name: OK stays disabled.
    name->setText("..");
    EXPECT_FALSE(child<QPushButton>(form, "btnOk")->isEnabled());
}

// On entering the name box the forbidden characters go and the part before the extension is selected.
TEST_F(NewTaskFormTest, NameEntryCleansAndSelectsTheStem) {
    TDownTaskParam param;
    TNewTaskForm form(param, env_);
    form.show();
    auto* name = child<QLineEdit>(form, "edtReName");
    const std::tuple<QString, QString, QString> cases[] = {
        {"  a:b  .tar.gz ", "a_b  .tar.gz", "a_b  .tar"},
        {"x/y?z", "x_y_z", "x_y_z"},
        {"movie .mkv", "movie.mkv", "movie"},
    };
    for (const auto& [typed, cleaned, selected] : cases) {
        name->setText(typed);
        QFocusEvent focus(QEvent::FocusIn, Qt::TabFocusReason);
        QApplication::sendEvent(name, &focus);
        QApplication::processEvents();
        EXPECT_EQ(name->text(), cleaned);
        EXPECT_EQ(name->selectedText(), selected);
    }
}

// Without a query of its own the dialog asks the file system of the nearest folder that exists.
TEST_F(NewTaskFormTest, SpaceOfAFolderNotYetMadeIsItsParents) {
    env_.SpaceQuery = nullptr;
    TDownTaskParam param;
    param.MainUrl = "sorrel://|file|f.bin|1|" + std::string(40, 'b') + "|/";
    TNewTaskForm form(param, env_);
    form.show();
    child<QComboBox>(form, "edtSavePath")->setEditText(QString::fromStdString(dir_ / "not/made/yet/"));
    auto* space = child<TSkinPanel>(form, "pnlSpace");
    EXPECT_LT(space->Position(), 100);
    EXPECT_TRUE(space->Caption().startsWith(QStringLiteral("所需空间：1 Byte")))
        << space->Caption().toStdString();
    child<QComboBox>(form, "edtSavePath")->setEditText("relative/folder/");
    EXPECT_EQ(space->Position(), 100);
}

TEST_F(NewTaskFormTest, SpaceLine) {
    TDownTaskParam param;
    param.MainUrl = "sorrel://|file|f.bin|1000|" + std::string(40, 'b') + "|/";
    TNewTaskForm form(param, env_);
    form.show();
    auto* space = child<TSkinPanel>(form, "pnlSpace");
    // A size equal to the free space does not fit.
    EXPECT_EQ(space->Caption(), QStringLiteral("所需空间：空间不足            可用空间：1,000 Byte"));
    EXPECT_EQ(space->Position(), 75);
    // Total unknown: 100 percent, nothing free.
    total_ = 0;
    child<QComboBox>(form, "edtSavePath")->setEditText("/nowhere/");
    EXPECT_EQ(queried_, "/nowhere/");
    EXPECT_EQ(space->Position(), 100);
    EXPECT_EQ(space->Caption(), QStringLiteral("所需空间：空间不足            可用空间：0 Byte"));
}

// A preview's end reaches the window thread; false when it did not come in time.
bool waitResolved(TNewTaskForm& form) {
    QSignalSpy done(&form, &TNewTaskForm::ResolveFinished);
    return done.wait(20000);
}

QString spaceText(const std::string& need, uint64_t freeBytes) {
    return QStringLiteral("所需空间：%1            可用空间：%2")
        .arg(QString::fromStdString(need),
             QString::fromStdString(FormatSizeText(static_cast<double>(freeBytes), stGB, 1)));
}

// Name and size come from a real server's answer; the server's name is cleaned like any outside name.
TEST_F(NewTaskFormTest, PreviewTakesNameAndSizeFromRealServers) {
    const std::map<std::string, std::string> dispositions{
        {"plain.bin", "attachment; filename=\"../report final.pdf. . \""}};
    test::NginxServer nginx(nullptr, dispositions);
    test::LighttpdServer lighttpd(dispositions);
    for (const std::filesystem::path& www : {nginx.www(), lighttpd.www()})
        test::WritePatternFile(www / "plain.bin", 300000);
    free_ = 1 << 30;
    for (const std::string& url : {nginx.Url("/attach/plain.bin"), lighttpd.Url("/attach/plain.bin"),
                                   nginx.Url("/noranges/plain.bin")}) {
        SCOPED_TRACE(url);
        TDownTaskParam param;
        TNewTaskForm form(param, env_);
        form.show();
        child<QLineEdit>(form, "edtSourceURL")->setText(QString::fromStdString(url));
        // Not asked whether it is resolving yet: on a busy machine the probe's thread may already have
        // ended before this line runs, with its answer still queued for the window.
        ASSERT_TRUE(waitResolved(form));
        EXPECT_TRUE(form.Resolved());
        EXPECT_EQ(param.FileSize, 300000);
        const bool ranges = url.find("/noranges/") == std::string::npos;
        EXPECT_EQ(param.RangeSupported, ranges ? 1 : 0);
        EXPECT_EQ(child<QLineEdit>(form, "edtReName")->text().toStdString(),
                  ranges ? "report final.pdf" : "plain.bin");
        EXPECT_EQ(child<TSkinPanel>(form, "pnlSpace")->Caption(),
                  spaceText(FormatSizeText(300000, stGB, 1), free_));
        EXPECT_EQ(child<QComboBox>(form, "cbbResType")->currentIndex(),
                  GetResTypeByFileName(ranges ? "report final.pdf" : "plain.bin"));
    }
}

// Names a real server would not send: control characters and a bare "..".
TEST_F(NewTaskFormTest, PreviewDropsControlCharactersAndRefusesDotNames) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\x01"
         "b\x7f"
         "c.bin. ",
         "abc.bin"},
        {"..", "fallback.bin"},
    };
    for (const auto& [sent, shown] : cases) {
        const std::string header = "attachment; filename=\"" + sent + "\"";
        test::ScriptedServer server([header](int fd) {
            test::ScriptedServer::ReadHead(fd);
            test::ScriptedServer::SendAll(fd,
                                          "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1-2/77\r\n"
                                          "Content-Length: 2\r\nContent-Disposition: " +
                                              header + "\r\nConnection: close\r\n\r\nxx");
        });
        TDownTaskParam param;
        TNewTaskForm form(param, env_);
        form.show();
        child<QLineEdit>(form, "edtSourceURL")
            ->setText(QString::fromStdString(server.Url("/dir/fallback.bin")));
        ASSERT_TRUE(waitResolved(form));
        EXPECT_EQ(child<QLineEdit>(form, "edtReName")->text().toStdString(), shown);
        EXPECT_EQ(param.FileSize, 77);
    }
}

// Closing or destroying the dialog while a probe hangs on a silent server stops the probe; its end
// never reaches a dialog that is gone (the sanitizer build would see it).
TEST_F(NewTaskFormTest, ClosingWhilePreviewRunsStopsIt) {
    signal(SIGPIPE, SIG_IGN);
    test::ScriptedServer silent([](int fd) {
        char c;
        while (recv(fd, &c, 1, 0) > 0) {
        }
    });
    for (bool destroyOnly : {false, true}) {
        SCOPED_TRACE(destroyOnly);
        const int before = silent.connections();
        TDownTaskParam param;
        auto form = std::make_unique<TNewTaskForm>(param, env_);
        form->show();
        child<QLineEdit>(*form, "edtSourceURL")->setText(QString::fromStdString(silent.Url("/stuck.bin")));
        ASSERT_TRUE(test::PollUntil([&] { return silent.connections() > before; }));
        ASSERT_TRUE(form->Resolving());
        if (!destroyOnly) {
            child<QPushButton>(*form, "btnClose")->click();
            EXPECT_FALSE(form->isVisible());
            EXPECT_FALSE(form->Resolving());
            EXPECT_TRUE(BatchCancel.exchange(false));
        }
        form.reset();
        // Whatever the stopped probe queued is dropped with the dialog.
        QApplication::processEvents();
    }
}

// With a name server that never answers, each key typed into the address box starts a probe whose name
// lookup hangs: the next key and the close never wait for it.
TEST_F(NewTaskFormTest, TypingAndClosingNeverWaitForAHangingLookup) {
    test::SilentDnsServer dns;
    const std::string servers = NameServers();
    ASSERT_TRUE(SetNameServers(dns.Servers()));
    using Clock = std::chrono::steady_clock;
    // Far above a key's own work, far below the lookup's time-out.
    constexpr auto kPrompt = std::chrono::milliseconds(200);
    // Where the program frees the probes that are no longer wanted: off the window thread.
    TRequestThread aside;
    env_.RunAside = [&aside](std::function<void()> work) { aside.Post(std::move(work)); };
    TDownTaskParam param;
    auto form = std::make_unique<TNewTaskForm>(param, env_);
    form->show();
    QLineEdit* source = child<QLineEdit>(*form, "edtSourceURL");
    source->setFocus();
    const QString address = QStringLiteral("http://stuck.test/a.bin");
    Clock::duration slowest{};
    int probes = 0;
    for (const QChar c : address) {
        const auto start = Clock::now();
        QTest::keyClicks(source, QString(c));
        slowest = std::max(slowest, Clock::now() - start);
        probes += form->Resolving() ? 1 : 0;
    }
    EXPECT_EQ(source->text(), address);
    // Every key from "http://stuck.test/" on wants a probe; the one that starts after the pause hangs in
    // its lookup.
    EXPECT_EQ(probes, 6);
    EXPECT_TRUE(form->Resolving());
    EXPECT_LT(slowest, kPrompt);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->ProbeStarted(); }, 10000));
    const auto start = Clock::now();
    child<QPushButton>(*form, "btnClose")->click();
    form.reset();
    const auto closing = Clock::now() - start;
    EXPECT_LT(closing, kPrompt);
    RecordProperty("slowest_key_us", std::to_string(slowest / std::chrono::microseconds(1)));
    RecordProperty("closing_us", std::to_string(closing / std::chrono::microseconds(1)));
    BatchCancel = false;
    SetNameServers(servers);
}

// An address typed key by key at a person's pace reaches the server once, whole, after typing pauses;
// a probe of a text that changed is cancelled.
TEST_F(NewTaskFormTest, TypedAddressIsProbedOnceTypingPauses) {
    std::mutex lock;
    std::vector<std::string> asked;
    test::ScriptedServer server([&](int fd) {
        const std::string head = test::ScriptedServer::ReadHead(fd);
        const size_t from = head.find(' ') + 1;
        {
            std::lock_guard guard(lock);
            asked.push_back(head.substr(from, head.find(' ', from) - from));
        }
        test::ScriptedServer::SendAll(fd,
                                      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
    });
    TDownTaskParam param;
    TNewTaskForm form(param, env_);
    form.show();
    auto* source = child<QLineEdit>(form, "edtSourceURL");
    source->setFocus();
    const std::string address = server.Url("/fast/file3m.bin");
    const size_t host = address.find("/fast");
    QTest::keyClicks(source, QString::fromStdString(address.substr(0, host)));
    // The path at a brisk typist's pace: well inside the pause, long enough for a probe to connect.
    for (const char c : address.substr(host)) {
        QTest::keyClicks(source, QString(QChar(c)));
        QTest::qWait(80);
    }
    EXPECT_TRUE(form.Resolving());
    ASSERT_TRUE(waitResolved(form));
    EXPECT_TRUE(form.Resolved());
    EXPECT_EQ(param.FileSize, 3);
    std::lock_guard guard(lock);
    ASSERT_FALSE(asked.empty());
    for (const std::string& path : asked)
        EXPECT_EQ(path, "/fast/file3m.bin");
}

TEST_F(NewTaskFormTest, EscClosesWithoutTheBatchCancelFlag) {
    BatchCancel = false;
    TDownTaskParam param;
    TNewTaskForm form(param, env_);
    form.show();
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&form, &esc);
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(form.result(), QDialog::Rejected);
    EXPECT_FALSE(BatchCancel.load());
    TNewTaskForm second(param, env_);
    second.show();
    child<QPushButton>(second, "btnCancel")->click();
    EXPECT_TRUE(BatchCancel.exchange(false));
}

// A new referrer restarts a preview that did not succeed, and only then.
TEST_F(NewTaskFormTest, ReferrerRestartsAnUnsuccessfulPreview) {
    test::NginxServer nginx;
    test::WritePatternFile(nginx.www() / "r.bin", 10);
    TDownTaskParam param;
    TNewTaskForm form(param, env_);
    form.show();
    auto* source = child<QLineEdit>(form, "edtSourceURL");
    auto* referrer = child<QLineEdit>(form, "edtReferUrl");
    source->setText(QString::fromStdString(nginx.Url("/files/missing.bin")));
    ASSERT_TRUE(waitResolved(form));
    EXPECT_FALSE(form.Resolved());
    test::WritePatternFile(nginx.www() / "missing.bin", 5);
    // The new probe may end before the form is looked at again: its end is what shows the restart.
    QSignalSpy restarted(&form, &TNewTaskForm::ResolveFinished);
    referrer->setText(QString::fromStdString(nginx.Url("/page.html")));
    ASSERT_TRUE(restarted.count() > 0 || restarted.wait(20000));
    EXPECT_TRUE(form.Resolved());
    EXPECT_EQ(param.FileSize, 5);
    referrer->setText("http://127.0.0.1/other.html");
    EXPECT_FALSE(form.Resolving());
}

class NewTaskNetDiskTest : public NewTaskFormTest {
protected:
    void SetUp() override {
        NewTaskFormTest::SetUp();
        signal(SIGPIPE, SIG_IGN);
        test::WritePatternFile(nginx_.www() / "m.bin", 4321);
        test::WriteFile(webDir_ / "web.ini",
                        "[pick:abcd1234]\nFileName=m.bin\nSha1=" + kSha1 +
                            "\nUrl1=" + nginx_.Url("/files/m.bin") +
                            "\n[pick:keep5678]\nState=0\nMessage=请先登录 <b>x</b>\nCode=103\n"
                            "[pick:gone5678]\nState=0\nMessage=文件已删除\nCode=7\n"
                            "[pick:mute5678]\nState=0\nMessage=\nCode=8\n");
        web_ = std::make_unique<test::TStandinProcess>(
            SORREL_STANDIN_WEB,
            std::vector<std::string>{"--port", "0", "--config", (webDir_ / "web.ini").string()});
        saved_ = NetDiskHosts();
        host_ = "127.0.0.1:" + std::to_string(web_->Port);
        SetNetDiskHosts({host_, host_, "", ""});
    }
    void TearDown() override { SetNetDiskHosts(saved_); }

    const std::string kSha1 = "00112233445566778899aabbccddeeff00112233";
    test::NginxServer nginx_;
    test::TempFolder webDir_;
    std::unique_ptr<test::TStandinProcess> web_;
    TNetDiskHosts saved_;
    std::string host_;
};

TEST_F(NewTaskNetDiskTest, BareCodeBecomesThePageAndThePreviewFillsTheRecord) {
    TDownTaskParam param;
    TNewTaskForm form(param, env_);
    form.show();
    auto* source = child<QLineEdit>(form, "edtSourceURL");
    source->setText("abcd1234");
    const std::string page = "http://" + host_ + "/file/abcd1234";
    EXPECT_EQ(source->text().toStdString(), page);
    EXPECT_EQ(source->cursorPosition(), source->text().size());
    EXPECT_EQ(child<QLabel>(form, "lblState")->text(), QStringLiteral("状态：正在获取提取码信息"));
    ASSERT_TRUE(waitResolved(form));
    EXPECT_EQ(child<QLineEdit>(form, "edtReName")->text(), QStringLiteral("m.bin"));
    EXPECT_EQ(child<QLabel>(form, "lblState")->text(), QStringLiteral("文件信息读取完成。"));
    EXPECT_EQ(param.FileSize, 4321);
    TSHA1Digest expected;
    HexToSHA1Digest(kSha1, expected);
    EXPECT_EQ(param.SHA1Hash, expected);
    child<QPushButton>(form, "btnOk")->click();
    ASSERT_EQ(form.result(), QDialog::Accepted);
    EXPECT_EQ(param.MainUrl, page);
    EXPECT_EQ(param.FileName, "m.bin");
}

// Typed one key at a time, an address passes through texts a bare code could be ("http", "https"):
// the box keeps every key, and a code typed whole is still previewed and handed on as its page.
TEST_F(NewTaskNetDiskTest, TypedSourceStaysAsTypedAndATypedCodeStillResolves) {
    const std::string address = nginx_.Url("/files/m.bin");
    const std::string page = "http://" + host_ + "/file/abcd1234";
    const std::pair<std::string, std::string> cases[] = {{address, address}, {"abcd1234", page}};
    for (const auto& [typed, handedOn] : cases) {
        SCOPED_TRACE(typed);
        TDownTaskParam param;
        TNewTaskForm form(param, env_);
        form.show();
        auto* source = child<QLineEdit>(form, "edtSourceURL");
        QTest::keyClicks(source, QString::fromStdString(typed));
        EXPECT_EQ(source->text().toStdString(), typed);
        ASSERT_TRUE(waitResolved(form));
        EXPECT_TRUE(form.Resolved());
        EXPECT_EQ(source->text().toStdString(), typed);
        EXPECT_EQ(child<QLineEdit>(form, "edtReName")->text(), QStringLiteral("m.bin"));
        EXPECT_EQ(param.FileSize, 4321);
        child<QPushButton>(form, "btnOk")->click();
        ASSERT_EQ(form.result(), QDialog::Accepted);
        EXPECT_EQ(param.MainUrl, handedOn);
    }
}

TEST_F(NewTaskNetDiskTest, RefusedCodeShowsTheMessageAndOkOnlyForCode103) {
    const std::pair<std::string, bool> cases[] = {{"keep5678", true}, {"gone5678", false}};
    for (const auto& [code, okEnabled] : cases) {
        SCOPED_TRACE(code);
        TDownTaskParam param;
        TNewTaskForm form(param, env_);
        form.show();
        child<QLineEdit>(form, "edtSourceURL")
            ->setText(QString::fromStdString("http://" + host_ + "/file/" + code));
        ASSERT_TRUE(waitResolved(form));
        EXPECT_FALSE(form.Resolved());
        EXPECT_EQ(child<QPushButton>(form, "btnOk")->isEnabled(), okEnabled);
        EXPECT_EQ(child<QLabel>(form, "lblState")->text(),
                  okEnabled ? QStringLiteral("请先登录 <b>x</b>") : QStringLiteral("文件已删除"));
    }
}

// The server's answer for a code it does not know, and a refusal without a reason, typed as a person
// does: each shown in Chinese.
TEST_F(NewTaskNetDiskTest, AnUnknownCodeAndAReasonlessRefusalAreToldInChinese) {
    const std::pair<std::string, QString> cases[] = {{"nope5678", QStringLiteral("提取码不存在。")},
                                                     {"mute5678", QStringLiteral("没有取得提取码信息。")}};
    for (const auto& [code, told] : cases) {
        SCOPED_TRACE(code);
        TDownTaskParam param;
        TNewTaskForm form(param, env_);
        form.show();
        QTest::keyClicks(child<QLineEdit>(form, "edtSourceURL"), QString::fromStdString(code));
        ASSERT_TRUE(waitResolved(form));
        EXPECT_FALSE(form.Resolved());
        EXPECT_EQ(child<QLabel>(form, "lblState")->text(), told);
    }
}

TEST_F(NewTaskNetDiskTest, ClipboardGivesTheSourceWhenTheRecordHasNone) {
    const std::pair<std::string, std::string> cases[] = {
        {"  http://HOST/file/abcd1234 \n", "http://HOST/file/abcd1234"},
        {"see http://HOST/file/abcd1234 here", ""},
        {"ftp://127.0.0.1:9/x.bin", "ftp://127.0.0.1:9/x.bin"},
        {"just words", ""},
    };
    for (auto [clip, expected] : cases) {
        for (std::string* text : {&clip, &expected})
            if (const size_t at = text->find("HOST"); at != std::string::npos) text->replace(at, 4, host_);
        SCOPED_TRACE(clip);
        QApplication::clipboard()->setText(QString::fromStdString(clip));
        TDownTaskParam param;
        TNewTaskForm form(param, env_);
        form.show();
        EXPECT_EQ(child<QLineEdit>(form, "edtSourceURL")->text().toStdString(), expected);
    }
    QApplication::clipboard()->clear();
}

// With a link on the clipboard the dialog opens with the focus on the address it took from there,
// selected: an address the person types replaces it and never lands in the file name. An address the
// caller gave leaves the focus on the name.
TEST_F(NewTaskFormTest, AnAddressTypedOverTheClipboardsLinkGoesToTheAddressField) {
    QApplication::clipboard()->setText("http://127.0.0.1:9/from/clip.bin");
    {
        TDownTaskParam param;
        TNewTaskForm form(param, env_);
        form.show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
        auto* source = child<QLineEdit>(form, "edtSourceURL");
        EXPECT_EQ(source->text(), "http://127.0.0.1:9/from/clip.bin");
        EXPECT_EQ(QApplication::focusWidget(), source);
        QTest::keyClicks(QApplication::focusWidget(), "http://127.0.0.1:9/typed/mine.iso");
        EXPECT_EQ(source->text(), "http://127.0.0.1:9/typed/mine.iso");
        EXPECT_FALSE(child<QLineEdit>(form, "edtReName")->text().contains("typed"));
    }
    {
        TDownTaskParam param;
        param.MainUrl = "http://127.0.0.1:9/given.bin";
        TNewTaskForm form(param, env_);
        form.show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
        EXPECT_EQ(QApplication::focusWidget(), child<QLineEdit>(form, "edtReName"));
    }
    QApplication::clipboard()->clear();
}

}  // namespace
}  // namespace sorrel
