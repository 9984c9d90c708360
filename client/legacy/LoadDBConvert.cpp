/*
 * Converts the previous version's data one file at a time. The share list and the history are each
 * built whole in a new file, then swapped in by ReplaceFileKeepingOld under the .old name; task
 * indexes go to ConvertLegacyIndex. Run calls the steps in a fixed order, each gated by its flag,
 * and reports progress in bands: share list to 25, history 25 to 75, task indexes 75 to 100. A
 * file that cannot be read or written goes through refuse and ends up in the left-alone record; an
 * item that fails on its own is only counted as skipped.
 */
#include "client/legacy/LoadDBConvert.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "client/legacy/DBFileManagerClass_XML.h"
#include "client/legacy/UserHisFile.h"
#include "common/DBFileManagerClass.h"
#include "common/DBManagerUnit.h"
#include "common/DownIndexFile.h"
#include "common/FTPTypes.h"
#include "platform/AtomicFile.h"
#include "platform/CrashPoint.h"
#include "platform/DebugLog.h"

namespace sorrel {
namespace {

std::vector<uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The database file and what SQLite keeps beside it.
void removeDatabase(const std::string& path) {
    // The empty suffix removes the database file itself.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        ::unlink((path + suffix).c_str());
}

std::string errorText(int err) {
    return std::strerror(err);
}

TShareFileInfo shareRecord(const TShareFileItem& item) {
    TShareFileInfo info;
    info.FileSize = item.FileSize;
    HexToSHA1Digest(item.BrenmoorHash, info.Hash);  // all zero unless 40 hexadecimal digits
    info.OwnerCount = item.OwnerCount;
    info.TimeStamp = item.TimeStamp;
    info.FileType = 0;
    info.Path = item.FileName;
    // The item's integer time is stored as a double in the record.
    info.LastWriteTime = static_cast<double>(item.LastWriteTime);
    // Only the low byte is kept: 257 becomes 1.
    info.ShareFileStatus = static_cast<uint8_t>(item.ShareFileStatus);
    return info;
}

}  // namespace

void TLoadDBConversion::progress(const std::string& status, int percent) {
    status_ = status;
    percent_ = percent;
    if (OnProgress) OnProgress(status, percent);
}

void TLoadDBConversion::step(int from, int to, size_t done, size_t total) {
    // From 25 to 50 with 3 of 10 done gives 25 + 75 / 10 = 32. The product is taken in 64 bits,
    // and a total of 0 jumps straight to the upper mark.
    const int percent = total == 0 ? to : from + int(int64_t(to - from) * int64_t(done) / int64_t(total));
    // Only a changed percentage reaches OnProgress, and the current status text is kept.
    if (percent != percent_) progress(status_, percent);
}

void TLoadDBConversion::refuse(TConvertReport& report, const std::string& path, const std::string& reason) {
    // The readers' reasons end with the path, which the line already begins with.
    std::string why = reason;
    const std::string tail = ": " + path;
    // A reason "not XML: /d/Data/UserData.db" for that path becomes "not XML". A reason that is
    // only the tail is kept whole.
    if (why.size() > tail.size() && why.compare(why.size() - tail.size(), tail.size(), tail) == 0)
        why.erase(why.size() - tail.size());
    OutputDebugString("[Sorrel] Not converted: " + path + ": " + why);
    report.Refused.push_back(path + ": " + why);
    // LeftAlone feeds AddLeftAlone at the end of Run.
    report.LeftAlone.push_back(path);
}

TConvertReport TLoadDBConversion::Run() {
    TConvertReport report;
    progress(kStatusStart, 0);
    if (LoadShareHis) ConvertShareList(report);
    // Passing status_ keeps whichever text was shown last while moving the bar.
    progress(status_, 25);
    if (LoadTaskHis) {
        ConvertHistory(report);
    } else {
        // With the history skipped, both history statuses are still shown, so the dialog sees the
        // same sequence of texts.
        progress(kStatusDownHistory, 50);
        progress(kStatusDeletedHistory, 50);
    }
    progress(status_, 75);
    progress(kStatusTaskIndexes, 75);
    if (LoadDownHis) ConvertTaskIndexes(report);
    progress(status_, 100);
    // A failure to write the record is only logged; the report is still returned.
    if (!AddLeftAlone(paths_.LeftAloneList, report.LeftAlone))
        OutputDebugString("[Sorrel] Cannot write " + paths_.LeftAloneList);
    progress(kStatusDone, 100);
    // An unset EnsureService counts as the service not running.
    report.ServiceRunning = EnsureService && EnsureService();
    return report;
}

bool TLoadDBConversion::ConvertShareList(TConvertReport& report) {
    // The image starts with the four-byte header; fixed-size records follow.
    std::string image(reinterpret_cast<const char*>(kShareListHeader), 4);
    {
        TXMLDBFileServer reader(paths_.ShareList);
        if (!reader.Loaded()) {
            refuse(report, paths_.ShareList, reader.LoadError());
            return false;
        }
        // One record buffer is reused for every item.
        uint8_t record[kShareFileInfoSize];
        for (int i = 0; i < reader.Count(); ++i) {
            TShareFileItem item;
            std::string error;
            if (!reader.Items(i, item, error)) {
                OutputDebugString("[Sorrel] Load XML Share File: " + error);
                ++report.SkippedItems;
                continue;
            }
            // A path longer than the record holds is left out rather than cut into another path.
            if (!EncodeShareFileInfo(shareRecord(item), record)) {
                OutputDebugString("[Sorrel] Load XML Share File: the path does not fit: " + item.FileName);
                ++report.SkippedItems;
                continue;
            }
            image.append(reinterpret_cast<const char*>(record), kShareFileInfoSize);
            ++report.ShareRecords;
        }
    }
    // A failure here leaves the old list untouched.
    if (const int err = ReplaceFileAtomically(paths_.ShareListNew, image)) {
        refuse(report, paths_.ShareList, "cannot write " + paths_.ShareListNew + ": " + errorText(err));
        return false;
    }
    CrashPoint("convert-share-written");
    if (const int err =
            ReplaceFileKeepingOld(paths_.ShareListNew, paths_.ShareList, KeptOldName(paths_.ShareList),
                                  [] { CrashPoint("convert-share-kept"); })) {
        ::unlink(paths_.ShareListNew.c_str());
        refuse(report, paths_.ShareList, "cannot put the converted list in place: " + errorText(err));
        return false;
    }
    return true;
}

bool TLoadDBConversion::ConvertHistory(TConvertReport& report) {
    std::string error;
    const std::unique_ptr<TXMLUserHis> his = LoadUserHis(paths_.History, error);
    if (!his) {
        refuse(report, paths_.History, error);
        progress(kStatusDownHistory, 50);
        progress(kStatusDeletedHistory, 50);
        return false;
    }
    // What an interrupted run left is made anew.
    removeDatabase(paths_.HistoryNew);
    // The conversion counts as complete only when both the checkpoint and the switch out of WAL
    // mode succeed.
    bool complete = false;
    try {
        TDBManager db(paths_.HistoryNew);
        // A private file until it is complete and synced as a whole: a kill leaves only a file the next
        // run makes anew, so each row need not reach the disk on its own.
        db.ExecSQL("PRAGMA synchronous=OFF");
        progress(kStatusDownHistory, 25);
        ConvertDownHistory(*his, db, report);
        progress(kStatusDownHistory, 50);
        progress(kStatusDeletedHistory, 50);
        ConvertDeletedHistory(*his, db, report);
        // Everything out of the write-ahead log, which does not move with the file.
        complete = db.ExecSQL("PRAGMA wal_checkpoint(TRUNCATE)") && db.ExecSQL("PRAGMA journal_mode=DELETE");
    } catch (const EDBError& e) {
        error = e.what();
    }
    if (!complete) {
        removeDatabase(paths_.HistoryNew);
        // When no exception gave a reason, a generic one naming the new file is used.
        refuse(report, paths_.History, error.empty() ? "cannot write " + paths_.HistoryNew : error);
        return false;
    }
    CrashPoint("convert-history-written");
    // Beside an XML file these can only be strays, which SQLite would read into the new database.
    ::unlink((paths_.History + "-wal").c_str());
    ::unlink((paths_.History + "-shm").c_str());
    if (const int err = ReplaceFileKeepingOld(paths_.HistoryNew, paths_.History, KeptOldName(paths_.History),
                                              [] { CrashPoint("convert-history-kept"); })) {
        // The .bak and its companion files go, so a later run starts anew.
        removeDatabase(paths_.HistoryNew);
        refuse(report, paths_.History, "cannot put the converted history in place: " + errorText(err));
        return false;
    }
    return true;
}

void TLoadDBConversion::ConvertDownHistory(const TXMLUserHis& his, TDBManager& db, TConvertReport& report) {
    const int count = his.DownHisCount();
    // Items are taken from last to first, while done counts up from 0: with count 4, i = 3 is done
    // 0 and i = 0 is done 3.
    for (int i = count - 1; i >= 0; --i) {
        step(25, 50, size_t(count - 1 - i), size_t(count));
        if (i == count / 2) CrashPoint("convert-history-half");
        TDownHisItem item;
        std::string error;
        // For a failed save, error stays empty, so the log line carries no reason.
        if (!his.DownHisItem(i, item, error) ||
            db.SaveDownHistory(GetResTypeByFileName(item.FileName), item.FileName, item.FileSize,
                               item.FileHash, item.BeginTime, item.FinishTime, item.SourceUrl,
                               item.RefererUrl, item.AvgSpeed, item.DownType) < 0) {
            OutputDebugString("[Sorrel] LoadDownHisItem Error" + (error.empty() ? "" : ": " + error));
            ++report.SkippedItems;
            continue;
        }
        ++report.DownRecords;
    }
}

void TLoadDBConversion::ConvertDeletedHistory(const TXMLUserHis& his, TDBManager& db,
                                              TConvertReport& report) {
    const int count = his.DelHisCount();
    for (int i = count - 1; i >= 0; --i) {
        step(50, 75, size_t(count - 1 - i), size_t(count));
        TDelHisItem item;
        std::string error;
        // stored ends up true only when the item read and its row was saved.
        bool stored = his.DelHisItem(i, item, error);
        if (stored) {
            TDeletedRecord r;
            r.ResType = GetResTypeByFileName(item.FileName);
            r.FileName = item.FileName;
            r.FileSize = item.FileSize;
            r.FileHash = item.FileHash;
            r.SourceUrl = item.SourceUrl;
            r.RefererUrl = item.RefererUrl;
            r.DestFileName = item.DestFileName;
            r.TempFileName = item.TempFileName;
            r.DownTime = item.BeginTime;
            r.FinishTime = item.FinishTime;
            r.DelTime = item.DelTime;
            r.SrcFileState = item.SrcFileState;
            r.DownMemo = item.DownMemo;
            r.DownType = item.DownType;
            r.AvgSpeed = item.AvgSpeed;
            // The old index name is not kept: it names an XML file that the conversion may have replaced.
            stored = db.SaveDeletedRecord(r) >= 0;
        }
        if (!stored) {
            OutputDebugString("[Sorrel] Load Deleted Item Error" + (error.empty() ? "" : ": " + error));
            ++report.SkippedItems;
            continue;
        }
        ++report.DeletedRecords;
    }
}

void TLoadDBConversion::ConvertTaskIndexes(TConvertReport& report) {
    const std::vector<std::string> lines = ReadTaskListFile(paths_.TaskList);
    // k runs from size - 1 down to 0, and an empty list runs no iteration.
    for (size_t k = lines.size(); k-- > 0;) {
        step(75, 100, lines.size() - 1 - k, lines.size());
        const std::string& path = lines[k];
        // An entry that is not a regular file is skipped without entering the report.
        if (!IsRegularFile(path)) continue;
        const std::vector<uint8_t> bytes = readBytes(path);
        TTaskIndex index;
        TFileLayout layout;
        // Already in the current form (converted by an earlier run), or gone: nothing to do here.
        if (bytes.empty() || DecodeTaskIndex(bytes.data(), int64_t(bytes.size()), index, layout) ||
            !LooksLikeXml(bytes)) {
            continue;
        }
        std::string error;
        TLegacyConvertOptions options;
        options.KeepOldAs = KeptOldName(path);
        options.BeforeReplace = [] { CrashPoint("convert-index-kept"); };
        // The converter is given the .old name and the crash hook to run before its replacement.
        if (!ConvertLegacyIndex(path, error, options)) {
            refuse(report, path, error);
            continue;
        }
        ++report.TaskIndexes;
        CrashPoint("convert-index-next");
    }
}

}  // namespace sorrel
