/*
 * Keeps one SQLite connection to a file with two tables, the finished downloads (DownFileHis) and
 * the recycle bin (DelFileList), and runs every statement with its values bound from a TSQLParams
 * vector. Public methods take lock_ and then call the private helpers run, firstId and findId,
 * which expect the lock to be held already. Writes of more than one statement are wrapped in BEGIN
 * IMMEDIATE and COMMIT, with ROLLBACK on any failure. SaveDownHistory gathers the rows of
 * concurrent callers in group_ under groupLock_. One caller becomes the committer, passes the
 * whole batch to commitHistory and wakes the others through groupDone_.
 */
#include "common/DBManagerUnit.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "common/StrEnCoding.h"
#include "platform/DebugLog.h"
#include "platform/Text.h"

namespace sorrel {
namespace {

// Both tables are created with IF NOT EXISTS, so the constructor can run on every open without
// touching an existing file. DownFileHis has no DestFileName column, so its upserts use FileName
// as the key.
const char* const kCreateDownFileHis =
    "CREATE TABLE IF NOT EXISTS \"DownFileHis\"([ID] INTEGER PRIMARY KEY UNIQUE,[ResType] INTEGER DEFAULT "
    "(0),[FileName] VARCHAR(255),[FileSize] INT64,[FileHash] VARCHAR(40),[SourceUrl] TEXT,[RefererUrl] "
    "TEXT,[CreateTime] DATETIME,[FinishTime] DATETIME,[AvgSpeed] INTEGER,[DownType] INTEGER)";

const char* const kCreateDelFileList =
    "CREATE TABLE IF NOT EXISTS \"DelFileList\"([ID] INTEGER PRIMARY KEY,[ResType] INTEGER DEFAULT "
    "(0),[FileName] VARCHAR(255),[FileSize] INT64,[FileHash] VARCHAR(40),[SourceUrl] TEXT,[RefererUrl] "
    "TEXT,[DownTime] DATETIME,[AvgSpeed] INTEGER,[DestFileName] VARCHAR(255),[TempFileName] "
    "VARCHAR(255),[IndexFileName] VARCHAR(255),[DownType] INTEGER,[FinishTime] DATETIME,[DelTime] "
    "DATETIME,[SrcFileState] INTEGER DEFAULT (0),[DownMemo] VARCHAR(250))";

struct TStatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using TStatement = std::unique_ptr<sqlite3_stmt, TStatementFinalizer>;

// SQLite numbers its parameters from 1, so element i is bound to the (i+1)th "?": {id} fills ?1.
// It stops at the first failure, for example SQLITE_RANGE when there are more values than "?"
// marks. Any "?" left without a value stays NULL.
bool bind(sqlite3_stmt* statement, const TSQLParams& params) {
    for (size_t i = 0; i < params.size(); ++i) {
        const int at = static_cast<int>(i) + 1;
        const TSQLParam& p = params[i];
        int rc = SQLITE_OK;
        if (std::holds_alternative<std::nullptr_t>(p)) {
            rc = sqlite3_bind_null(statement, at);
        } else if (const auto* n = std::get_if<int64_t>(&p)) {
            rc = sqlite3_bind_int64(statement, at, *n);
        } else if (const auto* d = std::get_if<double>(&p)) {
            rc = sqlite3_bind_double(statement, at, *d);
        } else {
            const std::string& text = std::get<std::string>(p);
            // SQLITE_TRANSIENT makes SQLite copy the text, so the params vector may be destroyed
            // before the statement steps. The explicit length keeps embedded NUL bytes.
            rc = sqlite3_bind_text(statement, at, text.data(), static_cast<int>(text.size()),
                                   SQLITE_TRANSIENT);
        }
        if (rc != SQLITE_OK) return false;
    }
    return true;
}

}  // namespace

// A linear search that ignores case; with duplicate column names the first one wins.
int TSQLiteTable::FieldIndex(const std::string& name) const {
    for (size_t i = 0; i < Columns.size(); ++i) {
        if (AsciiLower(Columns[i]) == AsciiLower(name)) return static_cast<int>(i);
    }
    return -1;
}

std::optional<std::string> TSQLiteTable::Field(int row, const std::string& name) const {
    const int column = FieldIndex(name);
    if (column < 0 || row < 0 || row >= Count()) return std::nullopt;
    return Rows[static_cast<size_t>(row)][static_cast<size_t>(column)];
}

// sqlite3_open_v2 can return a handle even when it fails. The handle goes into db_ first, so it is
// closed on the throw path, and the message is read before the reset.
TDBManager::TDBManager(const std::string& path) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    db_.reset(raw);
    if (rc != SQLITE_OK) {
        const std::string reason = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        db_.reset();
        throw EDBError("Cannot open the history database " + path + ": " + reason);
    }
    sqlite3_busy_timeout(db_.get(), BusyTimeoutMs);
    // Readers never block the writer of the other program; a file that is no database just fails here.
    TryExecSQL("PRAGMA journal_mode=WAL");
    // Results are ignored. A file that is not a database still yields an object, and only its
    // later statements fail. No lock is needed because no other thread can see the object yet.
    TryExecSQL(kCreateDownFileHis);
    TryExecSQL(kCreateDelFileList);
    // The upsert looks rows up by path; without an index every finished download scans the whole history.
    TryExecSQL("CREATE INDEX IF NOT EXISTS \"DownFileHisFileName\" ON \"DownFileHis\"(FileName)");
    // The same for the recycle bin's upsert by destination path.
    TryExecSQL("CREATE INDEX IF NOT EXISTS \"DelFileListDestFileName\" ON \"DelFileList\"(DestFileName)");
}

TDBManager::~TDBManager() = default;

// The caller must hold lock_, except in the constructor. The method prepares the statement, binds
// the values and steps until SQLITE_DONE. With a result table, it loads each row as text (NULL
// becomes none). Without one, it drops the rows, which is how all writes run. Prepare and step
// errors go to the debug log; bind failures do not.
bool TDBManager::run(const std::string& sql, const TSQLParams& params, TSQLiteTable* result) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) !=
        SQLITE_OK) {
        OutputDebugString("History database: " + std::string(sqlite3_errmsg(db_.get())));
        return false;
    }
    TStatement statement(raw);
    // prepare_v2 succeeds with a null statement when the SQL is empty or holds only comments, and
    // that case counts as a failure here.
    if (!statement || !bind(statement.get(), params)) return false;
    const int columns = sqlite3_column_count(statement.get());
    if (result) {
        // Clearing first means a reused table holds only this query's result.
        result->Columns.clear();
        result->Rows.clear();
        for (int c = 0; c < columns; ++c)
            result->Columns.emplace_back(sqlite3_column_name(statement.get(), c));
    }
    for (;;) {
        const int rc = sqlite3_step(statement.get());
        if (rc == SQLITE_DONE) return true;
        // A step that fails midway leaves the rows loaded so far in the table, but the method
        // returns false, and OpenQuery then discards the table.
        if (rc != SQLITE_ROW) {
            OutputDebugString("History database: " + std::string(sqlite3_errmsg(db_.get())));
            return false;
        }
        if (!result) continue;
        auto& row = result->Rows.emplace_back();
        for (int c = 0; c < columns; ++c) {
            // column_text turns integers and reals into text. column_bytes is called after it, so
            // the byte count is that of the text form.
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), c));
            if (text == nullptr) {
                row.emplace_back(std::nullopt);
            } else {
                row.emplace_back(
                    std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement.get(), c))));
            }
        }
    }
}

bool TDBManager::TryExecSQL(const std::string& sql, const TSQLParams& params) {
    return run(sql, params, nullptr);
}

bool TDBManager::ExecSQL(const std::string& sql, const TSQLParams& params) {
    std::lock_guard guard(lock_);
    return run(sql, params, nullptr);
}

// The table is allocated before the lock is taken, so the allocation happens outside the lock.
std::unique_ptr<TSQLiteTable> TDBManager::OpenQuery(const std::string& sql, const TSQLParams& params) {
    auto table = std::make_unique<TSQLiteTable>();
    std::lock_guard guard(lock_);
    if (!run(sql, params, table.get())) return nullptr;
    return table;
}

// The caller holds lock_. A first cell of "42" gives 42. A NULL cell, no rows, or text that
// std::stol rejects gives -1.
int32_t TDBManager::firstId(const std::string& sql, const TSQLParams& params) {
    TSQLiteTable table;
    if (!run(sql, params, &table) || table.Rows.empty() || !table.Rows[0][0]) return -1;
    try {
        return static_cast<int32_t>(std::stol(*table.Rows[0][0]));
    } catch (const std::exception&) {
        return -1;
    }
}

// No lock is taken here; callers such as FindDownHistoryId and upsertHistory already hold it.
int32_t TDBManager::findId(const std::string& fileName) {
    return firstId("Select ID From DownFileHis Where FileName = ?", {fileName});
}

// QueryRows has already lowered columns_, so only the name being looked up is lowered here.
int TSQLiteRow::Column(const std::string& name) const {
    const std::string lower = AsciiLower(name);
    for (size_t i = 0; i < columns_.size(); ++i)
        if (columns_[i] == lower) return static_cast<int>(i);
    return -1;
}

// The view points into SQLite's buffer for the current row, so it is valid only until the walk
// steps again.
std::optional<std::string_view> TSQLiteRow::Text(int column) const {
    if (column < 0 || column >= static_cast<int>(columns_.size())) return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    if (text == nullptr) return std::nullopt;
    return std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(statement_, column)));
}

// INTEGER columns are read directly. Anything else goes through the text form: "12abc" gives 12,
// "abc" gives 0, and a REAL of 3.7 gives 3. The copy supplies the terminating NUL that strtoll
// needs.
int64_t TSQLiteRow::Integer(int column) const {
    if (column < 0 || column >= static_cast<int>(columns_.size())) return 0;
    if (sqlite3_column_type(statement_, column) == SQLITE_INTEGER)
        return sqlite3_column_int64(statement_, column);
    const auto text = Text(column);
    if (!text) return 0;
    const std::string copy(*text);
    char* end = nullptr;
    const long long value = std::strtoll(copy.c_str(), &end, 10);
    return end == copy.c_str() ? 0 : value;
}

// lock_ is held for the whole walk, and std::mutex is not recursive. The visitor must therefore
// not call any method of this object that takes lock_.
bool TDBManager::QueryRows(const std::string& sql, const TSQLParams& params, const TRowVisitor& visit) {
    std::lock_guard guard(lock_);
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) !=
        SQLITE_OK) {
        OutputDebugString("History database: " + std::string(sqlite3_errmsg(db_.get())));
        return false;
    }
    TStatement statement(raw);
    if (!bind(statement.get(), params)) return false;
    std::vector<std::string> columns;
    for (int c = 0; c < sqlite3_column_count(statement.get()); ++c)
        columns.push_back(AsciiLower(sqlite3_column_name(statement.get(), c)));
    // One row object serves every step; it reads whatever row the statement is currently on.
    const TSQLiteRow row(statement.get(), columns);
    for (;;) {
        const int rc = sqlite3_step(statement.get());
        if (rc == SQLITE_DONE) return true;
        if (rc != SQLITE_ROW) {
            OutputDebugString("History database: " + std::string(sqlite3_errmsg(db_.get())));
            return false;
        }
        // When the visitor returns false, the walk ends early and still counts as success.
        if (!visit(row)) return true;
    }
}

bool TDBManager::OpenDownHistory(const TRowVisitor& visit) {
    return QueryRows("Select * From DownFileHis order by FinishTime desc", {}, visit);
}

std::unique_ptr<TSQLiteTable> TDBManager::OpenDownHistoryRecord(int64_t id) {
    return OpenQuery("Select * From DownFileHis Where ID=?", {id});
}

std::string TDBManager::GetDownHistoryFileName(int64_t id) {
    const auto table = OpenQuery("Select FileName From DownFileHis Where ID=?", {id});
    // When there is no matching row, Field(0, ...) is out of range and gives none, so the result
    // is "".
    if (!table) return {};
    return table->Field(0, "FileName").value_or("");
}

int32_t TDBManager::FindDownHistoryBySourceUrl(const std::string& sourceUrl) {
    // The lock is taken here because firstId does not take it.
    std::lock_guard guard(lock_);
    return firstId("Select ID From DownFileHis Where SourceUrl = ?", {sourceUrl});
}

bool TDBManager::DeleteDownHistory(int64_t id) {
    return ExecSQL("Delete From DownFileHis Where ID=?", {id});
}

// BEGIN IMMEDIATE takes the write lock at the start and waits up to BusyTimeoutMs for it. The
// first failed delete stops the loop and rolls everything back. An empty ids list commits an empty
// transaction and returns true.
bool TDBManager::deleteRows(const char* sql, const std::vector<int64_t>& ids) {
    std::lock_guard guard(lock_);
    if (!run("BEGIN IMMEDIATE", {}, nullptr)) return false;
    bool done = true;
    for (size_t i = 0; done && i < ids.size(); ++i)
        done = run(sql, {ids[i]}, nullptr);
    if (!done || !run("COMMIT", {}, nullptr)) {
        run("ROLLBACK", {}, nullptr);
        return false;
    }
    return true;
}

bool TDBManager::DeleteDownHistoryRows(const std::vector<int64_t>& ids) {
    return deleteRows("Delete From DownFileHis Where ID=?", ids);
}

bool TDBManager::MoveDownHistoryToRecycleBin(TDateTime delTime) {
    std::lock_guard guard(lock_);
    if (!run("BEGIN IMMEDIATE", {}, nullptr)) return false;
    // One text is computed for the whole move, so every moved row gets the same DelTime.
    const std::string deleted = DateTimeText(delTime);
    // Bin rows of the same destination are updated (keeping their FileName), the others inserted; the
    // times are copied as stored, which is the text SaveDeletedRecord would write.
    const bool done =
        run("Update DelFileList Set ResType=h.ResType, FileSize=h.FileSize, FileHash=h.FileHash, "
            "SourceUrl=h.SourceUrl, RefererUrl=h.RefererUrl, TempFileName='', DownTime=h.CreateTime, "
            "FinishTime=h.FinishTime, DelTime=?, SrcFileState=1, DownMemo='100%', DownType=h.DownType, "
            "AvgSpeed=h.AvgSpeed, IndexFileName='' From DownFileHis As h "
            "Where DelFileList.DestFileName = h.FileName",
            {deleted}, nullptr) &&
        run("INSERT INTO DelFileList(ResType, FileName, FileSize, FileHash, SourceUrl, RefererUrl, "
            "DestFileName, TempFileName, DownTime, FinishTime, DelTime, SrcFileState, DownMemo, DownType, "
            "AvgSpeed, IndexFileName) "
            "Select ResType, FileName, FileSize, FileHash, SourceUrl, RefererUrl, FileName, '', CreateTime, "
            "FinishTime, ?, 1, '100%', DownType, AvgSpeed, '' From DownFileHis As h "
            "Where Not Exists (Select 1 From DelFileList As d Where d.DestFileName = h.FileName)",
            {deleted}, nullptr) &&
        run("Delete From DownFileHis", {}, nullptr);
    if (!done || !run("COMMIT", {}, nullptr)) {
        run("ROLLBACK", {}, nullptr);
        return false;
    }
    return true;
}

bool TDBManager::OpenDeletedRecords(const TRowVisitor& visit) {
    return QueryRows("Select * From DelFileList order by DelTime desc", {}, visit);
}

std::unique_ptr<TSQLiteTable> TDBManager::OpenDeletedRecord(int64_t id) {
    return OpenQuery("Select * From DelFileList Where ID=?", {id});
}

int32_t TDBManager::FindDeletedRecordId(const std::string& destFileName) {
    std::lock_guard guard(lock_);
    return firstId("Select ID From DelFileList Where DestFileName = ?", {destFileName});
}

bool TDBManager::DeleteDeletedRecord(int64_t id) {
    return ExecSQL("Delete From DelFileList Where ID=?", {id});
}

bool TDBManager::DeleteDeletedRecords(const std::vector<int64_t>& ids) {
    return deleteRows("Delete From DelFileList Where ID=?", ids);
}

// The look-up and the write share one immediate transaction, so another process cannot add the
// same destination between them.
int32_t TDBManager::SaveDeletedRecord(const TDeletedRecord& r) {
    std::lock_guard guard(lock_);
    if (!run("BEGIN IMMEDIATE", {}, nullptr)) return -1;
    const char* const byDest = "Select ID From DelFileList Where DestFileName = ?";
    int32_t id = firstId(byDest, {r.DestFileName});
    // The index file's name is kept too: the service may have numbered it, so a name built from the
    // destination would not find it on restore.
    const TSQLParams values = {int64_t{r.ResType},
                               r.FileSize,
                               r.FileHash,
                               r.SourceUrl,
                               r.RefererUrl,
                               r.DestFileName,
                               r.TempFileName,
                               DateTimeText(r.DownTime),
                               DateTimeText(r.FinishTime),
                               DateTimeText(r.DelTime),
                               int64_t{r.SrcFileState},
                               r.DownMemo,
                               int64_t{r.DownType},
                               int64_t{r.AvgSpeed},
                               r.IndexFileName};
    bool written = false;
    if (id < 0) {
        TSQLParams insert = values;
        // The INSERT lists FileName second, so it is placed at index 1. This gives 16 values for
        // 16 "?" marks.
        insert.insert(insert.begin() + 1, r.FileName);
        written =
            run("INSERT INTO DelFileList(ResType, FileName, FileSize, FileHash,SourceUrl, RefererUrl, "
                "DestFileName, "
                "TempFileName, DownTime,FinishTime, DelTime, SrcFileState, DownMemo, DownType, AvgSpeed, "
                "IndexFileName) Values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                insert, nullptr);
        // The ID is read back by destination path. If that read fails, id stays -1, and the
        // transaction rolls back.
        if (written) id = firstId(byDest, {r.DestFileName});
    } else {
        TSQLParams update = values;
        // Appending the ID gives 16 values, matching the 15 SET marks plus Where ID=?.
        update.emplace_back(std::in_place_type<int64_t>, id);
        written =
            run("Update DelFileList Set ResType=?, FileSize=?, FileHash=?, SourceUrl=?, RefererUrl=?, "
                "DestFileName=?, TempFileName=?, DownTime=?, FinishTime=?, DelTime=?, SrcFileState=?, "
                "DownMemo=?, "
                "DownType=?, AvgSpeed=?, IndexFileName=? Where ID=?",
                update, nullptr);
    }
    if (!written || id < 0 || !run("COMMIT", {}, nullptr)) {
        run("ROLLBACK", {}, nullptr);
        return -1;
    }
    return id;
}

int32_t TDBManager::FindDownHistoryId(const std::string& fileName) {
    std::lock_guard guard(lock_);
    return findId(fileName);
}

// mine lives on this caller's stack, and group_ only points to it. That is valid because the call
// does not return until Done is set. FileName points to the caller's argument for the same reason.
int32_t TDBManager::SaveDownHistory(int resType, const std::string& fileName, int64_t fileSize,
                                    const std::string& hashText, TDateTime createTime, TDateTime finishTime,
                                    const std::string& sourceUrl, const std::string& refererUrl, int avgSpeed,
                                    int downType) {
    THistoryRow mine;
    mine.ResType = resType;
    mine.FileName = &fileName;
    mine.Values = {fileSize,
                   hashText,
                   sourceUrl,
                   refererUrl,
                   DateTimeText(createTime),
                   DateTimeText(finishTime),
                   int64_t{avgSpeed},
                   int64_t{downType}};
    std::unique_lock group(groupLock_);
    group_.push_back(&mine);
    // Example: A is committing {A} when B and C arrive and wait. When A finishes, B wakes, takes
    // {B,C} and commits them, and C then wakes to find Done already true. The loop also absorbs
    // spurious wakeups.
    while (!mine.Done) {
        if (committing_) {
            // Its row goes with the commit after the one under way.
            groupDone_.wait(group);
            continue;
        }
        committing_ = true;
        // Emptying group_ means rows that arrive during this commit join the next batch.
        const std::vector<THistoryRow*> rows = std::exchange(group_, {});
        // groupLock_ is released during the commit so that other callers can enqueue meanwhile.
        group.unlock();
        commitHistory(rows);
        group.lock();
        // Each Id is written inside commitHistory before Done is set under groupLock_, so a waiter
        // that sees Done also sees its Id.
        for (THistoryRow* row : rows)
            row->Done = true;
        committing_ = false;
        groupDone_.notify_all();
    }
    return mine.Id;
}

// When BEGIN or COMMIT fails, the Ids are left unchanged, so every caller in the batch gets -1.
void TDBManager::commitHistory(const std::vector<THistoryRow*>& rows) {
    std::lock_guard guard(lock_);
    // Look-up and write in one transaction: the other program may finish the same path meanwhile.
    if (!run("BEGIN IMMEDIATE", {}, nullptr)) return;
    std::vector<int32_t> ids;
    for (const THistoryRow* row : rows) {
        int32_t id = -1;
        // Each row gets its own savepoint, so a failed row is undone alone and the others still
        // commit. If the SAVEPOINT statement itself fails, that row is not attempted and gets -1.
        if (run("SAVEPOINT row", {}, nullptr)) {
            id = upsertHistory(*row);
            if (id < 0) run("ROLLBACK TO row", {}, nullptr);
            run("RELEASE row", {}, nullptr);
        }
        ids.push_back(id);
    }
    if (!run("COMMIT", {}, nullptr)) {
        run("ROLLBACK", {}, nullptr);
        return;
    }
    for (size_t i = 0; i < rows.size(); ++i)
        rows[i]->Id = ids[i];
}

// Values are indexed in the order of THistoryRow::Values. An insert places ResType and FileName in
// front of them; an update leaves both columns untouched and appends the ID.
int32_t TDBManager::upsertHistory(const THistoryRow& row) {
    const TSQLParams& v = row.Values;
    int32_t id = findId(*row.FileName);
    if (id < 0) {
        const bool written = run(
            "INSERT INTO DownFileHis(ResType, FileName, FileSize, FileHash,SourceUrl, RefererUrl, "
            "CreateTime, "
            "FinishTime, AvgSpeed, DownType) Values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {int64_t{row.ResType}, *row.FileName, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]}, nullptr);
        // The new ID is read back by path, inside the same transaction.
        return written ? findId(*row.FileName) : -1;
    }
    const bool written =
        run("Update DownFileHis Set FileSize=?, FileHash=?, SourceUrl=?, RefererUrl=?,CreateTime=?, "
            "FinishTime=?, AvgSpeed=?, DownType=? Where ID =?",
            {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], int64_t{id}}, nullptr);
    return written ? id : -1;
}

// Each field is padded to two digits, and the separator is the user's own. With ":", hour 9,
// minute 5 and second 7 give "09:05:07" after the date part.
std::string TDBManager::DateTimeText(TDateTime value) {
    const TDateTimeParts p = DecodeDateTime(value);
    const std::string& sep = DateTimeFormat().TimeSeparator;
    char date[32];
    char hh[4], nn[4], ss[4];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d ", p.Year, p.Month, p.Day);
    std::snprintf(hh, sizeof hh, "%02d", p.Hour);
    std::snprintf(nn, sizeof nn, "%02d", p.Minute);
    std::snprintf(ss, sizeof ss, "%02d", p.Second);
    return std::string(date) + hh + sep + nn + sep + ss;
}

}  // namespace sorrel
