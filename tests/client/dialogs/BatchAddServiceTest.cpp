// The batch dialog against the real SorrelSrv (its own data folder) and a real nginx, driven as a person
// does (offscreen Qt): a batch handed over through the shared block, the first file through the
// new-task dialog and "确定" to the same settings, so the rest go into its folder without dialogs; a
// new-task dialog cancelled in the middle; cancelling while the rest are being sent.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "client/app/DMClientCommands.h"
#include "client/channel/DataModulefrm.h"
#include "client/channel/MainFormMessages.h"
#include "client/dialogs/NewTaskAllfrm.h"
#include "client/dialogs/NewTaskfrm.h"
#include "client/ui/SharedTaskMemory.h"
#include "client/window/MainForm.h"
#include "support/ModalScript.h"
#include "support/ServiceProcess.h"
#include "support/ServiceStart.h"
#include "support/TestEnv.h"
#include "support/TestServers.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class BatchAddServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(test::StartServiceAndClient(root_.path(), service_, dm_), "");
        ASSERT_TRUE(block_.Open(blockName_));
        commands_ = std::make_unique<TDMClientCommands>(*dm_);
        form_ = std::make_unique<TSorrelMainForm>(*commands_, dm_->SystemParam(), &block_);
        commands_->SetDialogParent(form_.get());
        QObject::connect(form_.get(), &TSorrelMainForm::ShowPage,
                         [this](int page) { shownPages_.insert(page); });
        ASSERT_TRUE(test::PollUntil([&] { return dm_->GetTaskCount() >= 0; }, 10s));
        BatchCancel = false;
    }
    void TearDown() override {
        form_.reset();
        commands_.reset();
        dm_.reset();
        shm_unlink(blockName_.c_str());
        BatchCancel = false;
    }

    // Links to a large file served slowly (so no task finishes and leaves the list while the test
    // looks), each address its own, named "文件<i>.bin" in their texts.
    TSharedBatch batchOf(int count) {
        TSharedBatch batch{nginx_.Url("/page.html"), {}};
        for (int i = 0; i < count; ++i) {
            // The first few each a file of its own, so a file's dialog shows which file it is.
            const std::string name = "big" + std::to_string(i < 8 ? i : 0) + ".bin";
            if (!fs::exists(nginx_.www() / name)) {
                std::ofstream(nginx_.www() / name).close();
                fs::resize_file(nginx_.www() / name, 1ull << 30);
            }
            batch.Links.push_back({nginx_.Url("/slow/" + name + "?n=" + std::to_string(i)),
                                   "文件" + std::to_string(i) + ".bin"});
        }
        return batch;
    }
    static std::vector<std::string> itemsOf(const TSharedBatch& batch) {
        std::vector<std::string> items{batch.PageUrl};
        for (const auto& [address, text] : batch.Links) {
            items.push_back(address);
            items.push_back(text);
        }
        return items;
    }

    // The destinations of the service's tasks, in its order.
    std::vector<std::string> destinations() {
        std::vector<std::string> out;
        const int32_t count = dm_->GetTaskCount();
        for (int32_t i = 0; i < count; ++i)
            out.push_back(test::TaskTextValue(dm_->GetTaskInfoByIndex(i), "FileName"));
        return out;
    }

    // The batch dialog, once filled: checks what it lists, keeps it and presses "下载".
    static TModalScript::Step pressDownload(size_t listed, QPointer<TNewTaskAllForm>& batch) {
        return [listed, &batch](QWidget* modal) {
            auto* form = qobject_cast<TNewTaskAllForm*>(modal);
            if (form == nullptr || !form->Filled()) return false;
            EXPECT_EQ(size_t(form->findChild<QTreeWidget*>("lvFile")->topLevelItemCount()), listed);
            batch = form;
            QTest::mouseClick(form->findChild<QPushButton*>("btnOK"), Qt::LeftButton);
            return true;
        };
    }
    // A file's new-task dialog: optionally types another folder, waits for the preview, presses a button.
    static TModalScript::Step newTaskDialog(const char* button, std::string folder = {}) {
        return [button, folder, typed = false](QWidget* modal) mutable {
            auto* form = qobject_cast<TNewTaskForm*>(modal);
            if (form == nullptr) return false;
            if (!typed && !folder.empty()) {
                QLineEdit* box = form->findChild<QComboBox*>("edtSavePath")->lineEdit();
                box->selectAll();
                QTest::keyClick(box, Qt::Key_Delete);
                TypeText(box, QString::fromStdString(folder));
            }
            typed = true;
            if (form->Resolving()) return false;
            QTest::mouseClick(form->findChild<QPushButton*>(button), Qt::LeftButton);
            return true;
        };
    }
    // The same-settings question, answered with the button of that caption.
    static TModalScript::Step sameSettings(const char* caption) {
        return [caption](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            if (box == nullptr) return false;
            EXPECT_EQ(box->text(), QStringLiteral("是否使用相同配置？"));
            EXPECT_EQ(box->windowTitle(), QStringLiteral("批量下载"));
            for (QAbstractButton* b : box->buttons())
                if (b->text() == QString::fromUtf8(caption)) QTest::mouseClick(b, Qt::LeftButton);
            return true;
        };
    }

    test::TempFolder root_;
    test::NginxServer nginx_;
    std::unique_ptr<test::ServiceProcess> service_;
    std::unique_ptr<TDM> dm_;
    std::string blockName_ = "/sorrel-test-batch-" + std::to_string(getpid());
    TSharedTaskMemory block_;
    std::unique_ptr<TDMClientCommands> commands_;
    std::unique_ptr<TSorrelMainForm> form_;
    std::set<int> shownPages_;
};

TEST_F(BatchAddServiceTest, HandedOverBatchGoesIntoTheFirstFilesFolderAfterTheSameSettings) {
    TSharedBatch batch = batchOf(5);
    // Links that are no downloads are not listed.
    batch.Links.insert(batch.Links.begin() + 2, {"javascript:void(0)", "script.bin"});
    batch.Links.push_back({"/etc/passwd", "passwd.bin"});
    ASSERT_TRUE(WriteSharedPayload(block_.Data(), 2, 0, EncodeSharedBatch(batch)));
    const std::string other = (root_.path() / "other").string() + "/";

    QPointer<TNewTaskAllForm> dialog;
    TModalScript script({pressDownload(5, dialog), newTaskDialog("btnOk", other), sameSettings("确定")});
    TInstanceMessage notice;
    notice.Msg = WM_SHARED_TASK;
    form_->HandleMessage(notice);
    EXPECT_EQ(block_.Kind(), 0);
    ASSERT_TRUE(QtPollUntil([&] { return script.Finished() == 3 && dialog.isNull(); }, 90s))
        << script.Finished() << " " << script.TimedOut();
    ASSERT_FALSE(script.TimedOut());

    ASSERT_TRUE(test::PollUntil([&] { return dm_->GetTaskCount() == 5; }, 10s)) << dm_->GetTaskCount();
    std::set<std::string> got;
    for (const std::string& dest : destinations())
        got.insert(dest);
    // The first file is named as its dialog's preview found it on the server.
    std::set<std::string> want{other + "big0.bin"};
    for (int i = 1; i < 5; ++i)
        want.insert(other + "文件" + std::to_string(i) + ".bin");
    EXPECT_EQ(got, want);
    QApplication::processEvents();
    EXPECT_EQ(shownPages_, std::set<int>{1});
}

// Cancelling the third file's new-task dialog: the first two (each accepted, the same settings
// declined) are added and the adding stops.
TEST_F(BatchAddServiceTest, CancellingAFilesDialogStopsTheBatch) {
    QPointer<TNewTaskAllForm> dialog;
    TModalScript script({pressDownload(5, dialog), newTaskDialog("btnOk"), sameSettings("取消"),
                         newTaskDialog("btnOk"), sameSettings("取消"), newTaskDialog("btnCancel")});
    commands_->ShowBatchDialog(itemsOf(batchOf(5)));
    ASSERT_FALSE(script.TimedOut()) << script.Finished();
    EXPECT_EQ(script.Finished(), 6u);
    const std::string down = (root_.path() / "down").string() + "/";
    EXPECT_EQ(destinations(), (std::vector<std::string>{down + "big0.bin", down + "big1.bin"}));
}

// Cancelling while the rest go without dialogs: the adding stops at once, what was sent stays, and the
// dialog showed the count added.
TEST_F(BatchAddServiceTest, CancellingWhileSendingStopsTheAdding) {
    constexpr size_t kLinks = 600;
    size_t doneAtEnd = 0;
    size_t addedAtEnd = 0;
    QString shownCount;
    int progress = 0;
    QPointer<TNewTaskAllForm> dialog;
    auto pressDownloadAndWatch = pressDownload(kLinks, dialog);
    TModalScript script({[&](QWidget* modal) {
                             if (!pressDownloadAndWatch(modal)) return false;
                             const TAddTaskThread* adder = dialog->Adder();
                             QObject::connect(adder, &TAddTaskThread::Progress, dialog, [&] {
                                 shownCount = dialog->findChild<QLabel*>("lblTotal")->text();
                                 // The first file's own step, then the first chunk handed over.
                                 if (++progress == 2)
                                     QTest::mouseClick(dialog->findChild<QPushButton*>("btnCancel"),
                                                       Qt::LeftButton);
                             });
                             QObject::connect(adder, &TAddTaskThread::Finished, dialog, [&, adder] {
                                 doneAtEnd = adder->Done();
                                 addedAtEnd = adder->Added();
                             });
                             return true;
                         },
                         newTaskDialog("btnOk"), sameSettings("确定")});
    commands_->ShowBatchDialog(itemsOf(batchOf(kLinks)));
    ASSERT_FALSE(script.TimedOut()) << script.Finished();
    ASSERT_GE(progress, 2);
    EXPECT_GE(addedAtEnd, 1u);
    EXPECT_LT(doneAtEnd, kLinks);
    EXPECT_LE(doneAtEnd, 1 + 2 * TAddTaskThread::kSendChunk);
    EXPECT_TRUE(shownCount.endsWith(QStringLiteral("共600个文件"))) << shownCount.toStdString();
    // The service holds exactly what the dialog counted as added.
    EXPECT_EQ(dm_->GetTaskCount(), int32_t(addedAtEnd));
}

}  // namespace
}  // namespace sorrel
