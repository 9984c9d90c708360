// A person's road through the new-task dialog: the dialog driven by its controls (offscreen Qt), the
// record handed to the real SorrelSrv through the command module, the file fetched from a real nginx
// (directly, or by a pick code that the web stand-in answers), and an add made while the service is stopped.
#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <signal.h>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "client/app/DMClientCommands.h"
#include "client/channel/DataModulefrm.h"
#include "client/dialogs/NewTaskfrm.h"
#include "client/ui/ServiceAsk.h"
#include "client/ui/widgets/SkinPanel.h"
#include "common/FileUnit.h"
#include "common/SHA1.h"
#include "platform/IniFile.h"
#include "platform/UniqueFd.h"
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

// An add through the dialog, and its result once the service answered (the window never waits for it).
TNewTaskResult addThroughDialog(TDM& dm) {
    auto result = std::make_shared<std::optional<TNewTaskResult>>();
    AddTaskWithDialog(dm, {}, nullptr, [result](const TNewTaskResult& r) { *result = r; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return result->has_value(); }, 60000));
    return result->value_or(TNewTaskResult{});
}

bool addThroughCommands(TDMClientCommands& commands) {
    auto added = std::make_shared<std::optional<bool>>();
    commands.AddDownTask({}, [added](bool a) { *added = a; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return added->has_value(); }, 60000));
    return added->value_or(false);
}

template <class T>
T* child(QWidget* form, const char* name) {
    return form->findChild<T*>(name);
}

class NewTaskServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        servicePort_ = test::WriteServiceSettings(root_.path());
    }

    std::string downDir() const { return (root_.path() / "down").string() + "/"; }

    void startService() {
        service_ = std::make_unique<test::ServiceProcess>(root_.path());
        ASSERT_TRUE(service_->WaitRunning()) << service_->LogText();
        connectClient();
        ASSERT_TRUE(test::PollUntil([&] { return dm_->GetTaskCount() >= 0; }, 10s));
    }

    void connectClient() {
        dm_ = std::make_unique<TDM>(test::ClientConfigFor((root_.path() / "data").string()));
        ASSERT_TRUE(dm_->BindError().empty()) << dm_->BindError();
        dm_->RegisterClient(1);
    }

    // The finish notice of the task, with its destination.
    std::string waitFinished(int32_t handle) {
        std::string destination;
        const bool done = test::PollUntil(
            [&] {
                for (TDMEvent& e : dm_->TakeEvents())
                    if (e.Kind == TDMEvent::TKind::TaskFinished) destination = e.Text;
                return !destination.empty();
            },
            60s);
        EXPECT_TRUE(done) << dm_->GetTaskInfo(static_cast<uint32_t>(handle)) << "\n" << service_->LogText();
        return destination;
    }

    // The first dialog: types the source, waits for the preview, records what it showed, presses OK.
    static TModalScript::Step typeAndAccept(const std::string& source, std::string& shownName,
                                            QString& shownSpace) {
        return [source, &shownName, &shownSpace, typed = false](QWidget* modal) mutable {
            auto* form = qobject_cast<TNewTaskForm*>(modal);
            if (form == nullptr) return false;
            if (!typed) {
                child<QLineEdit>(form, "edtSourceURL")->setText(QString::fromStdString(source));
                typed = true;
                return false;
            }
            if (form->Resolving()) return false;
            shownName = child<QLineEdit>(form, "edtReName")->text().toStdString();
            shownSpace = child<TSkinPanel>(form, "pnlSpace")->Caption();
            child<QPushButton>(form, "btnOk")->click();
            return true;
        };
    }

    // Types the address key by key and clicks 确定, as a person does, without waiting for its preview.
    static TModalScript::Step typeKeysAndOk(const std::string& source) {
        return [source](QWidget* modal) {
            auto* form = qobject_cast<TNewTaskForm*>(modal);
            if (form == nullptr) return false;
            auto* address = child<QLineEdit>(form, "edtSourceURL");
            address->setFocus();
            QTest::keyClicks(address, QString::fromStdString(source));
            QTest::mouseClick(child<QPushButton>(form, "btnOk"), Qt::LeftButton);
            return true;
        };
    }

    // A service held with SIGSTOP goes on however the test ends.
    struct TResumeOnExit {
        pid_t Pid;
        ~TResumeOnExit() { ::kill(Pid, SIGCONT); }
    };

    test::TempFolder root_;
    uint16_t servicePort_ = 0;
    std::unique_ptr<test::ServiceProcess> service_;
    std::unique_ptr<TDM> dm_;
};

TEST_F(NewTaskServiceTest, AddedInTheDialogTheServiceDownloadsIt) {
    test::NginxServer nginx;
    constexpr uint64_t kSize = 3 * 1024 * 1024 + 17;
    test::WritePatternFile(nginx.www() / "film.bin", kSize);
    startService();

    std::string shownName;
    QString shownSpace;
    TModalScript script({typeAndAccept(nginx.Url("/files/film.bin"), shownName, shownSpace)});
    const TNewTaskResult result = addThroughDialog(*dm_);
    ASSERT_FALSE(script.TimedOut()) << service_->LogText();
    EXPECT_EQ(shownName, "film.bin");
    EXPECT_TRUE(shownSpace.startsWith(QStringLiteral("所需空间：") +
                                      QString::fromStdString(FormatSizeText(kSize, stGB, 1))))
        << shownSpace.toStdString();
    ASSERT_TRUE(result.Accepted);
    ASSERT_TRUE(result.Added) << service_->LogText();
    ASSERT_GT(result.Handle, 0);
    // The service holds the task as the dialog filled it, unless the download has already finished and
    // left the list (3 MB over loopback can): the finished file's name below says the same.
    const std::string info = dm_->GetTaskInfo(static_cast<uint32_t>(result.Handle));
    if (!info.empty()) {
        EXPECT_NE(info.find("film.bin"), std::string::npos) << info;
    }

    const std::string destination = waitFinished(result.Handle);
    EXPECT_EQ(destination, downDir() + "film.bin");
    ASSERT_TRUE(fs::exists(destination));
    EXPECT_EQ(test::Sha1OfFile(destination), test::Sha1OfFile(nginx.www() / "film.bin"));
    // The folder used went to the top of the history.
    EXPECT_EQ(test::ReadFile(root_.path() / "data/SaveDir.his"), "\xEF\xBB\xBF" + downDir() + "\r\n");
}

TEST_F(NewTaskServiceTest, PickCodeAddedInTheDialogIsFetchedFromItsMirror) {
    test::NginxServer nginx;
    test::WritePatternFile(nginx.www() / "m.bin", 654321);
    const std::string sha1 = test::Sha1OfFile(nginx.www() / "m.bin");
    test::WriteFile(root_.path() / "web.ini", "[pick:abcd1234]\nFileName=m.bin\nSha1=" + sha1 +
                                                  "\nUrl1=" + nginx.Url("/files/m.bin") + "\n");
    test::TStandinProcess web(SORREL_STANDIN_WEB,
                              {"--port", "0", "--config", (root_.path() / "web.ini").string()});
    const std::string host = "127.0.0.1:" + std::to_string(web.Port);
    {
        TIniFile ini(root_ / "data/Syscfg.ini");
        ini.WriteString("NetDisk", "SiteHost", host);
        ini.WriteString("NetDisk", "ApiHost", host);
    }
    startService();

    std::string shownName;
    QString shownSpace;
    TModalScript script({typeAndAccept("abcd1234", shownName, shownSpace)});
    const TNewTaskResult result = addThroughDialog(*dm_);
    ASSERT_FALSE(script.TimedOut()) << service_->LogText();
    EXPECT_EQ(shownName, "m.bin");
    ASSERT_TRUE(result.Added) << service_->LogText();
    const std::string destination = waitFinished(result.Handle);
    EXPECT_EQ(destination, downDir() + "m.bin");
    EXPECT_EQ(test::Sha1OfFile(destination), sha1);
}

// Adding an address again through the window's own wiring: a finished one asks first (No adds
// nothing; Yes removes the record and its file and adds), one the service already holds gets its box.
TEST_F(NewTaskServiceTest, AddingAnAddressAgainAsksOrSaysItIsBeingDownloaded) {
    test::NginxServer nginx;
    // Large and slow, so the task added again is still in the service's list when it is counted.
    test::WritePatternFile(nginx.www() / "again.bin", 64 * 1024 * 1024);
    test::WritePatternFile(nginx.www() / "busy.bin", 32 * 1024 * 1024);
    startService();
    TDMClientCommands commands(*dm_);
    commands.SetDialogParent(nullptr);
    TDBManager* history = dm_->HistoryDB();
    ASSERT_NE(history, nullptr);

    const std::string again = nginx.Url("/slow/again.bin");
    const fs::path oldFile = root_.path() / "old/again.bin";
    test::WriteFile(oldFile, "finished before");
    ASSERT_GE(history->SaveDownHistory(0, oldFile.string(), 15, "", 0, 0, again, "", 0, 0), 0);
    const auto answerQuestion = [](QMessageBox::StandardButton answer, QString& asked) {
        return [answer, &asked](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            if (box == nullptr || box->objectName() != "msgRedownload") return false;
            asked = box->text();
            box->button(answer)->click();
            return true;
        };
    };
    for (const QMessageBox::StandardButton answer : {QMessageBox::No, QMessageBox::Yes}) {
        SCOPED_TRACE(answer == QMessageBox::Yes ? "yes" : "no");
        std::string shownName;
        QString shownSpace;
        QString asked;
        const int32_t before = dm_->GetTaskCount();
        TModalScript script({typeAndAccept(again, shownName, shownSpace), answerQuestion(answer, asked)});
        const bool added = addThroughCommands(commands);
        ASSERT_FALSE(script.TimedOut()) << script.Finished();
        EXPECT_EQ(asked, QStringLiteral("任务已经存在，是否重新下载？"));
        EXPECT_EQ(added, answer == QMessageBox::Yes);
        EXPECT_EQ(dm_->GetTaskCount(), before + (added ? 1 : 0));
        // The old record by its file: the new task may finish and be recorded meanwhile.
        auto oldRecord =
            history->OpenQuery("SELECT ID FROM DownFileHis WHERE FileName = ?", {oldFile.string()});
        ASSERT_TRUE(oldRecord);
        EXPECT_EQ(oldRecord->Count() > 0, !added);
        EXPECT_EQ(fs::exists(oldFile), !added);
    }

    // The first add of the large file is stopped at once, so it is surely still in the service's list.
    const std::string busy = nginx.Url("/slow/busy.bin");
    TDownTaskParam first;
    first.MainUrl = busy;
    int32_t handle = 0;
    ASSERT_TRUE(dm_->AddDownTask(first, false, false, &handle)) << service_->LogText();
    dm_->StopTask(static_cast<uint32_t>(handle));
    const int32_t before = dm_->GetTaskCount();
    std::string shownName;
    QString shownSpace;
    QString told;
    TModalScript script({typeAndAccept(busy, shownName, shownSpace), [&told](QWidget* modal) {
                             auto* box = qobject_cast<QMessageBox*>(modal);
                             if (box == nullptr || box->objectName() != "msgAlreadyDownloading") return false;
                             told = box->text();
                             box->accept();
                             return true;
                         }});
    EXPECT_FALSE(addThroughCommands(commands));
    ASSERT_FALSE(script.TimedOut()) << script.Finished();
    EXPECT_EQ(told.toStdString(), "文件【" + downDir() + "busy.bin】正在下载中");
    // Not added again (the small file's task may meanwhile have finished and left the list).
    EXPECT_LE(dm_->GetTaskCount(), before);
    dm_->DeleteTask(static_cast<uint32_t>(handle), true);
}

// An add made while the service is stopped (SIGSTOP) may be taken when it runs again, so it is never
// reported as failed: the person is told that it waits for the service, and once the service runs
// again (SIGCONT) the add is asked again under its first number and answered; the task is there once.
TEST_F(NewTaskServiceTest, AnAddWhileTheServiceIsSilentWaitsForItAndIsAddedOnce) {
    startService();
    const int32_t before = dm_->GetTaskCount();
    ASSERT_GE(before, 0);
    const pid_t pid = service_->Pid();
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    const TResumeOnExit resume{pid};

    const std::string source = "http://127.0.0.1:9/waits/for/it.bin";
    QString told;
    bool dialogAgain = false;
    TModalScript script({
        typeKeysAndOk(source),
        [&](QWidget* modal) {
            if (qobject_cast<TNewTaskForm*>(modal) != nullptr) dialogAgain = true;
            auto* box = qobject_cast<QMessageBox*>(modal);
            if (box == nullptr) return false;
            told = box->text();
            EXPECT_EQ(::kill(pid, SIGCONT), 0);
            QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
            return true;
        },
    });
    const TNewTaskResult result = addThroughDialog(*dm_);
    ASSERT_FALSE(script.TimedOut()) << script.Finished();
    EXPECT_FALSE(dialogAgain);
    EXPECT_EQ(told, QStringLiteral(
                        "传输服务暂时没有应答，任务正在等待服务：服务应答后任务即会加入，无需重新添加。"));
    EXPECT_FALSE(told.contains(QStringLiteral("没有加入")));
    EXPECT_TRUE(result.Accepted);
    ASSERT_TRUE(result.Added) << result.Handle << "\n" << service_->LogText();
    EXPECT_GT(result.Handle, 0);
    EXPECT_EQ(dm_->GetTaskCount(), before + 1);
    EXPECT_EQ(dm_->GetTaskInfo(static_cast<uint32_t>(result.Handle)).find(source) != std::string::npos, true);
    dm_->DeleteTask(static_cast<uint32_t>(result.Handle), true);
}

// The box that says an add waits for the service goes once the service answered it: it never says so
// beside a task already in the list.
TEST_F(NewTaskServiceTest, TheWaitingBoxClosesWhenTheAddIsAnswered) {
    startService();
    const pid_t pid = service_->Pid();
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    const TResumeOnExit resume{pid};

    const std::string source = "http://127.0.0.1:9/answered/later.bin";
    QPointer<QMessageBox> waitingBox;
    TModalScript script({
        typeKeysAndOk(source),
        [&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            if (box == nullptr || box->objectName() != "msgAddWaiting") return false;
            // Left open, as a person who looks elsewhere leaves it; the service comes back.
            waitingBox = box;
            EXPECT_EQ(::kill(pid, SIGCONT), 0);
            return true;
        },
    });
    const TNewTaskResult result = addThroughDialog(*dm_);
    ASSERT_FALSE(script.TimedOut()) << script.Finished();
    ASSERT_EQ(script.Finished(), 2u);
    ASSERT_TRUE(result.Added) << result.Handle << "\n" << service_->LogText();
    EXPECT_TRUE(QTest::qWaitFor([&] { return waitingBox.isNull() || !waitingBox->isVisible(); }, 5000));
    dm_->DeleteTask(static_cast<uint32_t>(result.Handle), true);
}

// An address too long for the one message an add travels in is refused by the dialog itself, at once
// and in words, while the person can still change it; the add is never sent and nothing asks again.
TEST_F(NewTaskServiceTest, AnAddressTooLongToSendIsRefusedAtOnceAndNothingSpins) {
    startService();
    const int32_t before = dm_->GetTaskCount();
    ASSERT_GE(before, 0);
    const std::string head = "http://127.0.0.1:9/long.bin?q=";
    const std::string source = head + std::string(12000 - head.size(), 'a');
    QApplication::clipboard()->setText(QString::fromStdString(source));
    QString told;
    bool stillOpen = false;
    TModalScript script({[&](QWidget* modal) {
        auto* form = qobject_cast<TNewTaskForm*>(modal);
        if (form == nullptr) return false;
        auto* address = child<QLineEdit>(form, "edtSourceURL");
        address->setFocus();
        QTest::keyClick(address, Qt::Key_V, Qt::ControlModifier);
        EXPECT_EQ(address->text().size(), qsizetype(source.size()));
        // So long an address names no file: the person names it.
        auto* name = child<QLineEdit>(form, "edtReName");
        name->setFocus();
        QTest::keyClicks(name, "long.bin");
        QTest::mouseClick(child<QPushButton>(form, "btnOk"), Qt::LeftButton);
        told = child<QLabel>(form, "lblState")->text();
        stillOpen = form->isVisible();
        if (stillOpen) QTest::mouseClick(child<QPushButton>(form, "btnCancel"), Qt::LeftButton);
        return true;
    }});
    auto result = std::make_shared<std::optional<TNewTaskResult>>();
    AddTaskWithDialog(*dm_, {}, nullptr, [result](const TNewTaskResult& r) { *result = r; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return result->has_value(); }, 10000));
    EXPECT_EQ(script.Finished(), 1u);
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(told, QStringLiteral("下载地址太长，无法添加该任务！"));
    EXPECT_FALSE(result->value_or(TNewTaskResult{}).Accepted);

    // The add's own retry refuses such a record at once too, without its waiting box.
    TDownTaskParam param;
    param.MainUrl = source;
    param.FileName = "long.bin";
    param.DestFileName = downDir() + "long.bin";
    QObject context;
    std::optional<TAddAnswer> answer;
    bool waited = false;
    AskAddTaskUntilAnswered(
        *dm_, &context, param, [&] { waited = true; }, [&](const TAddAnswer& a) { answer = a; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 2000));
    EXPECT_TRUE(answer.value_or(TAddAnswer{}).TooLong);
    EXPECT_FALSE(waited);

    // Nothing asks again: over two seconds the client spends a small part of one second of processor
    // time (a retry that posts itself again at once spent about one).
    rusage start{};
    ::getrusage(RUSAGE_SELF, &start);
    QTest::qWait(2000);
    rusage end{};
    ::getrusage(RUSAGE_SELF, &end);
    const auto seconds = [](const rusage& u) {
        return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    EXPECT_LT(seconds(end) - seconds(start), 0.4);
    EXPECT_EQ(dm_->GetTaskCount(), before);
}

}  // namespace
}  // namespace sorrel
