// A person's road through the main window against the real SorrelSrv (its own data folder) and a real
// nginx: a download added in the new-task dialog appears as a row, progresses, shows its block map and
// finishes; another is paused, resumed and removed with its files. Offscreen Qt, controls by objectName.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <csignal>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "client/app/DMClientCommands.h"
#include "client/channel/DataModulefrm.h"
#include "client/dialogs/NewTaskfrm.h"
#include "client/ui/widgets/FgBlockState.h"
#include "client/window/MainForm.h"
#include "client/window/MainFormViews.h"
#include "client/window/TaskListModel.h"
#include "platform/UniqueFd.h"
#include "support/Deadline.h"
#include "support/FileDigest.h"
#include "support/ServiceProcess.h"
#include "support/ServiceStart.h"
#include "support/TestEnv.h"
#include "support/TestServers.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Answers the new-task dialog once it opens: types the source, waits for the preview, presses OK.
class TDialogHand : public QObject {
public:
    // The deadline is 60000 ms and the timer fires every 5 ms. Because the constructor starts the
    // timer, the hand has to exist before the dialog opens; its ticks then run inside the dialog's
    // modal event loop.
    explicit TDialogHand(std::string source) : source_(std::move(source)), deadline_(60000) {
        connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
        timer_.start(5);
    }
    bool Done() const { return done_; }

private:
    // Each timeout does at most one step and returns: type the source, then wait while the form
    // resolves, then press OK. So typing and pressing OK never happen on the same tick.
    void tick() {
        auto* form = qobject_cast<TNewTaskForm*>(QApplication::activeModalWidget());
        // On expiry the open form is closed so that the modal loop returns; Done stays false, and
        // the caller's assertion reports the failure.
        if (deadline_.hasExpired()) {
            timer_.stop();
            if (form != nullptr) form->close();
            return;
        }
        // Until the modal widget is a visible TNewTaskForm there is nothing to answer, so the tick
        // just waits.
        if (form == nullptr || !form->isVisible()) return;
        auto* source = form->findChild<QLineEdit*>("edtSourceURL");
        // An empty field means the source has not been typed yet. The Resolving check therefore
        // first runs on a later tick, after the form has seen the text.
        if (source->text().isEmpty()) {
            source->setText(QString::fromStdString(source_));
            return;
        }
        if (form->Resolving()) return;
        // The timer stops and done_ is set before the click, so no later tick touches a form that
        // the click may already have closed.
        timer_.stop();
        done_ = true;
        form->findChild<QPushButton*>("btnOk")->click();
    }

    std::string source_;
    QDeadlineTimer deadline_;
    QTimer timer_;
    bool done_ = false;
};

// Each test gets its own temp folder, a started service process and a TDM connected to it. The
// commands and the main form sit on top of that TDM, and the views are attached with their
// automatic polling paused.
class TaskViewsServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty string from StartServiceAndClient means both service and client came up; any
        // other text is the failure message shown by the assertion.
        ASSERT_EQ(test::StartServiceAndClient(root_.path(), service_, dm_), "");
        commands_ = std::make_unique<TDMClientCommands>(*dm_);
        form_ = std::make_unique<TSorrelMainForm>(*commands_, dm_->SystemParam(), nullptr);
        // Dialogs opened through the commands get the main form as their parent, which is the
        // modal widget that TDialogHand looks for.
        commands_->SetDialogParent(form_.get());
        views_ = form_->AttachViews(*dm_);
        // The test runs the ticks itself.
        views_->PausePoll();
        form_->resize(1000, 700);
        form_->show();
        form_->FormCreate({});
        // Waits up to 10 s until GetTaskCount returns a non-negative count, before the test takes
        // the list and model pointers.
        ASSERT_TRUE(test::PollUntil([&] { return dm_->GetTaskCount() >= 0; }, 10s));
        list_ = views_->DownloadingList();
        model_ = &views_->DownloadingModel();
    }
    // The form is destroyed first because it was built on the commands and the TDM; the TDM is
    // then released while the service process and the temp folder still exist.
    void TearDown() override {
        form_.reset();
        dm_.reset();
    }

    // Ends with a slash so that tests can append a bare file name to get a destination path.
    std::string downDir() const { return (root_.path() / "down").string() + "/"; }

    // A person's request to the service has been answered and its answer taken.
    void drain() {
        (void)QTest::qWaitFor([&] { return !views_->RequestsWaiting(); }, 60000);
        QApplication::processEvents();
    }
    // One manual refresh, since the fixture paused the views' own polling. After each of the three
    // waits, pending events are processed so the answers reach the model before the next round.
    void tick() {
        views_->RefreshTick();
        // The snapshot, and the rows that came into view after it.
        for (int i = 0; i < 3; ++i) {
            (void)QTest::qWaitFor([&] { return !views_->PollPending(); }, 30000);
            QApplication::processEvents();
        }
        // Repainting the viewport synchronously makes the list draw the current model before the
        // caller reads cells or widgets.
        list_->viewport()->repaint();
        QApplication::processEvents();
    }
    // Ticks every 100 ms until pred holds.
    bool tickUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            tick();
            if (pred()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            QDeadlineTimer pause(100);
            while (!pause.hasExpired())
                QApplication::processEvents(QEventLoop::AllEvents, 10);
        }
    }
    // An index outside the model gives an invalid QVariant, which turns into an empty string
    // rather than failing.
    QString cell(int row, int column) const { return model_->index(row, column).data().toString(); }

    // Adds through the dialog that the add action opens (as Ctrl+N does).
    void addInDialog(const std::string& url) {
        // trigger() returns only when the modal dialog has closed, so the hand must be built first
        // to act inside that loop.
        TDialogHand hand(url);
        views_->Action("actNewTask")->trigger();
        // Done is false if the hand's deadline ran out and it closed the dialog itself.
        ASSERT_TRUE(hand.Done());
        // The action waits with the add until the service answered it.
        ASSERT_TRUE(QTest::qWaitFor([&] { return views_->Action("actNewTask")->isEnabled(); }, 60000));
        EXPECT_EQ(views_->CurrentPage(), TMainFormViews::pgDownloading);
    }

    test::TempFolder root_;
    std::unique_ptr<test::ServiceProcess> service_;
    std::unique_ptr<TDM> dm_;
    std::unique_ptr<TDMClientCommands> commands_;
    std::unique_ptr<TSorrelMainForm> form_;
    TMainFormViews* views_ = nullptr;
    QTableView* list_ = nullptr;
    TTaskListModel* model_ = nullptr;
};

// Checks the middle of a download as well as its end: a visible row, progress strictly between 0
// and 100, a filled block map, then the row gone and the full file on disk.
TEST_F(TaskViewsServiceTest, ADownloadAddedInTheDialogAppearsProgressesAndFinishes) {
    test::NginxServer nginx;
    // 24 MiB from the /slow/ path lets the test catch progress between the ends before the task
    // finishes.
    constexpr uint64_t kSize = 24ull * 1024 * 1024;
    test::WritePatternFile(nginx.www() / "film.bin", kSize);
    addInDialog(nginx.Url("/slow/film.bin"));

    ASSERT_TRUE(tickUntil([&] {
        return model_->rowCount() == 1 && cell(0, TTaskListModel::colFileName) == "film.bin";
    })) << service_->LogText();
    list_->selectRow(0);
    // The block map fills for the selected task, so the row is selected and the blocks tab is
    // shown before progress is polled.
    views_->DetailTabs()->setCurrentIndex(TMainFormViews::tabBlocks);
    // Progress between the ends is seen, with the block map of the selected task.
    double seen = -1;
    ASSERT_TRUE(tickUntil([&] {
        // If the task had already finished and its row is gone, the predicate keeps failing and
        // the message shows the last progress value seen.
        if (model_->rowCount() == 0) return false;
        seen = cell(0, TTaskListModel::colProgress).toDouble();
        return seen > 0 && seen < 100 && views_->BlockMap()->Grid()->CellCount() > 0;
    })) << seen;
    // The detail box shows the destination as the download folder plus the file name.
    EXPECT_EQ(form_->findChild<QLineEdit*>("edDestFile")->text().toStdString(), downDir() + "film.bin");
    EXPECT_EQ(TaskStateIndex(model_->StateTextOf(0)), TTaskListModel::tsDownloading);
    // Finished: the service lets the task go, the file is whole.
    ASSERT_TRUE(tickUntil([&] { return model_->rowCount() == 0; })) << service_->LogText();
    EXPECT_EQ(fs::file_size(downDir() + "film.bin"), kSize);
    // Once the task has left the list, the block map has no cells left.
    EXPECT_EQ(views_->BlockMap()->Grid()->CellCount(), 0);
}

TEST_F(TaskViewsServiceTest, DownloadsFromTheOtherServersFinishWholeThroughTheDialog) {
    // The same road against lighttpd and both FTP servers: faults hide behind the one server a test knows.
    test::LighttpdServer lighttpd;
    const std::vector<std::string> ftpNames = {"vsftpd", "proftpd"};
    std::vector<std::unique_ptr<test::FtpServer>> ftps;
    // An FTP server that cannot start is skipped with a printed reason, so the loop may cover only
    // lighttpd.
    for (const std::string& name : ftpNames)
        if (auto ftp = test::StartFtpServer(name))
            ftps.push_back(std::move(ftp));
        else
            std::printf("%s\n", test::FtpServerUnavailable(name).c_str());
    struct TSource {
        std::string url;
        fs::path file;
    };
    std::vector<TSource> sources = {{lighttpd.Url("/files/web.bin"), lighttpd.www() / "web.bin"}};
    for (size_t i = 0; i < ftps.size(); ++i) {
        // The files are named ftp0.bin, ftp1.bin and so on; the URL uses the server's own port and
        // its Path for that name.
        const std::string name = "ftp" + std::to_string(i) + ".bin";
        sources.push_back({"ftp://127.0.0.1:" + std::to_string(ftps[i]->port()) + ftps[i]->Path(name),
                           ftps[i]->root() / name});
    }
    // The extra 5 bytes put the size just past a whole number of MiB, so the short tail has to
    // arrive too.
    const uint64_t size = 3 * 1024 * 1024 + 5;
    for (const TSource& source : sources) {
        test::WritePatternFile(source.file, size);
        addInDialog(source.url);
        const std::string name = source.file.filename().string();
        // The row leaving the list alone is not enough; the destination file must also exist
        // before the hashes are compared.
        ASSERT_TRUE(tickUntil([&] { return fs::exists(downDir() + name) && model_->rowCount() == 0; }))
            << source.url << "\n"
            << service_->LogText();
        EXPECT_EQ(test::Sha1OfFile(downDir() + name), test::Sha1OfFile(source.file)) << source.url;
    }
}

TEST_F(TaskViewsServiceTest, ATaskIsPausedResumedAndRemovedWithItsFiles) {
    test::NginxServer nginx;
    // 96 MiB keeps the task downloading through the pause, resume and delete steps.
    test::WritePatternFile(nginx.www() / "long.bin", 96ull * 1024 * 1024);
    addInDialog(nginx.Url("/slow/long.bin"));
    ASSERT_TRUE(tickUntil([&] {
        return model_->rowCount() == 1 &&
               TaskStateIndex(model_->StateTextOf(0)) == TTaskListModel::tsDownloading;
    })) << service_->LogText();
    list_->selectRow(0);
    QApplication::processEvents();
    {
        // The sources tab lists the range workers under the task's file name, and paints the name.
        views_->DetailTabs()->setCurrentIndex(TMainFormViews::tabSources);
        auto* sources = form_->findChild<QTreeWidget*>("lvSources");
        ASSERT_NE(sources, nullptr);
        ASSERT_TRUE(tickUntil([&] {
            return sources->topLevelItemCount() > 0 && sources->topLevelItem(0)->text(0) == "long.bin";
        }));
        EXPECT_TRUE(sources->topLevelItem(0)->text(2).endsWith("/slow/long.bin"));
        // The grab covers only the first item within column 0. More than 10 pixels darker than
        // mid-gray count as proof that the name text was actually painted.
        QRect name = sources->visualItemRect(sources->topLevelItem(0));
        name.setWidth(sources->columnWidth(0));
        const QImage shot = sources->viewport()->grab(name).toImage();
        int inked = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x)
                inked += qGray(shot.pixel(x, y)) < 128 ? 1 : 0;
        EXPECT_GT(inked, 10);
        views_->DetailTabs()->setCurrentIndex(TMainFormViews::tabTaskInfo);
    }
    // While the task is downloading, stop is enabled; once stopped, only start is enabled.
    ASSERT_TRUE(views_->Action("actStopTask")->isEnabled());
    views_->Action("actStopTask")->trigger();
    ASSERT_TRUE(
        tickUntil([&] { return TaskStateIndex(model_->StateTextOf(0)) == TTaskListModel::tsStopped; }));
    EXPECT_TRUE(views_->Action("actStartTask")->isEnabled());
    EXPECT_FALSE(views_->Action("actStopTask")->isEnabled());
    // The temp file path comes from the detail box and must still exist while the task is stopped.
    const std::string temp = form_->findChild<QLineEdit*>("edTempFile")->text().toStdString();
    EXPECT_TRUE(fs::exists(temp)) << temp;

    // Resuming is accepted as any state other than stopped.
    views_->Action("actStartTask")->trigger();
    ASSERT_TRUE(
        tickUntil([&] { return TaskStateIndex(model_->StateTextOf(0)) != TTaskListModel::tsStopped; }));
    EXPECT_TRUE(views_->Action("actStopTask")->isEnabled());

    // Delete with the files: the row goes, and so does the data file.
    views_->OnConfirmDelete = [](bool, bool& deleteFiles) {
        // Setting deleteFiles asks for the task's files to go too, and returning true confirms the
        // delete without a prompt.
        deleteFiles = true;
        return true;
    };
    views_->Action("actDeleteTask")->trigger();
    // drain lets the delete request be answered before ticking starts, so the vanished row comes
    // from the service's answer.
    drain();
    ASSERT_TRUE(tickUntil([&] { return model_->rowCount() == 0; }));
    // The temp file may go a little after the row does, so its removal is polled for up to 10 s.
    EXPECT_TRUE(test::PollUntil([&] { return !fs::exists(temp); }, 10s)) << temp;
    EXPECT_FALSE(fs::exists(downDir() + "long.bin"));
}

TEST_F(TaskViewsServiceTest, ATaskDeletedWithoutItsFilesWaitsInTheBinAndComesBackThroughItsIndexFile) {
    test::NginxServer nginx;
    test::WritePatternFile(nginx.www() / "long.bin", 96ull * 1024 * 1024);
    addInDialog(nginx.Url("/slow/long.bin"));
    ASSERT_TRUE(tickUntil([&] {
        return model_->rowCount() == 1 &&
               TaskStateIndex(model_->StateTextOf(0)) == TTaskListModel::tsDownloading;
    })) << service_->LogText();
    list_->selectRow(0);
    // The details come with their own answer.
    QLineEdit* tempBox = form_->findChild<QLineEdit*>("edTempFile");
    // The details arrive in their own answer, so the test waits for the temp path to fill before
    // reading it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tempBox->text().isEmpty(); }, 30000));
    const std::string temp = tempBox->text().toStdString();

    // Deleted without Shift: the files stay and the record waits in the bin.
    views_->OnConfirmDelete = [](bool withFilesChoice, bool& deleteFiles) {
        // Triggering the action without Shift must not offer the delete-with-files choice.
        EXPECT_FALSE(withFilesChoice);
        deleteFiles = false;
        return true;
    };
    views_->Action("actDeleteTask")->trigger();
    drain();
    ASSERT_TRUE(tickUntil([&] { return model_->rowCount() == 0; }));
    TDBManager& db = *dm_->HistoryDB();
    // The bin record must carry the task's destination, temp file, size, source URL and index
    // file, and both files must still be on disk.
    const auto bin = db.OpenQuery("Select * From DelFileList");
    ASSERT_TRUE(bin);
    ASSERT_EQ(bin->Count(), 1);
    EXPECT_EQ(*bin->Field(0, "SrcFileState"), "0");
    EXPECT_EQ(*bin->Field(0, "DestFileName"), downDir() + "long.bin");
    EXPECT_EQ(*bin->Field(0, "TempFileName"), temp);
    EXPECT_EQ(*bin->Field(0, "FileSize"), std::to_string(96ull * 1024 * 1024));
    EXPECT_EQ(*bin->Field(0, "SourceUrl"), nginx.Url("/slow/long.bin"));
    const std::string index = *bin->Field(0, "IndexFileName");
    EXPECT_TRUE(fs::exists(temp)) << temp;
    EXPECT_TRUE(fs::exists(index)) << index;

    // The third child of the first top-level item opens the page whose list is RecycleList; its
    // history load must finish before rows are read.
    views_->PageTree()->setCurrentItem(views_->PageTree()->topLevelItem(0)->child(2));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !views_->HistoryLoading(); }, 30000));
    QTableView* recycle = views_->RecycleList();
    ASSERT_EQ(recycle->model()->rowCount(), 1);
    // Column 1 holds the file name and column 5 the record's state text.
    EXPECT_EQ(recycle->model()->index(0, 1).data().toString(), "long.bin");
    EXPECT_EQ(recycle->model()->index(0, 5).data().toString(), QStringLiteral("未完成的任务"));

    // Restored: the service takes the task back from its index file and goes on with it.
    recycle->selectRow(0);
    views_->Action("actRestoreDelInfo")->trigger();
    drain();
    EXPECT_EQ(views_->CurrentPage(), TMainFormViews::pgDownloading);
    ASSERT_TRUE(tickUntil([&] {
        return model_->rowCount() == 1 && cell(0, TTaskListModel::colFileName) == "long.bin";
    })) << service_->LogText();
    // After the restore, the record is gone both from the bin list and from the DelFileList table.
    EXPECT_EQ(recycle->model()->rowCount(), 0);
    const auto left = db.OpenQuery("Select count(*) From DelFileList");
    ASSERT_TRUE(left);
    EXPECT_EQ(*left->Rows[0][0], "0");

    // The restored task is removed with its files before the test ends, so it does not keep
    // downloading.
    views_->OnConfirmDelete = [](bool, bool& deleteFiles) {
        deleteFiles = true;
        return true;
    };
    list_->selectRow(0);
    views_->Action("actDeleteTask")->trigger();
    drain();
    ASSERT_TRUE(tickUntil([&] { return model_->rowCount() == 0; }));
}

// A task that failed before it had a data file leaves only its index; removed and restored, it comes
// back as the task it was, with no claim that its files are gone.
TEST_F(TaskViewsServiceTest, ARemovedTaskThatFailedBeforeItHadADataFileIsRestored) {
    test::NginxServer nginx;
    TDownTaskParam param;
    param.MainUrl = nginx.Url("/absent.bin");
    // The task is added straight through the TDM, without the dialog; the 404 path makes it fail
    // before any data file is written.
    ASSERT_TRUE(dm_->AddDownTask(param, false, false)) << service_->LogText();
    ASSERT_TRUE(tickUntil([&] {
        return model_->rowCount() == 1 && TaskStateIndex(model_->StateTextOf(0)) == TTaskListModel::tsFailed;
    })) << service_->LogText();
    // The reason in the window's language.
    EXPECT_EQ(model_->FailReasonOf(0), QStringLiteral("服务器上没有这个文件（HTTP 404）"));
    std::vector<QString> errors;
    // Errors are collected instead of shown, so the test can assert that the restore reported
    // none.
    views_->OnShowError = [&errors](const QString& text) { errors.push_back(text); };
    views_->OnConfirmDelete = [](bool, bool& deleteFiles) {
        deleteFiles = false;
        return true;
    };
    list_->selectRow(0);
    views_->Action("actDeleteTask")->trigger();
    drain();
    ASSERT_TRUE(tickUntil([&] { return model_->rowCount() == 0; }));
    TDBManager& db = *dm_->HistoryDB();
    const auto bin = db.OpenQuery("Select TempFileName, IndexFileName From DelFileList");
    ASSERT_TRUE(bin);
    ASSERT_EQ(bin->Count(), 1);
    // The failed task never made a temp file; only its index exists.
    EXPECT_FALSE(fs::exists(*bin->Field(0, "TempFileName")));
    EXPECT_TRUE(fs::exists(*bin->Field(0, "IndexFileName")));

    views_->PageTree()->setCurrentItem(views_->PageTree()->topLevelItem(0)->child(2));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !views_->HistoryLoading(); }, 30000));
    QTableView* recycle = views_->RecycleList();
    ASSERT_EQ(recycle->model()->rowCount(), 1);
    // The row is selected by a real mouse click on the file name cell rather than by selectRow.
    QTest::mouseClick(recycle->viewport(), Qt::LeftButton, {},
                      recycle->visualRect(recycle->model()->index(0, 1)).center());
    views_->Action("actRestoreDelInfo")->trigger();
    drain();
    EXPECT_TRUE(errors.empty()) << (errors.empty() ? "" : errors.front().toStdString());
    EXPECT_EQ(views_->CurrentPage(), TMainFormViews::pgDownloading);
    EXPECT_EQ(recycle->model()->rowCount(), 0);
    ASSERT_TRUE(tickUntil([&] {
        return model_->rowCount() == 1 && cell(0, TTaskListModel::colFileName) == "absent.bin";
    })) << service_->LogText();
}

TEST_F(TaskViewsServiceTest, AMissingFinishedFileIsDownloadedAgainThroughTheService) {
    test::NginxServer nginx;
    const uint64_t size = 2 * 1024 * 1024 + 3;
    test::WritePatternFile(nginx.www() / "again.bin", size);
    const std::string dest = downDir() + "again.bin";
    TDBManager& db = *dm_->HistoryDB();
    // Writes a finished history record for a destination that does not exist on disk; a negative
    // result means the save failed.
    ASSERT_GE(
        db.SaveDownHistory(0, dest, int64_t(size), "", 46000.5, 46000.6, nginx.Url("/again.bin"), "", 0, 0),
        0);
    views_->ShowView(TMainFormViews::pgFinished);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !views_->HistoryLoading(); }, 30000));
    views_->FinishedList()->selectRow(0);
    // Answers Yes when asked about the missing file, so opening it asks the service to download it
    // again.
    views_->OnMissingFile = [](const QString&) { return int(QMessageBox::Yes); };
    views_->Action("actOpenFile")->trigger();
    drain();
    EXPECT_EQ(views_->CurrentPage(), TMainFormViews::pgDownloading);
    // The finished record leaves the finished list once the download has been requested again.
    EXPECT_EQ(views_->FinishedList()->model()->rowCount(), 0);
    ASSERT_TRUE(tickUntil([&] { return fs::exists(dest) && model_->rowCount() == 0; }))
        << service_->LogText();
    EXPECT_EQ(test::Sha1OfFile(dest), test::Sha1OfFile(nginx.www() / "again.bin"));
    // The service writes the finished download into the history again.
    EXPECT_TRUE(test::PollUntil([&] { return db.FindDownHistoryId(dest) >= 0; }, 10s));
}

}  // namespace
}  // namespace sorrel
