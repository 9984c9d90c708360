// The conversion of the previous version's data: its share list into the binary Data/UserData.db, its
// history into the SQLite Data/HisData.db, and every XML task index named in DownTask.lst into a binary
// .sdd index (the service's own converter).
//
// What is never lost: each file is converted whole into a new file beside it (".bak"), made durable,
// and only then put in its place; the old file is kept beside it (".old") before the new one replaces
// it. A kill at any moment leaves every file whole in its old or its new form, and a run over the old
// form converts everything again from scratch, so two runs convert each record exactly once. A file that
// does not load (not XML, another document, a document type or entities, nesting too deep, a value too
// large) is left untouched and named in the report; the other files still convert. An item that does not
// read is skipped with its debug text.
//
// Threads: Run works on the caller's thread (the dialog's worker) and calls OnProgress there; nothing
// else may use the data files meanwhile (the service is stopped). Nothing raises.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "client/legacy/OldDataFiles.h"

namespace sorrel {

class TDBManager;
class TXMLUserHis;

// The dialog's status texts, in the order the conversion shows them.
inline constexpr const char* kStatusStart = "正在导入旧数据记录，请稍后...";
inline constexpr const char* kStatusDownHistory = "正在导入下载历史记录，请稍后...";
inline constexpr const char* kStatusDeletedHistory = "正在导入垃圾箱历史记录，请稍后...";
inline constexpr const char* kStatusTaskIndexes = "正在导入下载任务记录，请稍后...";
inline constexpr const char* kStatusDone = "导入完成";

struct TConvertReport {
    // "path: reason" of each file left in the previous version's format.
    std::vector<std::string> Refused;
    // The files so left, for the record of OldDataLeft.lst.
    std::vector<std::string> LeftAlone;
    int ShareRecords = 0;
    int DownRecords = 0;
    int DeletedRecords = 0;
    int TaskIndexes = 0;
    int SkippedItems = 0;
    bool ServiceRunning = false;
};

class TLoadDBConversion {
public:
    explicit TLoadDBConversion(TOldDataPaths paths) : paths_(std::move(paths)) {}

    bool LoadTaskHis = false;   // the history
    bool LoadDownHis = false;   // the task indexes
    bool LoadShareHis = false;  // the share list
    // The status text and the progress (0 to 100).
    std::function<void(const std::string& status, int percent)> OnProgress;
    // Makes sure the transfer service runs again at the end; true when it does.
    std::function<bool()> EnsureService;

    // The whole conversion once, in order: share list, history, task indexes, the record of what was
    // left, the service.
    TConvertReport Run();

    // Each step alone; false when its file was left as it was.
    bool ConvertShareList(TConvertReport& report);
    bool ConvertHistory(TConvertReport& report);
    void ConvertTaskIndexes(TConvertReport& report);

private:
    void ConvertDownHistory(const TXMLUserHis& his, TDBManager& db, TConvertReport& report);
    void ConvertDeletedHistory(const TXMLUserHis& his, TDBManager& db, TConvertReport& report);
    void progress(const std::string& status, int percent);
    // The progress done of total items between two marks, reported when the percentage moves.
    void step(int from, int to, size_t done, size_t total);
    void refuse(TConvertReport& report, const std::string& path, const std::string& reason);

    TOldDataPaths paths_;
    std::string status_ = kStatusStart;
    int percent_ = 0;
};

}  // namespace sorrel
