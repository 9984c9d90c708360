// The one-second poll of the service (TViewsPoll) and the detail tabs it keeps current: the views build
// a query, the command module's request thread asks, and the snapshot it hands back is shown here.
#include <QHeaderView>
#include <QLabel>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableView>
#include <QTreeWidget>
#include <memory>

#include "client/channel/DataModulefrm.h"
#include "client/ui/QtText.h"
#include "client/ui/WindowPost.h"
#include "client/ui/widgets/FgBlockState.h"
#include "client/window/MainFormViews.h"
#include "client/window/TaskListModel.h"
#include "client/window/ViewsPoll.h"

namespace sorrel {
namespace {

// Grows the list with empty rows or shrinks it from the top to count rows.
void resizeList(QTreeWidget* list, int count) {
    // takeTopLevelItem hands the item's ownership back, so each one is deleted here; shrinking 7
    // rows to 4 drops the first three, and the callers rewrite every row that is left.
    while (list->topLevelItemCount() > count)
        delete list->takeTopLevelItem(0);
    while (list->topLevelItemCount() < count)
        list->addTopLevelItem(new QTreeWidgetItem);
}

}  // namespace

// The timer is not started here; it runs only once a Resume brings the pause depth to zero, and
// each timeout calls tick, not show_.
TViewsPoll::TViewsPoll(TDM& dm, const std::shared_ptr<TWindowPost>& post, std::function<void()> tick,
                       std::function<void(const TPollSnapshot& snapshot)> show)
    : dm_(dm), post_(post), show_(std::move(show)) {
    timer_.setObjectName("tmrRefresh");
    timer_.setInterval(1000);
    QObject::connect(&timer_, &QTimer::timeout, std::move(tick));
}

void TViewsPoll::Pause() {
    // Pauses nest: two Pauses and one Resume leave the timer stopped until the second Resume.
    ++pauseDepth_;
    timer_.stop();
}

void TViewsPoll::Resume() {
    // A Resume without a matching Pause cannot drive the depth below zero; at depth zero it simply
    // restarts the timer.
    if (pauseDepth_ > 0) --pauseDepth_;
    if (pauseDepth_ == 0) timer_.start();
}

void TViewsPoll::Ask(const TPollQuery& query) {
    // pending_ counts asks whose snapshot has not yet been shown, and RefreshTick skips whole
    // ticks while it is above zero.
    ++pending_;
    std::weak_ptr<TWindowPost> post = post_;
    dm_.Poll(query, [this, post](TPollSnapshot snapshot) {
        // The snapshot is moved into shared storage, so the posted closure captures only a pointer
        // to it.
        auto shared = std::make_shared<TPollSnapshot>(std::move(snapshot));
        // The gate drops the snapshot of views that are gone (and their poll with them).
        if (auto gate = post.lock())
            gate->Post([this, shared] {
                // The count drops before show_ runs, so askMissingRows, reached through the shown
                // snapshot, can ask again when this was the last outstanding answer.
                if (pending_ > 0) --pending_;
                show_(*shared);
            });
    });
}

void TViewsPoll::ResumeAfterServiceRestart() {
    // Only the names last seen running before the restart are wanted back, and only for the next
    // 60 seconds.
    resumeWanted_ = seenRunning_;
    // The restarted service lists its tasks within a few ticks; a task not back by then is left alone.
    resumeUntil_.setRemainingTime(60000);
}

// Returns true only when a wanted name turns up stopped inside the window: a running "a.iso" seen
// stopped 5 s after the restart is restarted once, one seen running is just dropped, and that true
// return skips the running-set update below.
bool TViewsPoll::NoteRow(const QString& name, bool running, bool stopped) {
    if (resumeWanted_.contains(name)) {
        // The deadline is noticed only when a wanted name is seen, and it then drops every wanted
        // name at once.
        if (resumeUntil_.hasExpired()) {
            resumeWanted_.clear();
        } else if (stopped) {
            resumeWanted_.remove(name);
            return true;
        } else if (running) {
            resumeWanted_.remove(name);
        }
    }
    // seenRunning_ keeps each shown name's latest running state for the next
    // ResumeAfterServiceRestart.
    if (running)
        seenRunning_.insert(name);
    else
        seenRunning_.remove(name);
    return false;
}

void TMainFormViews::PausePoll() {
    poll_->Pause();
}

void TMainFormViews::ResumePoll() {
    poll_->Resume();
}

bool TMainFormViews::PollPending() const {
    return poll_->Pending();
}

bool TMainFormViews::PollRunning() const {
    return poll_->Running();
}

void TMainFormViews::RefreshTick() {
    if (dm_.StopFlag().load()) return;
    // The last tick's answers are still to come (a silent service): this tick is skipped.
    if (poll_->Pending()) return;
    TPollQuery query = tickQuery();
    if (OnTickQuery) OnTickQuery(query);
    // tickQuery never sets Flow; only the OnTickQuery hook can add it.
    if (!query.Downloading && !query.Uploads && !query.Flow) {
        // Nothing to ask on this page; the status line follows what the last request found.
        serviceState_->setVisible(dm_.ServiceSilent());
        return;
    }
    ask(query);
}

int TMainFormViews::rowsOnScreen() const {
    // Counts a partly shown last row: a 250 px viewport with 24 px rows gives (250 + 23) / 24 =
    // 11; the max keeps the divisor at least 1.
    const int rowHeight = std::max(lvDownloading_->verticalHeader()->defaultSectionSize(), 1);
    return (lvDownloading_->viewport()->height() + rowHeight - 1) / rowHeight;
}

TPollQuery TMainFormViews::tickQuery() {
    TPollQuery query;
    if (page_ == pgDownloading) {
        query.Downloading = true;
        // rowAt gives -1 when no row is at the top, as in an empty list, so the first row asked is
        // 0.
        query.FirstRow = std::max(lvDownloading_->rowAt(0), 0);
        query.RowsOnScreen = rowsOnScreen();
        const uint32_t task = selectedTask();
        if (task != 0) {
            // Another task now standing at the selected row shows its details afresh.
            if (task != detailTask_) blockMapReset_ = true;
            // TaskInfo is asked only on the tick the selected task differs from detailTask_; other
            // ticks ask only for the open tab's sources or blocks.
            addDetails(query, task, task != detailTask_);
        } else {
            // With no selected task, task 0 clears the source list and the block map without
            // asking the service.
            RefreshSources(0);
            RefreshBlockMap(0);
        }
    }
    // Uploads are asked on any page, while the upload view exists and its tab is open.
    query.Uploads = uploadView_ && pcDetail_->currentIndex() == tabUploads;
    return query;
}

void TMainFormViews::addDetails(TPollQuery& query, uint32_t task, bool taskInfo) {
    query.Task = task;
    query.TaskInfo = taskInfo;
    // Only the detail tab now open is filled on this tick.
    query.Sources = pcDetail_->currentIndex() == tabSources;
    query.Blocks = pcDetail_->currentIndex() == tabBlocks;
}

void TMainFormViews::ask(const TPollQuery& query) {
    poll_->Ask(query);
}

void TMainFormViews::applySnapshot(const TPollSnapshot& snapshot) {
    const TPollQuery& query = snapshot.Query;
    // The page is checked again: the snapshot may land after the page has changed.
    if (query.Downloading && page_ == pgDownloading) {
        // askMissingRows sets AskCount false, so its answer fills rows without starting a new
        // tick.
        if (query.AskCount) model_->BeginTick(snapshot.Count);
        model_->SetRows(snapshot.FirstRow, snapshot.Rows);
        followRunningRows(snapshot);
        lvDownloading_->viewport()->update();
        // The reason of the task shown in the information follows each tick, as its row does.
        const std::vector<int> rows = selectedRows();
        // The reason is shown only while the detail task still stands at the first selected row
        // and that row has a state text.
        if (!rows.empty() && detailTask_ != 0 && model_->TaskIdOf(rows.front()) == detailTask_ &&
            !model_->StateTextOf(rows.front()).isEmpty())
            showFailReason(model_->FailReasonOf(rows.front()));
    }
    // Details only for the task still selected; another selection asked for its own.
    if (query.Task != 0 && query.Task == selectedTask()) {
        if (query.TaskInfo) showTaskDetailsText(query.Task, snapshot.TaskInfo);
        if (query.Sources) showSources(snapshot.Sources);
        if (query.Blocks) showBlockMap(snapshot.BlockStates);
    }
    if (query.Uploads && uploadView_) showUploads(snapshot.Uploads);
    // A silent service is named in the status line; the watch decides whether it is gone.
    serviceState_->setVisible(snapshot.ServiceSilent);
    // Actions are updated only after a tick that carried the task count.
    if (page_ == pgDownloading && query.AskCount) updateActions();
    if (query.Flow && OnTickSnapshot) OnTickSnapshot(snapshot);
    // Runs after every snapshot; it asks nothing while other answers are still pending.
    askMissingRows();
}

void TMainFormViews::ResumeAfterServiceRestart() {
    poll_->ResumeAfterServiceRestart();
}

void TMainFormViews::followRunningRows(const TPollSnapshot& snapshot) {
    for (int i = 0; i < static_cast<int>(snapshot.Rows.size()); ++i) {
        const int row = snapshot.FirstRow + i;
        // Empty texts are rows this snapshot did not deliver, and rows past the model's count are
        // ignored.
        if (snapshot.Rows[size_t(i)].empty() || row >= model_->rowCount()) continue;
        const QString name = model_->index(row, TTaskListModel::colFileName).data().toString();
        const int state = TaskStateIndex(model_->StateTextOf(row));
        const bool running = state == TTaskListModel::tsInit || state == TTaskListModel::tsWaiting ||
                             state == TTaskListModel::tsConnecting ||
                             state == TTaskListModel::tsDownloading || state == TTaskListModel::tsChecking;
        // A row whose task ID is 0 is never started.
        if (poll_->NoteRow(name, running, state == TTaskListModel::tsStopped)) {
            if (const uint32_t task = model_->TaskIdOf(row)) dm_.StartTask(task);
        }
    }
}

void TMainFormViews::askMissingRows() {
    // A tick that carried the count must have come first, so the model knows how many rows exist.
    if (page_ != pgDownloading || poll_->Pending() || !model_->TickHasCount() || dm_.StopFlag().load())
        return;
    const int first = lvDownloading_->rowAt(0);
    if (first < 0) return;
    // Clamped to the model's last row: first 40 with 11 rows on screen in a 45-row list gives last
    // 44.
    const int last = std::min(first + rowsOnScreen() - 1, model_->rowCount() - 1);
    int from = -1, to = -1;
    // One range covers every stale row: with rows 3 and 7 stale it asks rows 3 to 7, the current
    // rows between included.
    for (int row = first; row <= last; ++row) {
        if (model_->Current(row)) continue;
        if (from < 0) from = row;
        to = row;
    }
    if (from < 0) return;
    TPollQuery query;
    query.Downloading = true;
    query.AskCount = false;
    query.FirstRow = from;
    query.RowsOnScreen = to - from + 1;
    ask(query);
}

void TMainFormViews::RefreshSources(uint32_t task) {
    if (task == 0) {
        lvSources_->clear();
        return;
    }
    // A stand-alone ask without Downloading; applySnapshot shows its sources only if the task is
    // still selected.
    TPollQuery query;
    query.Task = task;
    query.Sources = true;
    ask(query);
}

void TMainFormViews::showSources(const std::vector<std::string>& texts) {
    const int count = static_cast<int>(texts.size());
    resizeList(lvSources_, count);
    // Every row from the last back to the first is rewritten, so the rows resizeList dropped leave
    // no old text behind.
    for (int i = count - 1; i >= 0; --i) {
        const std::string& text = texts[size_t(i)];
        QTreeWidgetItem* row = lvSources_->topLevelItem(i);
        if (row == nullptr) continue;
        row->setText(0, QStringFromUtf8(FileNamePartOf(TaskTextValue(text, "FileName"))));
        row->setText(1, QStringFromUtf8(TaskTextValue(text, "Speed")));
        row->setText(2, QStringFromUtf8(TaskTextValue(text, "Source")));
        row->setText(3, QStringFromUtf8(TaskTextValue(text, "Status")));
        row->setText(4, QStringFromUtf8(TaskTextValue(text, "RecvSize")));
    }
}

void TMainFormViews::RefreshUploads() {
    TPollQuery query;
    query.Uploads = true;
    ask(query);
}

void TMainFormViews::showUploads(const std::vector<std::string>& texts) {
    const int count = static_cast<int>(texts.size());
    if (count == 0) {
        lvUploads_->clear();
        return;
    }
    resizeList(lvUploads_, count);
    for (int i = count - 1; i >= 0; --i) {
        const std::string& text = texts[size_t(i)];
        QTreeWidgetItem* row = lvUploads_->topLevelItem(i);
        if (row == nullptr || text.empty()) continue;
        // The task ID is kept on the row's first column under TaskIdRole.
        row->setData(0, TTaskListModel::TaskIdRole,
                     QString::fromStdString(TaskTextValue(text, "TaskID")).toUInt());
        row->setText(0, QStringFromUtf8(FileNamePartOf(TaskTextValue(text, "FileName"))));
        const char* const keys[] = {"FileSize", "UserID", "Speed", "UpBytes", "NATType"};
        // The five keys fill columns 1 to 5 in order.
        for (int c = 0; c < 5; ++c)
            row->setText(c + 1, QStringFromUtf8(TaskTextValue(text, keys[c])));
    }
}

void TMainFormViews::RefreshBlockMap(uint32_t task) {
    if (task == 0) {
        blockMap_->ClearStates();
        blockMapReset_ = true;
        return;
    }
    TPollQuery query;
    query.Task = task;
    query.Blocks = true;
    ask(query);
}

void TMainFormViews::showBlockMap(const std::vector<uint8_t>& states) {
    // After a reset the whole map is drawn from the states; later snapshots only update it.
    if (blockMapReset_) {
        blockMap_->ShowAllStates(states);
        blockMapReset_ = false;
    } else {
        blockMap_->UpdateStates(states);
    }
}

void TMainFormViews::ShowTaskDetails(uint32_t task) {
    if (task == 0) {
        clearDetails();
        return;
    }
    TPollQuery query;
    // The task information is always asked here, together with whichever detail tab is open.
    addDetails(query, task, true);
    ask(query);
}

}  // namespace sorrel
