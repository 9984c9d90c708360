// The previous version's data files in the data folder: where they are, the format checks that tell an
// old file from a current one, and the record of files a conversion left in the old format.
//
// The record (OldDataLeft.lst in the data folder) lists each file that a finished conversion could not
// convert, with its size and modification time. Start-up does not offer the same unchanged file again,
// so a file that cannot be converted never makes every start convert anew; a file that changes (or a
// new one) is offered again. Nothing here raises; an unreadable file reads as "not old data".
#pragma once

#include <string>
#include <vector>

namespace sorrel {

struct TOldDataPaths {
    explicit TOldDataPaths(const std::string& dataDir);
    std::string DataDir;        // without a trailing slash
    std::string TaskList;       // DownTask.lst
    std::string ShareList;      // Data/UserData.db
    std::string ShareListNew;   // Data/UserData.db.bak, the converted list until it is complete
    std::string History;        // Data/HisData.db
    std::string HistoryNew;     // Data/HisData.db.bak, the converted database until it is complete
    std::string LeftAloneList;  // OldDataLeft.lst
};

// The previous version's data: each flag set when its file is there, in the old format and not left as
// it is by an earlier conversion. An unreadable or short file, or a first line of the task list that
// does not name an XML document, leaves its flag false.
struct TOldDataFlags {
    bool TaskIndex = false;  // the first line of DownTask.lst names an XML document
    bool History = false;    // Data/HisData.db does not start with "SQ"
    bool ShareList = false;  // Data/UserData.db does not start with "CF"
    bool Any() const { return TaskIndex || History || ShareList; }
};
// Only looks; changes nothing.
TOldDataFlags DetectOldData(const std::string& dataDir);

// What each old file is kept as once its converted form is in place.
std::string KeptOldName(const std::string& path);

// True when the file's first two bytes are "SQ" (a SQLite database) or "CF" (the current share list);
// false when it cannot be read or is shorter.
bool HasSQLiteSignature(const std::string& path);
bool HasShareListSignature(const std::string& path);

// The lines of DownTask.lst; empty when it does not exist.
std::vector<std::string> ReadTaskListFile(const std::string& path);

// True for a regular file (a pipe or a device named in the task list is never opened: it could block).
bool IsRegularFile(const std::string& path);

// True when the record lists the file with its present size and modification time.
bool IsLeftAlone(const std::string& listPath, const std::string& path);
// Adds these files as they are now to the record; entries whose file has changed or gone are dropped.
bool AddLeftAlone(const std::string& listPath, const std::vector<std::string>& paths);

}  // namespace sorrel
