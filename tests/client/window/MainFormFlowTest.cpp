// The main window's floating window against the real SorrelSrv (its own data folder) and a real nginx:
// shown and freed by the setting and by its action, fed by the poll while downloads run (the graph's
// columns, one history per task), a deleted task's history gone with it. Offscreen Qt.
#include "client/window/MainFormFlow.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QTableView>
#include <QTest>
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "client/app/DMClientCommands.h"
#include "client/channel/DataModulefrm.h"
#include "client/channel/MainFormMessages.h"
#include "client/ui/widgets/WinColor.h"
#include "client/window/MainForm.h"
#include "client/window/MainFormSettings.h"
#include "client/window/MainFormViews.h"
#include "client/window/TaskListModel.h"
#include "client/window/frmFlowWindow.h"
#include "platform/IniFile.h"
#include "support/ModalScript.h"
#include "support/ServiceStart.h"
#include "support/TestEnv.h"
#include "support/TestServers.h"

namespace sorrel {
namespace {

using namespace std::chrono_literals;

class MainFormFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(test::StartServiceAndClient(root_.path(), service_, dm_), "");
        commands_ = std::make_unique<TDMClientCommands>(*dm_);
        form_ = std::make_unique<TSorrelMainForm>(*commands_, dm_->SystemParam(), nullptr);
        commands_->SetDialogParent(form_.get());
        views_ = form_->AttachViews(*dm_);
        // The test runs the ticks itself.
        views_->PausePoll();
        flow_ = new TMainFormFlow(*commands_, dm_->SystemParam(), *form_);
        form_->resize(1000, 700);
        form_->show();
        form_->FormCreate({});
    }
    void TearDown() override {
        form_.reset();
        dm_.reset();
    }

    TSystemParam& settings() { return dm_->SystemParam(); }
    bool savedSetting() const {
        return TIniFile((root_.path() / "data/Syscfg.ini").string())
            .ReadBool("NormalSet", "ShowFlowWind", true);
    }
    // One poll tick of the views, its snapshot shown.
    void tick() {
        views_->RefreshTick();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !views_->PollPending(); }, 30000));
        QApplication::processEvents();
    }
    // Ticks until pred holds; the limit only ends a hang, no count of ticks is expected within it.
    bool tickUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 60s) {
        return QtPollUntil(
            [&] {
                tick();
                return pred();
            },
            limit);
    }
    // Held to 1 MB/s (beyond the graph's full scale), so a file far larger than the test's limits keeps
    // it running for the whole test however slowly the ticks come.
    uint32_t addDownload(const std::string& url) {
        TDownTaskParam param;
        param.MainUrl = url;
        param.TaskMaxSpeed = 1024;
        int32_t handle = 0;
        EXPECT_TRUE(dm_->AddDownTask(param, false, false, &handle)) << service_->LogText();
        return uint32_t(handle);
    }
    // The height of the newest column as the window draws it.
    static int newestColumn(const TFlowWindow& window) {
        const int x = TFlowWindow::kGraphLeft + TFlowWindow::kColumns - 1;
        int height = 0;
        while (height < 40 && window.Picture().pixelColor(x, TFlowWindow::kGraphBottom - height) ==
                                  WinColor(TFlowWindow::kGraphColour))
            ++height;
        return height;
    }

    test::TempFolder root_;
    std::unique_ptr<test::ServiceProcess> service_;
    std::unique_ptr<TDM> dm_;
    std::unique_ptr<TDMClientCommands> commands_;
    std::unique_ptr<TSorrelMainForm> form_;
    TMainFormViews* views_ = nullptr;
    TMainFormFlow* flow_ = nullptr;
};

TEST_F(MainFormFlowTest, TheSettingAndTheActionShowAndFreeTheWindow) {
    test::ScopedEnv registry("SORREL_REGISTRY_DIR", (root_.path() / "registry").string());
    QAction* action = views_->Action("actShowFlowWindow");
    ASSERT_TRUE(action->isEnabled());
    // At start the setting (on by default) shows it.
    ASSERT_TRUE(settings().ShowFlowWind);
    flow_->ShowFlowWindow(settings().ShowFlowWind);
    ASSERT_NE(flow_->FlowWindow(), nullptr);
    EXPECT_TRUE(flow_->FlowWindow()->isVisible());
    EXPECT_TRUE(action->isChecked());

    // The action (the tray menu's entry) frees it and saves the setting, and shows it again.
    action->trigger();
    EXPECT_EQ(flow_->FlowWindow(), nullptr);
    EXPECT_FALSE(settings().ShowFlowWind);
    EXPECT_FALSE(savedSetting());
    action->trigger();
    ASSERT_NE(flow_->FlowWindow(), nullptr);
    EXPECT_TRUE(flow_->FlowWindow()->isVisible());
    EXPECT_TRUE(savedSetting());

    // Applying the settings (the options dialog's OK) follows ShowFlowWind.
    TMainFormSettings applying(*dm_, *form_);
    applying.SetFloatingWindow = [this](bool show) { flow_->ShowFlowWindow(show); };
    settings().ShowFlowWind = false;
    form_->HandleOwnMessage(WM_APPLY_SETTINGS, 0, 0);
    EXPECT_EQ(flow_->FlowWindow(), nullptr);
    EXPECT_FALSE(action->isChecked());
    settings().ShowFlowWind = true;
    form_->HandleOwnMessage(WM_APPLY_SETTINGS, 0, 0);
    ASSERT_NE(flow_->FlowWindow(), nullptr);
    EXPECT_TRUE(action->isChecked());

    // Closed by itself it is gone; the next showing makes it anew.
    flow_->FlowWindow()->close();
    EXPECT_TRUE(QtPollUntil([&] { return flow_->FlowWindow() == nullptr; }, 10s));
    flow_->ShowFlowWindow(true);
    ASSERT_NE(flow_->FlowWindow(), nullptr);

    // Its double click brings a hidden main window back; its menu is the tray menu.
    form_->hide();
    QTest::mouseDClick(flow_->FlowWindow()->findChild<QLabel*>("Image1"), Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_TRUE(form_->isVisible());
    EXPECT_EQ(flow_->FlowWindow()->PopupMenu.data(), &form_->TrayMenu());
}

TEST_F(MainFormFlowTest, RunningDownloadsFromNginxDrawTheirOwnGraphs) {
    test::NginxServer nginx;
    // Half a gigabyte is more than eight minutes at 1 MB/s, beyond every limit below; sparse files, since
    // their content does not matter here.
    constexpr uint64_t kSize = 512ull * 1024 * 1024;
    for (const char* name : {"one.bin", "two.bin"}) {
        std::ofstream(nginx.www() / name).close();
        std::filesystem::resize_file(nginx.www() / name, kSize);
    }
    flow_->ShowFlowWindow(true);
    TFlowWindow* window = flow_->FlowWindow();
    ASSERT_NE(window, nullptr);
    auto* label = window->findChild<QLabel*>("LabRave");
    // Nothing runs: the idle picture.
    tick();
    EXPECT_FALSE(label->isVisible());

    // 1 MB/s is beyond the graph's 360 KB/s: full columns.
    const uint32_t one = addDownload(nginx.Url("/slow/one.bin"));
    const uint32_t two = addDownload(nginx.Url("/slow/two.bin"));
    ASSERT_NE(one, two);
    const auto fullColumns = [&](uint32_t task) {
        const std::vector<int32_t> h = window->TaskHistory(task);
        return int(std::count(h.begin(), h.end(), TFlowWindow::kFullHeight));
    };
    // Each task is shown for about three ticks in turn: both get a history of their own.
    ASSERT_TRUE(tickUntil([&] { return fullColumns(one) >= 2 && fullColumns(two) >= 2; }, 150s))
        << fullColumns(one) << " " << fullColumns(two) << "\n"
        << service_->LogText();
    EXPECT_TRUE(label->isVisible());
    EXPECT_TRUE(label->text().endsWith(u'%')) << label->text().toStdString();
    EXPECT_EQ(newestColumn(*window), TFlowWindow::kFullHeight);
    // The histories are apart: a paused task is no longer shown and its history stays as it was while
    // the other's fills up.
    dm_->StopTask(two);
    ASSERT_TRUE(tickUntil([&] {
        QAbstractItemModel* model = views_->DownloadingList()->model();
        for (int row = 0; row < model->rowCount(); ++row)
            if (views_->DownloadingModel().TaskIdOf(row) == two)
                return TaskStateIndex(views_->DownloadingModel().StateTextOf(row)) ==
                       TTaskListModel::tsStopped;
        return false;
    }));
    // The paused task is shown again only at a tick that finds no task downloading (the running one
    // between connections, on a busy machine), as the last row tried: its own history moves on then.
    // The running one is shown until its whole history has moved on; a busy machine may slow it below
    // full scale at some ticks, so its showings are counted rather than its full columns.
    int pausedShown = 0;
    int runningShown = 0;
    const auto show = views_->OnTickSnapshot;
    views_->OnTickSnapshot = [&](const TPollSnapshot& snapshot) {
        if (snapshot.FlowRunning > 0 && !snapshot.FlowRow.empty()) {
            const std::string shown = TaskTextValue(snapshot.FlowRow, "TaskID");
            if (shown == std::to_string(two)) ++pausedShown;
            if (shown == std::to_string(one)) ++runningShown;
        }
        show(snapshot);
    };
    const std::vector<int32_t> paused = window->TaskHistory(two);
    // Counted in showings, whatever time they take.
    ASSERT_TRUE(tickUntil([&] { return runningShown >= TFlowWindow::kColumns; }, 300s))
        << runningShown << "\n"
        << service_->LogText();
    EXPECT_GT(fullColumns(one), 0);
    views_->OnTickSnapshot = show;
    const std::vector<int32_t> now = window->TaskHistory(two);
    ASSERT_EQ(now.size(), paused.size());
    if (pausedShown == 0) {
        EXPECT_EQ(now, paused);
    } else {
        // Moved on by its own showings only: what it had is still there, that many columns to the left
        // (the newest column is kept twice, as drawn and as the next showing's start).
        const size_t moved = std::min<size_t>(pausedShown, paused.size() - 1);
        EXPECT_TRUE(std::equal(paused.begin() + moved, paused.end() - 1, now.begin()))
            << "shown " << pausedShown << " times while paused";
    }

    // Deleting a task forgets its history.
    views_->OnConfirmDelete = [](bool, bool& deleteFiles) {
        deleteFiles = true;
        return true;
    };
    const auto deleteTask = [&](uint32_t task) {
        ASSERT_TRUE(tickUntil([&] {
            QAbstractItemModel* model = views_->DownloadingList()->model();
            for (int row = 0; row < model->rowCount(); ++row) {
                if (views_->DownloadingModel().TaskIdOf(row) != task) continue;
                views_->DownloadingList()->selectRow(row);
                return true;
            }
            return false;
        }));
        views_->Action("actDeleteTask")->trigger();
    };
    deleteTask(one);
    EXPECT_TRUE(window->TaskHistory(one).empty());
    deleteTask(two);
    EXPECT_TRUE(window->TaskHistory(two).empty());
    // Nothing runs any more: back to the idle picture.
    ASSERT_TRUE(tickUntil([&] { return !label->isVisible(); }));
    EXPECT_EQ(newestColumn(*window), 0);
}

}  // namespace
}  // namespace sorrel
