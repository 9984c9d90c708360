// The download history: the SQLite database Data/HisData.db that the service and the client both keep open.
//
// Failure contract: the constructor raises EDBError when the file cannot be opened; after that nothing
// raises. ExecSQL, TryExecSQL, QueryRows, the walks and the deletions report false, OpenQuery and the record
// reads none, the look-ups and the upserts -1 (a deletion of an ID that is not there succeeds).
// A file that is not a database opens, and then every statement fails.
//
// Every value reaches SQLite as a bound parameter, never formatted into the statement text, so a quote,
// a line break or any other byte of a file name or address is stored as it is.
//
// The client's own operations on the two tables (the finished list and the recycle bin) are named below;
// the page loads walk their rows through a visitor, so a long history is never held twice in memory.
//
// Threads: one mutex serialises the statements of the object (a walk holds it until it ends). Between
// processes SQLite's own file locks arbitrate: the file is in write-ahead-log mode and a statement waits up
// to BusyTimeoutMs for another writer. The upsert runs in an immediate transaction, so two processes
// finishing the same path never leave two rows. Upserts of several threads that come while one commits
// share the next commit (and its sync): the first of them commits them all, each in a savepoint of its
// own, and each call still returns once its row is committed.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/DateTime.h"

namespace sorrel {

class EDBError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One value bound to a "?" of a statement, in order.
using TSQLParam = std::variant<std::nullptr_t, int64_t, double, std::string>;
using TSQLParams = std::vector<TSQLParam>;

// The result of a query: the column names and every row, each value as text (none for NULL).
struct TSQLiteTable {
    std::vector<std::string> Columns;
    std::vector<std::vector<std::optional<std::string>>> Rows;

    int Count() const { return static_cast<int>(Rows.size()); }
    // The column's position, or -1 when the result has no such column (names ignore ASCII case).
    int FieldIndex(const std::string& name) const;
    // The value of a row's column; none when NULL, the column is unknown or the row is out of range.
    std::optional<std::string> Field(int row, const std::string& name) const;
};

// One row of a walk, valid only during the visitor's call.
class TSQLiteRow {
public:
    TSQLiteRow(sqlite3_stmt* statement, const std::vector<std::string>& lowerColumns)
        : statement_(statement), columns_(lowerColumns) {}
    // The column's position (names ignore ASCII case), or -1.
    int Column(const std::string& name) const;
    // The value as text; none for NULL or an unknown column.
    std::optional<std::string_view> Text(int column) const;
    // The value as a whole number; 0 for NULL, text that is no number or an unknown column.
    int64_t Integer(int column) const;

private:
    sqlite3_stmt* statement_;
    const std::vector<std::string>& columns_;
};
// Returns false to end the walk early.
using TRowVisitor = std::function<bool(const TSQLiteRow& row)>;

// A record of the recycle bin as the client writes it.
struct TDeletedRecord {
    int ResType = 0;
    std::string FileName;
    int64_t FileSize = 0;
    std::string FileHash;
    std::string SourceUrl;
    std::string RefererUrl;
    std::string DestFileName;
    std::string TempFileName;
    TDateTime DownTime = 0;
    TDateTime FinishTime = 0;
    TDateTime DelTime = 0;
    int SrcFileState = 0;  // 0 a task deleted before it finished, 1 a finished download
    std::string DownMemo;
    int DownType = 0;
    int AvgSpeed = 0;
    std::string IndexFileName;
};

class TDBManager {
public:
    static constexpr const char* DownFileHisTable = "DownFileHis";
    static constexpr const char* DelFileListTable = "DelFileList";
    static constexpr int BusyTimeoutMs = 5000;

    // Opens or creates the database and makes sure both tables exist.
    explicit TDBManager(const std::string& path);
    ~TDBManager();
    TDBManager(const TDBManager&) = delete;
    TDBManager& operator=(const TDBManager&) = delete;

    // Runs one statement without the lock; false when it fails. Used while creating.
    bool TryExecSQL(const std::string& sql, const TSQLParams& params = {});
    // Runs one statement under the lock; false when it fails (the error goes no further).
    bool ExecSQL(const std::string& sql, const TSQLParams& params = {});
    // Runs a query under the lock and loads all its rows; none on error.
    std::unique_ptr<TSQLiteTable> OpenQuery(const std::string& sql, const TSQLParams& params = {});

    // The ID of the history row of a destination path, or -1 when there is none or the query fails.
    int32_t FindDownHistoryId(const std::string& fileName);
    // Inserts or updates the history row keyed by the destination path; an existing row keeps its
    // ResType and FileName. Returns once the row is committed (perhaps with other threads' rows): its
    // ID, or -1 on error.
    int32_t SaveDownHistory(int resType, const std::string& fileName, int64_t fileSize,
                            const std::string& hashText, TDateTime createTime, TDateTime finishTime,
                            const std::string& sourceUrl, const std::string& refererUrl, int avgSpeed,
                            int downType);

    // Runs a query under the lock and hands each row to the visitor; false on error.
    bool QueryRows(const std::string& sql, const TSQLParams& params, const TRowVisitor& visit);

    // The finished downloads (DownFileHis), newest FinishTime first.
    bool OpenDownHistory(const TRowVisitor& visit);
    std::unique_ptr<TSQLiteTable> OpenDownHistoryRecord(int64_t id);
    // FileName of the row; empty when there is none or the query fails.
    std::string GetDownHistoryFileName(int64_t id);
    // ID of the first row with that source address; -1 when there is none or the query fails.
    int32_t FindDownHistoryBySourceUrl(const std::string& sourceUrl);
    // False when the statement fails; an ID that does not exist is no failure.
    bool DeleteDownHistory(int64_t id);
    // The rows of these IDs go in one transaction; false when it fails, and then none went.
    bool DeleteDownHistoryRows(const std::vector<int64_t>& ids);
    // Every history row goes to the recycle bin as a finished download deleted at delTime (an upsert
    // by destination path, as SaveDeletedRecord), in one transaction; false when it fails, and then
    // nothing moved.
    bool MoveDownHistoryToRecycleBin(TDateTime delTime);

    // The recycle bin (DelFileList), newest DelTime first.
    bool OpenDeletedRecords(const TRowVisitor& visit);
    std::unique_ptr<TSQLiteTable> OpenDeletedRecord(int64_t id);
    // ID of the first row of that destination path; -1 when there is none or the query fails.
    int32_t FindDeletedRecordId(const std::string& destFileName);
    bool DeleteDeletedRecord(int64_t id);
    // The records of these IDs go in one transaction; false when it fails, and then none went.
    bool DeleteDeletedRecords(const std::vector<int64_t>& ids);
    // Inserts or updates the record keyed by its destination path (an existing row keeps its
    // FileName); the row's ID, or -1 on error.
    int32_t SaveDeletedRecord(const TDeletedRecord& record);

    // "yyyy-mm-dd hh:nn:ss", the time separator being the user's.
    static std::string DateTimeText(TDateTime value);

private:
    struct TDatabaseCloser {
        void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
    };

    // One upsert waiting for a commit.
    struct THistoryRow {
        int ResType = 0;
        const std::string* FileName = nullptr;
        TSQLParams Values;  // FileSize, FileHash, SourceUrl, RefererUrl, CreateTime, FinishTime, AvgSpeed,
                            // DownType
        int32_t Id = -1;
        bool Done = false;
    };

    bool run(const std::string& sql, const TSQLParams& params, TSQLiteTable* result);
    // sql (a delete by one ID) for each ID, in one transaction.
    bool deleteRows(const char* sql, const std::vector<int64_t>& ids);
    // Under lock_, inside a transaction: the upsert of one row; its ID or -1.
    int32_t upsertHistory(const THistoryRow& row);
    // The rows in one transaction, each in a savepoint (a failed row costs that row only).
    void commitHistory(const std::vector<THistoryRow*>& rows);
    int32_t findId(const std::string& fileName);
    // The first column of the first row as an ID; -1 when there is none.
    int32_t firstId(const std::string& sql, const TSQLParams& params);

    std::unique_ptr<sqlite3, TDatabaseCloser> db_;
    std::mutex lock_;
    // Upserts waiting for the next commit, and whether one is under way (taken before lock_).
    std::mutex groupLock_;
    std::condition_variable groupDone_;
    std::vector<THistoryRow*> group_;
    bool committing_ = false;
};

}  // namespace sorrel
