// TMainFormViews: the work area of the main window: the page tree, the three task pages (downloading,
// finished, recycle bin), the detail tabs (task information, block map, sources, uploads), the poll of
// the service every second, the window's actions with their tool buttons and menus.
//
// The downloading page holds no task data of its own: each tick the views say what they need (the
// count, the rows on screen, the selected task's details for the tab shown) and the command module's
// request thread asks the service and hands back one snapshot, which the views show (TTaskListModel
// reads only that). The window thread never waits on the poll; a tick whose snapshot has not come
// yet is skipped, so ticks never overlap, and the timer is paused while a stop, a delete or a move
// runs. The poll's own state (its timer, pauses, queries in flight and the resume after a restart) is
// TViewsPoll (ViewsPoll.h), which the views own. A person's own requests (move, import, delete, restore, open
// folder, add) go to the same request thread and their answers come back as queued calls: the window keeps
// taking clicks and keys meanwhile, and the list the request is about shows a busy cursor until it is
// answered.
//
// The finished and recycle pages show the history database's rows through THistoryListModel; their
// rows are read on a worker thread when the page is shown. The operations on them (delete, empty,
// restore, open, copy a link) run on the window thread, from the last row to the first; a row that
// fails stays listed and the person is told how many failed.
//
// Actions answered elsewhere (options, about, the shut-down-when-finished switch: MainFormDialogs.h; the
// floating window: MainFormFlow.h) are disabled until their part takes them over; those whose windows do
// not exist in this build (daily news) stay disabled; the help entries are hidden while their addresses
// (settings) are empty.
#pragma once

#include <QAction>
#include <QHash>
#include <QMenu>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/channel/ServicePoll.h"
#include "client/ui/ClientUtilsDesktop.h"
#include "client/window/HistoryListModel.h"

class QLabel;
class QLineEdit;
class QStackedWidget;
class QTabWidget;
class QTableView;
class QTreeWidget;
class QTreeWidgetItem;
class QUrl;
class QToolBar;

namespace sorrel {

class TDM;
class TSorrelMainForm;
class TWindowPost;
class TViewsPoll;
class TTaskListModel;
class TfrmBlockFlash;
class TShareForm;

class TMainFormViews : public QWidget {
    Q_OBJECT
public:
    enum TPage { pgNone = -1, pgDownloading, pgFinished, pgRecycle };
    enum TDetailTab { tabTaskInfo, tabBlocks, tabSources, tabUploads };

    TMainFormViews(TDM& dm, TSorrelMainForm& form, QWidget* parent);
    ~TMainFormViews() override;

    // Shows a page; the finished page with the tree node that asked for it (null: all rows).
    void ShowView(TPage page, QTreeWidgetItem* finishedNode = nullptr);
    TPage CurrentPage() const { return page_; }
    // One poll tick (the refresh timer runs it every second): asks, and shows the snapshot when it comes.
    void RefreshTick();
    // A tick's or a detail's answers are still to come.
    bool PollPending() const;
    // The finished page's rows from the history database, all or those of a kind node's type.
    void LoadDownHistory(QTreeWidgetItem* node);
    // The recycle bin's rows from the history database.
    void LoadRecycleBin();
    // The selected task's sources, block map or details, asked now and shown when they come; task 0
    // clears them at once.
    void RefreshSources(uint32_t task);
    void RefreshBlockMap(uint32_t task);
    void ShowTaskDetails(uint32_t task);
    // The details of a finished row (by its DownFileHis ID).
    void ShowHistoryDetails(int64_t id);
    void RefreshUploads();
    // The hidden upload view: the "P2P上传" tab and the downloading menu's properties entry; switching
    // it on shows the share manager.
    void SetUploadView(bool on);
    TShareForm* ShareForm() const { return shareForm_.get(); }
    bool UploadView() const { return uploadView_; }
    // A history page's rows are being read.
    bool HistoryLoading() const { return loader_->Busy(); }
    // The selection handler of the current list: details and the actions' enabled state.
    void SelectionChanged();
    // The service died and was started again: the tasks last seen running are started again as they
    // come back in the list (a restarted service keeps them stopped, but the person had them running).
    void ResumeAfterServiceRestart();
    // The whole history is being cleared off the window thread (the list follows when it is done).
    bool HistoryClearing() const { return clearing_; }
    // Records of the recycle bin (all, or the selected ones) are being deleted off the window thread.
    bool BinEmptying() const { return emptyingBin_; }
    // The poll timer: paused around stops, deletes and moves.
    void PausePoll();
    void ResumePoll();
    bool PollRunning() const;
    // The status line's note that the service does not answer (shown while it is silent).
    QLabel* ServiceStateLabel() const { return serviceState_; }

    // Imports task index files; a failure box when the last one failed. Used by the import action
    // after its file dialog.
    void ImportTaskFiles(const QStringList& files);
    // Deletes the selected downloading tasks, keeping their files unless deleteFiles (their records
    // are asked of the service first and go to the recycle bin; a task without one stays).
    void DeleteSelectedTasks(bool deleteFiles);
    // A person's request of these views is on its way to the service or back.
    bool RequestsWaiting() const { return !waiting_.isEmpty(); }
    // The selected finished rows: deleted with their files, or moved to the bin (the whole history is
    // cleared by clearHistory, in one go off the window thread).
    void DeleteHistoryRows(bool deleteFiles);
    // The selected recycled rows, with their files when asked, in one go off the window thread as
    // clearRecycled empties the whole bin (BinEmptying() until it is done).
    void DeleteRecycledRows(bool deleteFiles);
    // The selected recycled rows go back: a task through its index file, a finished row to the history.
    void RestoreRecycledRows();
    // A link to the selected finished file on the clipboard.
    void CopyLink();
    // Moves the selected task (direction 0 up, 1 down, 2 top, 3 bottom).
    void MoveSelectedTask(int direction);
    // A double click on a downloading row.
    void DownloadingRowActivated(int row);

    QAction* Action(const QString& name) const { return actions_.value(name); }
    TTaskListModel& DownloadingModel() { return *model_; }
    QTableView* DownloadingList() const { return lvDownloading_; }
    // How many pixels wider the downloading list must be to show every column at its width, the last
    // one at its natural width, with room for a scroll bar; 0 or less when it already does.
    int ColumnsShortfall() const;
    QTreeWidget* PageTree() const { return tvPages_; }
    QTabWidget* DetailTabs() const { return pcDetail_; }
    TfrmBlockFlash* BlockMap() const { return blockMap_; }
    QTreeWidget* SourceList() const { return lvSources_; }
    QTableView* FinishedList() const { return lvFinished_; }
    QTableView* RecycleList() const { return lvRecycle_; }
    QMenu& FileMenu() { return pmFile_; }
    QMenu& OptionMenu() { return pmOption_; }
    QMenu& HelpMenu() { return pmHelp_; }
    QMenu& DownloadingMenu() { return pmDownList_; }
    QMenu& FinishedMenu() { return pmFinished_; }
    QMenu& RecycleMenu() { return pmRecycle_; }
    QMenu& RecycleNodeMenu() { return pmRecycleNode_; }
    THistoryListModel& FinishedModel() { return *finishedModel_; }
    THistoryListModel& RecycleModel() { return *recycleModel_; }
    // The shut-down-when-finished flag (the check of actTaskFinishshutDown).
    bool ShutDownWhenFinished() const;

    // Seams for tests: the import's file dialog, the delete's confirmation (deleteFiles in/out; false
    // cancels) and the failure box.
    std::function<QStringList()> OnChooseImportFiles;
    std::function<bool(bool withFilesChoice, bool& deleteFiles)> OnConfirmDelete;
    std::function<void(const QString& text)> OnShowError;
    // The history and recycle confirmations with the "delete the files too" box (false cancels).
    std::function<bool(const QString& question, bool& deleteFiles)> OnAskWithFiles;
    // The missing-file choice: QMessageBox::Yes downloads again, No deletes the record, else nothing.
    std::function<int(const QString& path)> OnMissingFile;
    // How a file and a web page are opened (tests record them); false when no program took it.
    std::function<bool(const QUrl& url)> OnOpenUrl;
    // How "open folder" reaches the desktop's file manager (tests name their own opener).
    TFolderOpener FolderOpener;
    // What rides on the poll besides the pages (the floating window): its part of a tick's query, and
    // the tick's snapshot once it is shown.
    std::function<void(TPollQuery& query)> OnTickQuery;
    std::function<void(const TPollSnapshot& snapshot)> OnTickSnapshot;
    // A downloading task is about to be deleted.
    std::function<void(uint32_t task)> OnTaskDeleting;

protected:
    // Delete runs the list's delete; releasing Shift or a moving key refreshes the actions.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // MainFormViews.cpp: controls and pages
    void buildControls();
    QWidget* buildDetailArea();
    QTableView* buildList(const char* name, const QStringList& headers);
    void treeSelectionChanged();
    void clearDetails();
    void showFileType(const QString& path);
    // MainFormViewsPoll.cpp: the queries of the poll and the snapshots they bring
    TPollQuery tickQuery();
    // What the selected task's shown tab needs (details when they are for another task).
    void addDetails(TPollQuery& query, uint32_t task, bool taskInfo);
    void ask(const TPollQuery& query);
    void applySnapshot(const TPollSnapshot& snapshot);
    // Notes which fetched rows run, and starts those wanted after a restart.
    void followRunningRows(const TPollSnapshot& snapshot);
    void clearHistory(bool deleteFiles);
    void historyCleared(int failed);
    // Asks for the rows on screen that this tick has not brought (scrolled or grown into view).
    void askMissingRows();
    int rowsOnScreen() const;
    void showTaskDetailsText(uint32_t task, const std::string& text);
    // The failure reason's line of the task information: shown only when there is a reason.
    void showFailReason(const QString& reason);
    void showSources(const std::vector<std::string>& texts);
    void showBlockMap(const std::vector<uint8_t>& states);
    void showUploads(const std::vector<std::string>& texts);
    // MainFormViewsActions.cpp: actions, tool buttons, menus
    void buildActions();
    QAction* makeAction(const char* name, const char* caption, const char* category = nullptr);
    void buildMenus();
    void buildToolBar(QToolBar* bar);
    void hookFrame();
    void updateActions();
    void startSelected();
    void stopSelected();
    void newTask();
    void deleteOnPage();
    void openFolder();
    // The desktop's file manager on the file's folder with the file selected, when the file is there.
    void openFolderOf(const QString& path);
    // A person's request about `control` went out / was answered: a busy cursor on it meanwhile.
    void beginWaiting(QWidget* control);
    void endWaiting(QWidget* control);
    // MainFormViewsHistory.cpp
    void openFile();
    void redownload(int row);
    void importTasks();
    bool openUrl(const QUrl& url);
    // Tells the person that nothing on the desktop opens what they asked to open.
    void tellNoOpener(const QString& text);
    // The hash dialog of the selected finished file, with the row's download address.
    void checkHash();
    // MainFormViewsRecycle.cpp
    bool askWithFiles(const QString& question, bool& deleteFiles);
    void showError(const QString& text);
    // Tells how many rows failed (nothing when none did).
    void showFailures(int failed);
    void clearRecycled();
    // Deletes the bin's records named (all when none are) on binWorker_; binEmptied follows.
    void deleteBinRecords(std::optional<std::vector<int64_t>> ids, bool deleteFiles);
    void binEmptied(int failed, bool whole);
    // A task's record (the service's text) to the recycle bin, then the task goes (false: it stays).
    bool recycleTask(uint32_t task, const std::string& record);
    struct TRestoreItem;
    // The restore's second half, once the imports it needed were answered.
    void finishRestore(const std::vector<TRestoreItem>& items);
    // Reads a history page's rows now, on the window thread (the operations over every row).
    void loadNow(TPage page);
    THistoryListModel* pageModel() const;
    // The selected rows of the list shown, ascending.
    std::vector<int> selectedRows() const;
    // The path column of the first selected finished or recycle row.
    QString selectedRecordPath() const;
    // The record ID of a finished or recycle row (0 when none).
    int64_t recordIdAt(int row) const;
    uint32_t selectedTask() const;

    TDM& dm_;
    TSorrelMainForm& form_;
    TPage page_ = pgNone;
    QTreeWidget* tvPages_ = nullptr;
    QStackedWidget* pages_ = nullptr;
    QTableView* lvDownloading_ = nullptr;
    QTableView* lvFinished_ = nullptr;
    QTableView* lvRecycle_ = nullptr;
    TTaskListModel* model_ = nullptr;
    QTabWidget* pcDetail_ = nullptr;
    QWidget* taskInfo_ = nullptr;
    QLabel* imgFileIcon_ = nullptr;
    QLabel* lblFileName_ = nullptr;
    QLabel* lblFileType_ = nullptr;
    QLabel* lblFileSize_ = nullptr;
    QLabel* lblTempFile_ = nullptr;
    QLabel* lblSourceUrl_ = nullptr;
    QLineEdit* edDestFile_ = nullptr;
    QLineEdit* edTempFile_ = nullptr;
    QLineEdit* edSourceUrl_ = nullptr;
    QLabel* lblFailReason_ = nullptr;
    QLineEdit* edFailReason_ = nullptr;
    TfrmBlockFlash* blockMap_ = nullptr;
    QTreeWidget* lvSources_ = nullptr;
    QTreeWidget* lvUploads_ = nullptr;
    QWidget* tsUploads_ = nullptr;
    THistoryListModel* finishedModel_ = nullptr;
    THistoryListModel* recycleModel_ = nullptr;
    QLabel* lblTitle_ = nullptr;
    QLabel* serviceState_ = nullptr;
    bool uploadView_ = false;
    // Coalesces the asks for rows that came into view.
    QTimer rowsInView_;
    // The controls with a person's request on its way, and how many each has.
    QHash<QWidget*, int> waiting_;
    std::shared_ptr<TWindowPost> post_;
    // The poll's tick, pauses, queries in flight and the resume after a restart.
    std::unique_ptr<TViewsPoll> poll_;
    bool blockMapReset_ = true;
    uint32_t detailTask_ = 0;
    QHash<QString, QAction*> actions_;
    QMenu pmFile_, pmOpen_, pmOption_, pmHelp_, pmDownList_, pmFinished_, pmRecycle_, pmRecycleNode_;
    // Its own top-level window (a taskbar button of its own), made when the upload view is first on.
    std::unique_ptr<TShareForm> shareForm_;
    // Clears the history; joined by the destructor after the gate it reports through is closed.
    std::thread clearWorker_;
    bool clearing_ = false;
    // Deletes records of the recycle bin; joined as clearWorker_ is.
    std::thread binWorker_;
    bool emptyingBin_ = false;
    // Records went to the bin (or its list is being read) since its list was last read, so an empty
    // list does not mean an empty bin.
    bool binChanged_ = false;
    // Last: its worker hands rows to this object and is joined first.
    std::unique_ptr<THistoryLoader> loader_;
};

}  // namespace sorrel
