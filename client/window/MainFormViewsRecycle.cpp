// How tasks and finished rows go to the recycle bin or away with their files, and how recycled records
// are deleted or restored. Every operation over several rows runs from the last row to the first and
// goes on after a row that failed; a failed row stays listed, and the person is told how many failed.
// A row's record and list row go only after its file work succeeded, so nothing is lost on the way.
#include <QApplication>
#include <QMessageBox>
#include <QTableView>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "client/channel/DataModulefrm.h"
#include "client/legacy/RecordedFiles.h"
#include "client/ui/ServiceAsk.h"
#include "client/ui/WindowPost.h"
#include "client/ui/widgets/MsgDialogs.h"
#include "client/window/MainForm.h"
#include "client/window/MainFormViews.h"
#include "client/window/TaskListModel.h"
#include "common/CommonFunc.h"
#include "platform/DebugLog.h"

namespace sorrel {
namespace {

int64_t numberOrZero(const std::optional<std::string>& text) {
    return text ? std::strtoll(text->c_str(), nullptr, 10) : 0;
}

// A time the history database or the service wrote ("yyyy-mm-dd hh:nn:ss"); now when it is none.
TDateTime timeOf(const std::optional<std::string>& text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (text && std::sscanf(text->c_str(), "%d-%d-%d %d%*c%d%*c%d", &y, &mo, &d, &h, &mi, &s) == 6 &&
        y >= 1900 && mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h < 24 && mi < 60 && s < 60) {
        return EncodeDateTime(y, mo, d, h, mi, s, 0);
    }
    return Now();
}

std::optional<std::string> value(const std::string& text, const char* key) {
    // A key the service did not send stays none, so a default can take its place.
    const std::string line = std::string("\n") + key + "=";
    if (text.rfind(std::string(key) + "=", 0) != 0 && text.find(line) == std::string::npos)
        return std::nullopt;
    return TaskTextValue(text, key);
}

// The index file of a recycled task: the one the record names, else the one the service would name
// for its destination.
std::string indexFileOf(const std::string& named, const std::string& dest) {
    if (!named.empty()) return named;
    const size_t slash = dest.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : dest.substr(0, slash + 1);
    return folder + ReplaceInvalidFileNameChars(dest.substr(slash + 1) + ".sdd", false);
}

std::string indexFileOf(const TSQLiteTable& record) {
    return indexFileOf(record.Field(0, "IndexFileName").value_or(""),
                       record.Field(0, "DestFileName").value_or(""));
}

// A recycled record's files, removed: an unfinished task leaves its data file and its index, a
// finished one its file. False when one of them could not be removed.
bool removeRecycledFiles(bool finished, const std::string& temp, const std::string& dest,
                         const std::string& index) {
    if (finished) return RemoveRecordedFileIfNamed(dest);
    const bool data = RemoveRecordedFileIfNamed(temp);
    return RemoveRecordedFileIfNamed(indexFileOf(index, dest)) && data;
}

// Deletes records of the bin off the window thread: those named (IDs ascending), or all there when it
// starts when none are named. They go in one transaction, each after its files when they are to go
// too (a record whose file stays, stays). The count of records that stayed.
int deleteFromBin(TDBManager& db, bool deleteFiles, const std::optional<std::vector<int64_t>>& named) {
    struct TBinRow {
        int64_t Id = 0;
        bool Finished = false;
        std::string Temp, Dest, Index;
    };
    const char* const error =
        named ? "[Sorrel] Delete File From Recycled Error" : "[Sorrel] Clear Recycled Error";
    std::vector<TBinRow> rows;
    const auto text = [](const TSQLiteRow& row, int column) {
        const auto value = row.Text(column);
        return value ? std::string(*value) : std::string();
    };
    if (!db.QueryRows("Select ID, SrcFileState, TempFileName, DestFileName, IndexFileName From DelFileList",
                      {}, [&](const TSQLiteRow& row) {
                          rows.push_back({row.Integer(0), row.Integer(1) != 0, text(row, 2), text(row, 3),
                                          text(row, 4)});
                          return true;
                      })) {
        OutputDebugString(error);
        if (named) return static_cast<int>(named->size());
        const auto left = db.OpenQuery("Select count(*) From DelFileList");
        return left && !left->Rows.empty() ? static_cast<int>(numberOrZero(left->Rows[0][0])) : 0;
    }
    std::vector<int64_t> gone;
    int failed = 0;
    for (const TBinRow& row : rows) {
        if (named && !std::binary_search(named->begin(), named->end(), row.Id)) continue;
        if (!deleteFiles || removeRecycledFiles(row.Finished, row.Temp, row.Dest, row.Index)) {
            gone.push_back(row.Id);
        } else {
            OutputDebugString(error);
            ++failed;
        }
    }
    if (!db.DeleteDeletedRecords(gone)) {
        OutputDebugString(error);
        failed += static_cast<int>(gone.size());
    }
    return failed;
}

// Clears the whole history: without the files, every row goes to the bin in one transaction; with
// them, each named file is removed and the rows whose file went are deleted in one transaction. Runs
// off the window thread; the count of rows that stayed.
int clearDownHistory(TDBManager& db, bool deleteFiles) {
    const auto countLeft = [&db] {
        const auto left = db.OpenQuery("Select count(*) From DownFileHis");
        return left && !left->Rows.empty() ? static_cast<int>(numberOrZero(left->Rows[0][0])) : 0;
    };
    if (!deleteFiles) {
        if (db.MoveDownHistoryToRecycleBin(Now())) return 0;
        OutputDebugString("[Sorrel] Clear Down His Error");
        return countLeft();
    }
    std::vector<std::pair<int64_t, std::string>> rows;
    db.QueryRows("Select ID, FileName From DownFileHis", {}, [&rows](const TSQLiteRow& row) {
        const auto name = row.Text(1);
        rows.emplace_back(row.Integer(0), name ? std::string(*name) : std::string());
        return true;
    });
    std::vector<int64_t> gone;
    for (const auto& [id, name] : rows) {
        if (RemoveRecordedFileIfNamed(name))
            gone.push_back(id);
        else
            OutputDebugString("[Sorrel] Delete Down His Error");
    }
    if (!db.DeleteDownHistoryRows(gone)) OutputDebugString("[Sorrel] Clear Down His Error");
    return countLeft();
}

}  // namespace

void TMainFormViews::clearHistory(bool deleteFiles) {
    TDBManager* db = dm_.HistoryDB();
    if (db == nullptr || clearing_) return;
    clearing_ = true;
    actions_.value("actClearDownHis")->setEnabled(false);
    if (clearWorker_.joinable()) clearWorker_.join();  // the last clear, long done
    std::weak_ptr<TWindowPost> post = post_;
    clearWorker_ = std::thread([this, db, deleteFiles, post] {
        const int failed = clearDownHistory(*db, deleteFiles);
        if (auto gate = post.lock()) gate->Post([this, failed] { historyCleared(failed); });
    });
}

void TMainFormViews::historyCleared(int failed) {
    clearing_ = false;
    binChanged_ = true;
    // What is left (the rows that failed) is read again.
    if (page_ == pgFinished) loadNow(pgFinished);
    SelectionChanged();
    showFailures(failed);
}

bool TMainFormViews::askWithFiles(const QString& question, bool& deleteFiles) {
    if (OnAskWithFiles) return OnAskWithFiles(question, deleteFiles);
    return ShowCheckBoxDialog(&form_, QStringLiteral("提示"), question, QMessageBox::Question,
                              QMessageBox::Ok | QMessageBox::Cancel,
                              {QStringLiteral("确定"), QStringLiteral("取消")},
                              QStringLiteral("同时删除文件(&D)"), deleteFiles) == QMessageBox::Ok;
}

void TMainFormViews::showError(const QString& text) {
    if (OnShowError)
        OnShowError(text);
    else
        QMessageBox::critical(&form_, QStringLiteral("错误"), text);
}

void TMainFormViews::showFailures(int failed) {
    if (failed > 0) showError(QStringLiteral("有 %1 条记录未能完成操作，它们仍留在列表中。").arg(failed));
}

void TMainFormViews::DeleteSelectedTasks(bool deleteFiles) {
    // The tasks are taken now, from the last row to the first: a snapshot that lands while their
    // records are asked for may move the rows.
    std::vector<uint32_t> tasks;
    const std::vector<int> rows = selectedRows();
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        if (const uint32_t task = model_->TaskIdOf(*it)) tasks.push_back(task);
    if (tasks.empty()) return;
    PausePoll();
    if (deleteFiles) {
        for (const uint32_t task : tasks) {
            if (OnTaskDeleting) OnTaskDeleting(task);
            dm_.DeleteTask(task, true);
        }
        ResumePoll();
        updateActions();
        return;
    }
    // Each task's record goes to the recycle bin before the task goes: the records are asked from the
    // request thread, and the tasks go when they are back.
    beginWaiting(lvDownloading_);
    TDM& dm = dm_;
    AskService(
        dm, this,
        [&dm, tasks] {
            std::vector<std::string> records;
            for (const uint32_t task : tasks)
                records.push_back(dm.GetFinishedTaskRecord(task));
            return records;
        },
        std::vector<std::string>{},
        [this, tasks](const std::vector<std::string>& records) {
            int failed = 0;
            for (size_t i = 0; i < tasks.size(); ++i) {
                if (OnTaskDeleting) OnTaskDeleting(tasks[i]);
                if (!recycleTask(tasks[i], i < records.size() ? records[i] : std::string())) ++failed;
            }
            endWaiting(lvDownloading_);
            ResumePoll();
            updateActions();
            showFailures(failed);
        });
}

bool TMainFormViews::recycleTask(uint32_t task, const std::string& text) {
    // Without its record (no reply) or a place to keep it, the task stays, so nothing is lost.
    TDBManager* db = dm_.HistoryDB();
    if (text.empty() || db == nullptr) {
        OutputDebugString("client: no record of task " + std::to_string(task) + "; it stays");
        return false;
    }
    const TDateTime now = Now();
    TDeletedRecord r;
    r.ResType = static_cast<int>(numberOrZero(value(text, "ResType")));
    r.DestFileName = TaskTextValue(text, "FileName");
    r.FileName = FileNamePartOf(r.DestFileName);
    r.FileSize = numberOrZero(value(text, "FileSizeEx"));
    r.FileHash = TaskTextValue(text, "BrenmoorHash");
    r.SourceUrl = TaskTextValue(text, "MainUrl");
    r.RefererUrl = TaskTextValue(text, "RefererUrl");
    r.TempFileName = TaskTextValue(text, "TempFileName");
    r.DownTime = timeOf(value(text, "BeginDownTime"));
    r.FinishTime = now;
    r.DelTime = now;
    r.SrcFileState = 0;
    r.DownType = static_cast<int>(numberOrZero(value(text, "DownType")));
    r.AvgSpeed = static_cast<int>(numberOrZero(value(text, "AvgSpeed")));
    r.IndexFileName = TaskTextValue(text, "IndexFileName");
    if (db->SaveDeletedRecord(r) < 0) {
        OutputDebugString("client: task " + std::to_string(task) + " could not be recycled; it stays");
        return false;
    }
    binChanged_ = true;
    dm_.DeleteTask(task, false);
    return true;
}

void TMainFormViews::DeleteHistoryRows(bool deleteFiles) {
    TDBManager* db = dm_.HistoryDB();
    if (db == nullptr) return;
    const std::vector<int> rows = selectedRows();
    int failed = 0;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        const THistoryRow* row = finishedModel_->RowAt(*it);
        const auto record = row == nullptr ? nullptr : db->OpenDownHistoryRecord(row->Id);
        bool done = record && record->Count() == 1;
        if (done && deleteFiles) {
            done = RemoveRecordedFileIfNamed(record->Field(0, "FileName").value_or(""));
        } else if (done) {
            TDeletedRecord r;
            r.ResType = static_cast<int>(numberOrZero(record->Field(0, "ResType")));
            r.DestFileName = record->Field(0, "FileName").value_or("");
            r.FileName = r.DestFileName;
            r.FileSize = numberOrZero(record->Field(0, "FileSize"));
            r.FileHash = record->Field(0, "FileHash").value_or("");
            r.SourceUrl = record->Field(0, "SourceUrl").value_or("");
            r.RefererUrl = record->Field(0, "RefererUrl").value_or("");
            r.DownTime = timeOf(record->Field(0, "CreateTime"));
            r.FinishTime = timeOf(record->Field(0, "FinishTime"));
            r.DelTime = Now();
            r.SrcFileState = 1;
            r.DownMemo = "100%";
            r.DownType = static_cast<int>(numberOrZero(record->Field(0, "DownType")));
            r.AvgSpeed = static_cast<int>(numberOrZero(record->Field(0, "AvgSpeed")));
            done = db->SaveDeletedRecord(r) >= 0;
            if (done) binChanged_ = true;
        }
        if (done) done = db->DeleteDownHistory(row->Id);
        if (done) {
            finishedModel_->RemoveRow(*it);
        } else {
            OutputDebugString("[Sorrel] Delete Down His Error");
            ++failed;
        }
    }
    SelectionChanged();
    showFailures(failed);
}

void TMainFormViews::DeleteRecycledRows(bool deleteFiles) {
    if (emptyingBin_ || page_ != pgRecycle) return;
    std::vector<int64_t> ids;
    for (int row : selectedRows())
        if (const THistoryRow* r = recycleModel_->RowAt(row)) ids.push_back(r->Id);
    if (ids.empty()) return;
    std::sort(ids.begin(), ids.end());
    deleteBinRecords(std::move(ids), deleteFiles);
}

void TMainFormViews::clearRecycled() {
    if (emptyingBin_) return;
    // The bin is shown while it empties; every record goes, whatever the page has read so far.
    if (page_ != pgRecycle) ShowView(pgRecycle);
    bool deleteFiles = false;
    if (!askWithFiles(QStringLiteral("您确定要清空垃圾箱吗？"), deleteFiles)) return;
    deleteBinRecords(std::nullopt, deleteFiles);
}

void TMainFormViews::deleteBinRecords(std::optional<std::vector<int64_t>> ids, bool deleteFiles) {
    TDBManager* db = dm_.HistoryDB();
    if (db == nullptr) return;
    emptyingBin_ = true;
    updateActions();
    if (binWorker_.joinable()) binWorker_.join();  // the last one, long done
    const bool whole = !ids;
    std::weak_ptr<TWindowPost> post = post_;
    binWorker_ = std::thread([this, db, deleteFiles, post, whole, ids = std::move(ids)] {
        const int failed = deleteFromBin(*db, deleteFiles, ids);
        if (auto gate = post.lock()) gate->Post([this, failed, whole] { binEmptied(failed, whole); });
    });
}

void TMainFormViews::binEmptied(int failed, bool whole) {
    emptyingBin_ = false;
    // What is left (the records not named, those that failed) is read again; on another page, when it
    // is shown.
    if (page_ == pgRecycle) {
        LoadRecycleBin();
    } else {
        recycleModel_->Clear();
        binChanged_ = !whole || failed > 0;
    }
    SelectionChanged();
    showFailures(failed);
}

// One selected recycled row on its way back: its record, and for a task the import's answer.
struct TMainFormViews::TRestoreItem {
    int64_t Id = 0;
    std::shared_ptr<TSQLiteTable> Record;  // null: the record could not be read
    std::string IndexFile;                 // an unfinished download goes back through its index file
    int32_t Imported = -1;                 // the service's import answer (-1 without one)
};

void TMainFormViews::RestoreRecycledRows() {
    TDBManager* db = dm_.HistoryDB();
    if (db == nullptr || page_ != pgRecycle || emptyingBin_) return;
    const std::vector<int> rows = selectedRows();
    std::vector<TRestoreItem> items;
    bool imports = false;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        TRestoreItem item;
        if (const THistoryRow* row = recycleModel_->RowAt(*it)) {
            item.Id = row->Id;
            item.Record = db->OpenDeletedRecord(row->Id);
        }
        if (item.Record && item.Record->Count() == 1 &&
            !item.Record->Field(0, "TempFileName").value_or("").empty()) {
            item.IndexFile = indexFileOf(*item.Record);
            imports = true;
        }
        items.push_back(std::move(item));
    }
    if (!imports) return finishRestore(items);
    // The unfinished downloads are handed to the service from the request thread.
    beginWaiting(lvRecycle_);
    TDM& dm = dm_;
    AskService(
        dm, this,
        [&dm, items]() mutable {
            for (TRestoreItem& item : items)
                if (!item.IndexFile.empty()) item.Imported = dm.ImportTask(item.IndexFile);
            return items;
        },
        items,
        [this](const std::vector<TRestoreItem>& answered) {
            endWaiting(lvRecycle_);
            finishRestore(answered);
        });
}

void TMainFormViews::finishRestore(const std::vector<TRestoreItem>& items) {
    TDBManager* db = dm_.HistoryDB();
    if (db == nullptr) return;
    int failed = 0;
    bool importFailed = false;
    bool imported = false;
    for (const TRestoreItem& item : items) {
        const TSQLiteTable* record = item.Record.get();
        bool done = record != nullptr && record->Count() == 1;
        if (done && !item.IndexFile.empty()) {
            done = item.Imported >= 0;
            if (!done) importFailed = true;
            imported = imported || done;
        } else if (done) {
            done =
                db->SaveDownHistory(
                    static_cast<int>(numberOrZero(record->Field(0, "ResType"))),
                    record->Field(0, "DestFileName").value_or(""), numberOrZero(record->Field(0, "FileSize")),
                    record->Field(0, "FileHash").value_or(""), timeOf(record->Field(0, "DownTime")),
                    timeOf(record->Field(0, "FinishTime")), record->Field(0, "SourceUrl").value_or(""),
                    record->Field(0, "RefererUrl").value_or(""),
                    static_cast<int>(numberOrZero(record->Field(0, "AvgSpeed"))),
                    static_cast<int>(numberOrZero(record->Field(0, "DownType")))) >= 0;
        }
        if (done) done = db->DeleteDeletedRecord(item.Id);
        if (done) {
            // The row is found by its record: the list may have been read again meanwhile.
            for (int row = 0; row < recycleModel_->rowCount(); ++row) {
                if (const THistoryRow* r = recycleModel_->RowAt(row); r != nullptr && r->Id == item.Id) {
                    recycleModel_->RemoveRow(row);
                    break;
                }
            }
        } else {
            OutputDebugString("[Sorrel] Resotre Task Error");
            ++failed;
        }
    }
    SelectionChanged();
    if (importFailed) {
        QString text = QStringLiteral("任务还原失败，该任务的下载临时文件已经从本地硬盘删除或移动！");
        if (failed > 1) text += QStringLiteral("\n（共 %1 条记录未能还原）").arg(failed);
        showError(text);
    } else {
        showFailures(failed);
    }
    if (imported) ShowView(pgDownloading);
}

}  // namespace sorrel
