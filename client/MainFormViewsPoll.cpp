// The one-second poll of the service and the detail tabs it keeps current.
#include <QHeaderView>
#include <QLabel>
#include <QTabWidget>
#include <QTableView>
#include <QTreeWidget>

#include "client/DataModulefrm.h"
#include "client/MainFormViews.h"
#include "client/TaskListModel.h"
#include "client/widgets/FgBlockState.h"

namespace sorrel {
namespace {

QString utf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Grows the list with empty rows or shrinks it from the top to count rows.
void resizeList(QTreeWidget* list, int count) {
    while (list->topLevelItemCount() > count)
        delete list->takeTopLevelItem(0);
    while (list->topLevelItemCount() < count)
        list->addTopLevelItem(new QTreeWidgetItem);
}

}  // namespace

void TMainFormViews::PausePoll() {
    ++pauseDepth_;
    refresh_.stop();
}

void TMainFormViews::ResumePoll() {
    if (pauseDepth_ > 0) --pauseDepth_;
    if (pauseDepth_ == 0 && !inTick_) refresh_.start();
}

void TMainFormViews::RefreshTick() {
    if (dm_.StopFlag().load()) return;
    // Ticks never overlap: a request inside may run the event loop of a dialog.
    refresh_.stop();
    inTick_ = true;
    pollService();
    // A silent service is named in the status line; the watch decides whether it is gone.
    serviceState_->setVisible(dm_.ServiceSilent());
    inTick_ = false;
    if (pauseDepth_ == 0) refresh_.start();
}

void TMainFormViews::pollService() {
    // Once a request goes unanswered, the tick asks nothing more: a stopped service costs one wait.
    TDM::TPollScope scope(dm_);
    if (page_ == pgDownloading) {
        const int32_t count = dm_.GetTaskCount();
        model_->BeginTick(count);
        if (count >= 0) {
            // Only the rows on screen are asked for; rows scrolled into view later ask when drawn.
            const int first = lvDownloading_->rowAt(0);
            int last = lvDownloading_->rowAt(lvDownloading_->viewport()->height() - 1);
            if (last < 0) last = model_->rowCount() - 1;
            if (first >= 0) model_->FetchRows(first, last);
        }
        const uint32_t task = selectedTask();
        if (task != 0 && task != detailTask_) {
            // Another task now stands at the selected row.
            blockMapReset_ = true;
            ShowTaskDetails(task);
        }
        if (task != 0) {
            if (pcDetail_->currentIndex() == tabSources)
                RefreshSources(task);
            else if (pcDetail_->currentIndex() == tabBlocks)
                RefreshBlockMap(task);
        } else {
            RefreshSources(0);
            RefreshBlockMap(0);
        }
        updateActions();
    }
    if (uploadView_ && pcDetail_->currentIndex() == tabUploads) RefreshUploads();
}

void TMainFormViews::RefreshSources(uint32_t task) {
    if (task == 0) {
        lvSources_->clear();
        return;
    }
    const int32_t count = std::max(dm_.GetSourceCount(task), 0);
    resizeList(lvSources_, count);
    for (int32_t i = count - 1; i >= 0; --i) {
        const std::string text = dm_.GetSourceInfo(task, i);
        QTreeWidgetItem* row = lvSources_->topLevelItem(i);
        if (row == nullptr) continue;
        row->setText(0, utf8(FileNamePartOf(TaskTextValue(text, "FileName"))));
        row->setText(1, utf8(TaskTextValue(text, "Speed")));
        row->setText(2, utf8(TaskTextValue(text, "Source")));
        row->setText(3, utf8(TaskTextValue(text, "Status")));
        row->setText(4, utf8(TaskTextValue(text, "RecvSize")));
    }
}

void TMainFormViews::RefreshUploads() {
    const int32_t count = std::max(dm_.GetUploadCount(), 0);
    if (count == 0) {
        lvUploads_->clear();
        return;
    }
    resizeList(lvUploads_, count);
    for (int32_t i = count - 1; i >= 0; --i) {
        const std::string text = dm_.GetUploadInfoByIndex(i);
        QTreeWidgetItem* row = lvUploads_->topLevelItem(i);
        if (row == nullptr || text.empty()) continue;
        row->setData(0, TTaskListModel::TaskIdRole,
                     QString::fromStdString(TaskTextValue(text, "TaskID")).toUInt());
        row->setText(0, utf8(FileNamePartOf(TaskTextValue(text, "FileName"))));
        const char* const keys[] = {"FileSize", "UserID", "Speed", "UpBytes", "NATType"};
        for (int c = 0; c < 5; ++c)
            row->setText(c + 1, utf8(TaskTextValue(text, keys[c])));
    }
}

void TMainFormViews::RefreshBlockMap(uint32_t task) {
    if (task == 0) {
        blockMap_->ClearStates();
        blockMapReset_ = true;
        return;
    }
    const std::vector<uint8_t> states = dm_.GetBlockStates(task);
    if (blockMapReset_) {
        blockMap_->ShowAllStates(states);
        blockMapReset_ = false;
    } else {
        blockMap_->UpdateStates(states);
    }
}

}  // namespace sorrel
