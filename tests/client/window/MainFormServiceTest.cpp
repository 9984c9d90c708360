// The main window on its own against the real SorrelSrv and nginx. The finished-task notice: a
// download that finishes shows the balloon (read back from the tray's record), plays the finish sound
// and refreshes the selection; a notice about a file that is gone or lies outside the download folders
// changes nothing. A service that stops answering (SIGSTOP) never holds the window.
// The watch starts a killed service again, and ends the client when its program is gone.
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTableView>
#include <QTest>
#include <QToolButton>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "client/app/ClientStart.h"
#include "client/app/DMClientCommands.h"
#include "client/channel/DataModulefrm.h"
#include "client/channel/MainFormMessages.h"
#include "client/dialogs/ShutDownForm.h"
#include "client/ui/widgets/FgBlockState.h"
#include "client/window/MainForm.h"
#include "client/window/MainFormDialogs.h"
#include "client/window/MainFormNotices.h"
#include "client/window/MainFormServiceWatch.h"
#include "client/window/MainFormSettings.h"
#include "client/window/MainFormViews.h"
#include "client/window/TaskListModel.h"
#include "common/RegUnit.h"
#include "platform/PowerOff.h"
#include "platform/Process.h"
#include "platform/ServiceControl.h"
#include "support/Deadline.h"
#include "support/ModalScript.h"
#include "support/RequestThread.h"
#include "support/ServiceProcess.h"
#include "support/ServiceStart.h"
#include "support/TestEnv.h"
#include "support/TestServers.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class MainFormServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(test::StartServiceAndClient(root_.path(), service_, dm_), "");
        commands_ = std::make_unique<TDMClientCommands>(*dm_);
        form_ = std::make_unique<TSorrelMainForm>(*commands_, dm_->SystemParam(), nullptr);
        views_ = form_->AttachViews(*dm_);
        views_->PausePoll();
        form_->show();
        form_->FormCreate({});
        ASSERT_TRUE(test::PollUntil([&] { return dm_->GetTaskCount() >= 0; }, 10s));
        notices_ = std::make_unique<TMainFormNotices>(*dm_, *form_);
        fs::create_directories(root_.path() / "prog");
        std::ofstream(root_.path() / "prog" / TMainFormNotices::kSoundFileName) << "RIFF";
        notices_->ProgramDir = (root_.path() / "prog").string();
        notices_->OnPlaySound = [this](const std::string& file) { sounds_.push_back(file); };
    }
    void TearDown() override {
        notices_.reset();
        form_.reset();
        dm_.reset();
    }

    // The notices the command module queued, until one says a task finished.
    TDMEvent waitFinished() {
        TDMEvent finished;
        QtPollUntil(
            [&] {
                for (TDMEvent& e : dm_->TakeEvents())
                    if (e.Kind == TDMEvent::TKind::TaskFinished) finished = e;
                return !finished.Text.empty();
            },
            60s);
        return finished;
    }

    test::TempFolder root_;
    std::unique_ptr<test::ServiceProcess> service_;
    std::unique_ptr<TDM> dm_;
    std::unique_ptr<TDMClientCommands> commands_;
    std::unique_ptr<TSorrelMainForm> form_;
    TMainFormViews* views_ = nullptr;
    std::unique_ptr<TMainFormNotices> notices_;
    std::vector<std::string> sounds_;
};

TEST_F(MainFormServiceTest, AFinishedDownloadShowsTheBalloonPlaysTheSoundAndRefreshesTheSelection) {
    test::NginxServer nginx;
    test::WritePatternFile(nginx.www() / "song.mp3", 300 * 1024);
    TDownTaskParam param;
    param.MainUrl = nginx.Url("/song.mp3");
    ASSERT_TRUE(dm_->AddDownTask(param, false, false)) << service_->LogText();
    const TDMEvent finished = waitFinished();
    ASSERT_FALSE(finished.Text.empty()) << service_->LogText();
    ASSERT_NE(finished.WParam, 1u);
    // Fetched from loopback in well under a second, it still has an average speed (not "0 B/s").
    std::string avgSpeed;
    ASSERT_TRUE(test::PollUntil(
        [&] {
            const auto row = dm_->HistoryDB()->OpenQuery("Select AvgSpeed From DownFileHis");
            if (!row || row->Count() != 1) return false;
            avgSpeed = row->Field(0, "AvgSpeed").value_or("");
            return true;
        },
        10s));
    EXPECT_GT(std::stoll(avgSpeed), 0);
    // An action left on without a selection: the refreshed selection switches it off.
    QAction* start = views_->Action("actStartTask");
    start->setEnabled(true);

    notices_->TaskFinished(finished.WParam, finished.Text);
    EXPECT_EQ(form_->LastBalloonTitle, QStringLiteral("任务完成"));
    EXPECT_EQ(form_->LastBalloonText, QString::fromStdString(finished.Text) + QStringLiteral("\n下载完成。"));
    ASSERT_EQ(sounds_.size(), 1u);
    EXPECT_EQ(fs::path(sounds_[0]).filename(), TMainFormNotices::kSoundFileName);
    EXPECT_FALSE(start->isEnabled());

    // With both switched off in the settings: neither balloon nor sound.
    form_->LastBalloonTitle.clear();
    dm_->SystemParam().ShowBallWhenFinish = false;
    dm_->SystemParam().PlaySoundWhenFinish = false;
    notices_->TaskFinished(finished.WParam, finished.Text);
    EXPECT_TRUE(form_->LastBalloonTitle.isEmpty());
    EXPECT_EQ(sounds_.size(), 1u);
}

TEST_F(MainFormServiceTest, ANoticeAboutAGoneOrStrayFileChangesNothing) {
    const fs::path down = root_.path() / "down";
    const fs::path outside = root_.path() / "elsewhere";
    fs::create_directories(outside);
    std::ofstream(outside / "secret.txt") << "x";
    std::ofstream(down / "kept.bin") << "x";
    fs::create_directory_symlink(outside, down / "link");
    fs::create_symlink(outside / "secret.txt", down / "alias.txt");
    struct Case {
        const char* name;
        std::string path;
    } cases[] = {
        {"gone", (down / "gone.bin").string()},
        {"outside the folders", (outside / "secret.txt").string()},
        {"a folder link out of the download folder", (down / "link" / "secret.txt").string()},
        {"a file link out of the download folder", (down / "alias.txt").string()},
        {"climbing out with ..", (down / ".." / "elsewhere" / "secret.txt").string()},
        {"the download folder itself", down.string()},
        {"empty", ""},
    };
    QAction* start = views_->Action("actStartTask");
    for (const Case& c : cases) {
        start->setEnabled(true);
        notices_->TaskFinished(0, c.path);
        EXPECT_TRUE(form_->LastBalloonTitle.isEmpty()) << c.name;
        EXPECT_TRUE(sounds_.empty()) << c.name;
        EXPECT_TRUE(start->isEnabled()) << c.name;
    }
    // The same notice about a file that is there does show.
    notices_->TaskFinished(0, (down / "kept.bin").string());
    EXPECT_EQ(form_->LastBalloonTitle, QStringLiteral("任务完成"));
}

TEST_F(MainFormServiceTest, AFinishedLastTaskOpensTheCountdownWhenArmed) {
    test::NginxServer nginx;
    test::WritePatternFile(nginx.www() / "last.bin", 200 * 1024);
    TDownTaskParam param;
    param.MainUrl = nginx.Url("/last.bin");
    ASSERT_TRUE(dm_->AddDownTask(param, false, false)) << service_->LogText();
    const TDMEvent finished = waitFinished();
    ASSERT_FALSE(finished.Text.empty()) << service_->LogText();
    ASSERT_TRUE(test::PollUntil([&] { return dm_->GetRunningCount() == 0; }, 20s));

    TRecordingPowerOff powerOff;
    TMainFormDialogs dialogs(*dm_, *form_, *views_, {nullptr, &powerOff, "", ""});
    dialogs.CountdownTickMs = 20;
    std::vector<int> startedAt;
    QString refusal;
    dialogs.OnCountdown = [&](QObject& countdown) {
        auto& form = static_cast<TAutoShutDownForm&>(countdown);
        startedAt.push_back(form.Remaining());
        form.OnMessage = [&refusal](const QString& text) { refusal = text; };
    };
    notices_->OnAutoShutDown = [&dialogs] { return dialogs.RunAutoShutDown(); };
    int quits = 0;
    QObject::connect(form_.get(), &TSorrelMainForm::QuitRequested, form_.get(), [&quits] { ++quits; });
    QAction* armed = views_->Action("actTaskFinishshutDown");
    auto* button = views_->findChild<QToolButton*>("tbShutDown");
    ASSERT_TRUE(armed->isEnabled());

    // Not armed: no countdown.
    notices_->TaskFinished(finished.WParam, finished.Text);
    EXPECT_TRUE(startedAt.empty());

    // Armed with the "完成后关机" button, then cancelled: disarmed, the button released.
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(armed->isChecked());
    EXPECT_TRUE(button->isChecked());
    TModalScript cancel({[](QWidget* w) {
        auto* form = qobject_cast<TAutoShutDownForm*>(w);
        if (form == nullptr || form->Remaining() > 25) return false;
        QTest::mouseClick(form->CancelButton, Qt::LeftButton);
        return true;
    }});
    notices_->TaskFinished(finished.WParam, finished.Text);
    ASSERT_TRUE(test::SettleRequests(*dm_));
    EXPECT_EQ(cancel.Finished(), 1u);
    EXPECT_FALSE(armed->isChecked());
    EXPECT_FALSE(button->isChecked());
    EXPECT_EQ(powerOff.Calls, 0);

    // Armed again and left alone: a full countdown, then the power-off, refused: told, and disarmed
    // (button released), since the next finished task would only be refused again.
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(armed->isChecked());
    powerOff.Refuse = true;
    notices_->TaskFinished(finished.WParam, finished.Text);
    ASSERT_TRUE(test::SettleRequests(*dm_));
    EXPECT_EQ(powerOff.Calls, 1);
    EXPECT_TRUE(refusal.contains(QStringLiteral("refused"))) << refusal.toStdString();
    EXPECT_TRUE(refusal.contains(QStringLiteral("“完成后关机”已取消"))) << refusal.toStdString();
    EXPECT_FALSE(armed->isChecked());
    EXPECT_FALSE(button->isChecked());
    EXPECT_EQ(quits, 0);

    // Armed once more and accepted: the client ends.
    QTest::mouseClick(button, Qt::LeftButton);
    powerOff.Refuse = false;
    notices_->TaskFinished(finished.WParam, finished.Text);
    ASSERT_TRUE(test::SettleRequests(*dm_));
    EXPECT_EQ(powerOff.Calls, 2);
    EXPECT_GE(quits, 1);  // the quiet close asks once from the close and once itself
    EXPECT_EQ(startedAt, (std::vector<int>{30, 30, 30}));
}

TEST_F(MainFormServiceTest, ApplyingTheSettingsSetsTheTrayTheMinimiseRuleTheMenuAndTheClipboardSwitch) {
    test::ScopedEnv registry("SORREL_REGISTRY_DIR", (root_.path() / "registry").string());
    TMainFormSettings applying(*dm_, *form_);
    std::vector<bool> clipboard;
    applying.SetClipboardMonitor = [&clipboard](bool on) { clipboard.push_back(on); };
    form_->TrayAvailable = [] { return true; };
    const auto menuKey = [] {
        RegKey key;
        return key.Open(HKEY_CURRENT_USER,
                        "\\Software\\Microsoft\\Internet Explorer\\MenuExt\\&使用Sorrel下载", KEY_READ);
    };
    TSystemParam& settings = dm_->SystemParam();
    settings.MinType = 1;
    settings.AddIERightMenu = true;
    settings.WatchClipbord = true;
    form_->HandleOwnMessage(WM_APPLY_SETTINGS, 0, 0);
    EXPECT_EQ(form_->TrayIcon().toolTip(), QStringLiteral("VarroSorrel"));
    EXPECT_TRUE(applying.HideOnMinimize());
    EXPECT_TRUE(menuKey());
    form_->showMinimized();
    EXPECT_TRUE(QtPollUntil([&] { return !form_->isVisible(); }, 10s));

    // The clipboard monitor is switched only when the setting changes.
    form_->HandleOwnMessage(WM_APPLY_SETTINGS, 0, 0);
    settings.WatchClipbord = false;
    settings.AddIERightMenu = false;
    settings.MinType = 0;
    form_->HandleOwnMessage(WM_APPLY_SETTINGS, 0, 0);
    EXPECT_EQ(clipboard, (std::vector<bool>{true, false}));
    EXPECT_FALSE(menuKey());
    EXPECT_FALSE(applying.HideOnMinimize());
    form_->showNormal();
    form_->showMinimized();
    QApplication::processEvents();
    EXPECT_TRUE(form_->isVisible());
}

// The window thread never waits on a service that stopped answering: with the poll running every second
// on a selected task's block map, the longest hold of the window's event loop stays far below one
// request's wait (the tight figure is bench_views'); the views say the service does not answer, and come
// back once it answers again.
TEST_F(MainFormServiceTest, AStoppedServiceNeverHoldsTheWindowAndItsAnswerBringsTheViewsBack) {
    test::NginxServer nginx;
    test::WritePatternFile(nginx.www() / "long.bin", 96ull * 1024 * 1024);
    TDownTaskParam param;
    param.MainUrl = nginx.Url("/slow/long.bin");
    // On a loaded machine the add's answer can come after the client's last try; the task is added all
    // the same, and its row is what the test waits for.
    (void)dm_->AddDownTask(param, false, false);
    // A selected row: each tick asks the count, the row, the details and the block map.
    views_->ResumePoll();
    ASSERT_TRUE(QtPollUntil([&] { return views_->DownloadingModel().rowCount() == 1; }));
    views_->DownloadingList()->selectRow(0);
    views_->DetailTabs()->setCurrentIndex(TMainFormViews::tabBlocks);
    // The details shown once (their first show reads the desktop's file types, which is not this test's
    // matter) and the block map filled.
    QLineEdit* temp = form_->findChild<QLineEdit*>("edTempFile");
    ASSERT_TRUE(
        QtPollUntil([&] { return !temp->text().isEmpty() && views_->BlockMap()->Grid()->CellCount() > 0; }));
    QLabel* state = views_->ServiceStateLabel();
    EXPECT_FALSE(state->isVisibleTo(form_.get()));

    ASSERT_EQ(::kill(service_->Pid(), SIGSTOP), 0);
    // The first silent tick waits for its request's four tries, on the request thread: the window's
    // loop runs while that poll is out (held for it, the loop would never see it pending), and shows
    // the silence when the tries have failed.
    bool sawPending = false;
    EXPECT_TRUE(QtPollUntil(
        [&] {
            sawPending = sawPending || views_->PollPending();
            return dm_->ServiceSilent() && state->isVisibleTo(form_.get());
        },
        60s));
    EXPECT_TRUE(sawPending);

    ASSERT_EQ(::kill(service_->Pid(), SIGCONT), 0);
    // The answer to a glance comes late and ends the silence; the views come back.
    EXPECT_TRUE(QtPollUntil(
        [&] {
            return !dm_->ServiceSilent() && views_->DownloadingModel().rowCount() == 1 &&
                   !state->isVisibleTo(form_.get());
        },
        20s));
}

// A service that died and was started again lists its tasks stopped; the tasks the window last saw
// running are started again, and one the person had paused stays paused.
TEST_F(MainFormServiceTest, AfterARestartOfADeadServiceTheTasksLastSeenRunningGoOn) {
    test::NginxServer nginx;
    for (const char* name : {"run.bin", "paused.bin"})
        test::WritePatternFile(nginx.www() / name, 96ull * 1024 * 1024);
    for (const char* name : {"run.bin", "paused.bin"}) {
        TDownTaskParam param;
        param.MainUrl = nginx.Url(std::string("/slow/") + name);
        ASSERT_TRUE(dm_->AddDownTask(param, false, false)) << service_->LogText();
    }
    TTaskListModel& model = views_->DownloadingModel();
    const auto stateOf = [&](const QString& name) {
        for (int row = 0; row < model.rowCount(); ++row)
            if (model.index(row, TTaskListModel::colFileName).data().toString() == name)
                return TaskStateIndex(model.StateTextOf(row));
        return -1;
    };
    views_->ResumePoll();
    ASSERT_TRUE(QtPollUntil([&] { return stateOf("run.bin") == TTaskListModel::tsDownloading; }, 30s))
        << service_->LogText();
    ASSERT_TRUE(QtPollUntil([&] { return stateOf("paused.bin") >= 0; }, 30s));
    for (int row = 0; row < model.rowCount(); ++row)
        if (model.index(row, TTaskListModel::colFileName).data().toString() == "paused.bin")
            views_->DownloadingList()->selectRow(row);
    views_->Action("actStopTask")->trigger();
    ASSERT_TRUE(QtPollUntil([&] { return stateOf("paused.bin") == TTaskListModel::tsStopped; }, 30s));

    const pid_t first = service_->Pid();
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    service_.reset();
    ASSERT_TRUE(QtPollUntil([&] { return dm_->ServiceSilent(); }, 30s));
    // Started again as the watch does, with the same settings and data folder.
    service_ = std::make_unique<test::ServiceProcess>(root_.path());
    ASSERT_TRUE(service_->WaitRunning());
    views_->ResumeAfterServiceRestart();
    ASSERT_TRUE(QtPollUntil([&] { return stateOf("run.bin") == TTaskListModel::tsDownloading; }, 30s))
        << service_->LogText();
    EXPECT_EQ(stateOf("paused.bin"), TTaskListModel::tsStopped);
    views_->PausePoll();
}

TEST(MainFormServiceWatch, AKilledServiceIsStartedAgainAndAGoneProgramEndsTheClient) {
    test::TempFolder root;
    test::WriteServiceSettings(root.path());
    // The service the watch starts keeps its files in the test's folders, as ServiceProcess does.
    test::ScopedEnv data("SORREL_DATA_DIR", (root.path() / "data").string());
    test::ScopedEnv registry("SORREL_REGISTRY_DIR", (root.path() / "registry").string());
    test::ScopedEnv config("XDG_CONFIG_HOME", (root.path() / "config").string());
    test::ScopedEnv allowRoot("SORREL_ALLOW_ROOT", "1");
    TServiceControlOptions options;
    options.UnitDir = (root.path() / "units").string();
    options.RuntimeDir = root.path().string();
    options.Manager = TServiceControlOptions::Mode::Detached;
    TServiceControl control(options);
    const std::string program = (root.path() / "SorrelSrv").string();
    fs::copy_file(SORREL_SRV, program);
    ASSERT_TRUE(EnsureTransferServiceRunning(control, program));
    const pid_t first = control.RunningPid();
    ASSERT_GT(first, 0);

    QWidget window;
    TMainFormServiceWatch watch(control, program, &window);
    QStringList boxes;
    watch.OnShowError = [&](const QString& text) { boxes << text; };
    int restarted = 0, quit = 0;
    QObject::connect(&watch, &TMainFormServiceWatch::ServiceRestarted, [&] { ++restarted; });
    QObject::connect(&watch, &TMainFormServiceWatch::QuitRequested, [&] { ++quit; });
    watch.Start();

    ASSERT_EQ(::kill(first, SIGKILL), 0);
    // The service runs again (a new process). How soon is not timed here: a busy machine starts a
    // sanitizer build of it in seconds; the deadline only ends a watch that never restarts it.
    ASSERT_TRUE(QtPollUntil([&] { return restarted > 0; }, 60s));
    const pid_t second = control.RunningPid();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_TRUE(watch.Active());
    EXPECT_TRUE(boxes.isEmpty());

    // Killed again with its program gone: the box once, the watch off, the client asked to end.
    fs::remove(program);
    ASSERT_EQ(::kill(second, SIGKILL), 0);
    ASSERT_TRUE(QtPollUntil([&] { return quit > 0; }, 10s));
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0], QString::fromUtf8(TMainFormServiceWatch::kServiceLostText));
    EXPECT_FALSE(watch.Active());
    EXPECT_EQ(quit, 1);
}

}  // namespace
}  // namespace sorrel
