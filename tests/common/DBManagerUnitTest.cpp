/*
 * Exercises TDBManager against real database files, each test in its own TempFolder so nothing is
 * shared between tests. History rows are keyed by FileName and recycle records by DestFileName:
 * saving an existing key updates that row and returns its ID. Reads go through OpenQuery with
 * optional bound parameters, and fields come back as optional text that is dereferenced and
 * compared. Failure on a damaged file shows as -1, false or an empty result, while an unopenable
 * path throws EDBError. Concurrency is checked both across forked processes and across threads
 * that share one manager.
 */
#include "common/DBManagerUnit.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/TestEnv.h"

namespace sorrel {
namespace {

using test::TempFolder;

// Runs a plain count query and parses its single cell with stoll. It answers -1 when the query
// fails, so a broken database shows up as a count mismatch and not as an exception.
int64_t rowCount(TDBManager& db, const std::string& table) {
    auto result = db.OpenQuery("Select count(*) From " + table);
    return result ? std::stoll(*result->Rows.at(0).at(0)) : -1;
}

// A fixed timestamp with whole seconds, used for every time column so that the stored text can be
// compared exactly.
TDateTime someTime() {
    return EncodeDateTime(2026, 3, 4, 5, 6, 7, 0);
}

// Reads sqlite_master sorted by name, so row 0 is DelFileList and row 1 is DownFileHis, and
// exactly two tables must exist.
TEST(DBManager, CreatesBothTablesWithTheirExactStatements) {
    TempFolder dir;
    TDBManager db(dir / "HisData.db");
    auto schema = db.OpenQuery("Select name, sql From sqlite_master Where type = 'table' Order By name");
    ASSERT_TRUE(schema);
    ASSERT_EQ(schema->Count(), 2);
    EXPECT_EQ(*schema->Field(0, "name"), "DelFileList");
    EXPECT_EQ(*schema->Field(1, "name"), "DownFileHis");
    EXPECT_EQ(
        schema->Field(1, "sql")->rfind("CREATE TABLE \"DownFileHis\"([ID] INTEGER PRIMARY KEY UNIQUE,", 0),
        0u);
    // The DelFileList statement must end with its DownMemo column.
    EXPECT_NE(schema->Field(0, "sql")->find("[DownMemo] VARCHAR(250))"), std::string::npos);
}

TEST(DBManager, SavingTheSamePathTwiceUpdatesOneRowAndKeepsItsFirstResourceType) {
    TempFolder dir;
    TDBManager db(dir / "HisData.db");
    const int32_t first = db.SaveDownHistory(2, "/home/u/a.mp3", 100, "AB", someTime(), someTime(),
                                             "http://h/a.mp3", "", 10, 0);
    ASSERT_GT(first, 0);
    // Same FileName as the first save, with a different ResType, a size above 32 bits, other
    // addresses and DownType 1.
    const int32_t second = db.SaveDownHistory(4, "/home/u/a.mp3", 5000000000LL, "CD", someTime(), someTime(),
                                              "ftp://h/a.mp3", "http://r/", 20, 1);
    EXPECT_EQ(second, first);
    EXPECT_EQ(rowCount(db, "DownFileHis"), 1);
    auto row = db.OpenQuery("Select * From DownFileHis");
    ASSERT_TRUE(row);
    // ResType keeps the first save's 2 even though this call passed 4, while the other columns
    // below take the second call's values.
    EXPECT_EQ(*row->Field(0, "ResType"), "2");
    // 5000000000 needs more than 32 bits, so it shows that the size is stored as a 64-bit value.
    EXPECT_EQ(*row->Field(0, "FileSize"), "5000000000");
    EXPECT_EQ(*row->Field(0, "SourceUrl"), "ftp://h/a.mp3");
    EXPECT_EQ(*row->Field(0, "RefererUrl"), "http://r/");
    EXPECT_EQ(*row->Field(0, "CreateTime"), "2026-03-04 05:06:07");
    EXPECT_EQ(*row->Field(0, "DownType"), "1");
    // A path that was never saved answers -1.
    EXPECT_EQ(db.FindDownHistoryId("/home/u/b.mp3"), -1);
}

TEST(DBManager, TextsReadBackExactly) {
    // Quotes, a CR LF pair, non-ASCII text and a name containing SQL text must each be stored and
    // looked up exactly.
    const std::vector<std::string> names = {
        "/home/u/it's \"quoted\".bin", "/home/u/line\r\nbreak.bin", "/home/u/下载 文件.zip",
        "/home/u/x'); DROP TABLE DownFileHis; --.bin", std::string("/home/u/\xC3\xA9t\xC3\xA9.txt")};
    TempFolder dir;
    TDBManager db(dir / "HisData.db");
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const int32_t id =
            db.SaveDownHistory(0, name, 1, "H", someTime(), someTime(), name + "?src", "", 0, 0);
        ASSERT_GT(id, 0);
        EXPECT_EQ(db.FindDownHistoryId(name), id);
        // The ID is bound as an int64_t parameter through the initializer list.
        auto row = db.OpenQuery("Select FileName, SourceUrl From DownFileHis Where ID = ?", {int64_t{id}});
        ASSERT_TRUE(row);
        EXPECT_EQ(*row->Field(0, "FileName"), name);
        EXPECT_EQ(*row->Field(0, "SourceUrl"), name + "?src");
    }
    // One row per name, so the name with DROP TABLE text neither removed the table nor merged any
    // rows.
    EXPECT_EQ(rowCount(db, "DownFileHis"), static_cast<int64_t>(names.size()));
}

TEST(DBManager, ReopeningKeepsTablesAndRows) {
    TempFolder dir;
    {
        // This inner scope destroys the first manager before the second one opens the same file,
        // so both rows must already be in the file by then.
        TDBManager db(dir / "HisData.db");
        ASSERT_GT(db.SaveDownHistory(1, "/a", 1, "H", someTime(), someTime(), "u", "", 0, 0), 0);
        ASSERT_TRUE(db.ExecSQL("Insert Into DelFileList(FileName) Values(?)", {std::string("/b")}));
    }
    TDBManager db(dir / "HisData.db");
    EXPECT_EQ(rowCount(db, "DownFileHis"), 1);
    EXPECT_EQ(rowCount(db, "DelFileList"), 1);
}

TEST(DBManager, AFileThatIsNoDatabaseFailsEveryStatementWithoutRaising) {
    TempFolder dir;
    // A file made of 4096 'x' bytes opens without throwing, and every later call reports failure
    // through its return value.
    const std::string path = dir.write("HisData.db", std::string(4096, 'x'));
    TDBManager db(path);
    EXPECT_EQ(db.SaveDownHistory(0, "/a", 1, "H", someTime(), someTime(), "u", "", 0, 0), -1);
    EXPECT_EQ(db.FindDownHistoryId("/a"), -1);
    EXPECT_FALSE(db.OpenQuery("Select * From DownFileHis"));
    EXPECT_FALSE(db.ExecSQL("Delete From DownFileHis"));
}

TEST(DBManager, AFileThatCannotBeOpenedRaises) {
    TempFolder dir;
    // A path whose folder does not exist makes the constructor throw EDBError.
    EXPECT_THROW(TDBManager(dir / "missing-folder/HisData.db"), EDBError);
}

TEST(DBManager, TwoProcessesWritingAtOnceLoseNoRow) {
    TempFolder dir;
    const std::string path = dir / "HisData.db";
    { TDBManager create(path); }
    // Creates the file and its tables before forking, so both children only open an existing
    // database.
    constexpr int kRows = 100;
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failures = 0;
            TDBManager db(path);
            for (int i = 0; i < kRows; ++i) {
                // Both write every shared path too: the upsert must leave one row for each.
                const std::string own = "/p" + std::to_string(p) + "/" + std::to_string(i);
                const std::string shared = "/shared/" + std::to_string(i);
                // A negative ID counts as a failure, and the exit code reports whether all 200 of
                // this child's saves succeeded.
                if (db.SaveDownHistory(0, own, i, "H", someTime(), someTime(), "u", "", 0, 0) < 0) ++failures;
                if (db.SaveDownHistory(p, shared, i, "H", someTime(), someTime(), "u", "", 0, 0) < 0)
                    ++failures;
            }
            // _exit ends the child without running the atexit handlers and static destructors it
            // inherited from the gtest parent.
            _exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A child that crashed, or that saw any failed save, fails the test here.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    TDBManager db(path);
    // 2 × 100 own rows, plus 100 shared rows that both children upserted into one row each, gives
    // 300.
    EXPECT_EQ(rowCount(db, "DownFileHis"), 3 * kRows);
}

// Threads of one process finishing at once share commits: each call still answers its own row's ID
// once the row is committed, and the rows of one path stay one row.
TEST(DBManager, ThreadsSavingAtOnceEachGetTheirOwnRow) {
    TempFolder dir;
    TDBManager db(dir / "HisData.db");
    constexpr int kThreads = 8, kRows = 20;
    std::vector<std::vector<int32_t>> ids(kThreads);
    {
        // The jthreads join when this block ends, so ids is complete before it is read below.
        std::vector<std::jthread> savers;
        for (int t = 0; t < kThreads; ++t)
            savers.emplace_back([&, t] {
                for (int i = 0; i < kRows; ++i) {
                    const std::string own = "/t" + std::to_string(t) + "/" + std::to_string(i);
                    // Each thread pushes only into its own vector, so these push_backs need no
                    // lock.
                    ids[size_t(t)].push_back(
                        db.SaveDownHistory(0, own, i, "H", someTime(), someTime(), "u", "", 0, 0));
                    // Every thread upserts the same path /shared, which must stay a single row.
                    db.SaveDownHistory(t, "/shared", i, "H", someTime(), someTime(), "u", "", 0, 0);
                }
            });
    }
    std::set<int32_t> distinct;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kRows; ++i) {
            const int32_t id = ids[size_t(t)][size_t(i)];
            EXPECT_GT(id, 0);
            EXPECT_EQ(db.FindDownHistoryId("/t" + std::to_string(t) + "/" + std::to_string(i)), id);
            distinct.insert(id);
        }
    // All 160 IDs must be distinct, so no call received another call's row ID.
    EXPECT_EQ(distinct.size(), size_t(kThreads * kRows));
    // 8 × 20 own rows plus the one /shared row gives 161.
    EXPECT_EQ(rowCount(db, "DownFileHis"), kThreads * kRows + 1);
}

TEST(DBManager, DateTimeTextRoundsToTheSecondAndRollsOverMidnight) {
    EXPECT_EQ(TDBManager::DateTimeText(EncodeDateTime(1999, 12, 31, 23, 59, 59, 0)), "1999-12-31 23:59:59");
    EXPECT_EQ(TDBManager::DateTimeText(EncodeDateTime(2024, 2, 29, 0, 0, 0, 0)), "2024-02-29 00:00:00");
    // 0.0 renders as the zero day of the day-count TDateTime.
    EXPECT_EQ(TDBManager::DateTimeText(0.0), "1899-12-30 00:00:00");
    // 23:59:59.999 plus a fraction of a millisecond renders as 00:00:00 of the next day, so
    // rounding carries into the date.
    EXPECT_EQ(TDBManager::DateTimeText(EncodeDateTime(2000, 1, 1, 23, 59, 59, 999) + 0.6 / 86400000.0),
              "2000-01-02 00:00:00");
}

// Builds a recycle record whose fields depend on state: state 0 gets a temp file name, and state 1
// gets the DownMemo "100%". The quote in the name and the size above 32 bits cover quoting and
// 64-bit storage.
TDeletedRecord recycled(const std::string& dest, int state, TDateTime delTime) {
    TDeletedRecord r;
    r.ResType = 3;
    r.FileName = "it's.doc";
    r.FileSize = 6000000000LL;
    r.FileHash = std::string(40, 'A');
    r.SourceUrl = "http://127.0.0.1/it's.doc";
    r.DestFileName = dest;
    r.TempFileName = state == 0 ? dest + ".tmp" : "";
    r.DownTime = someTime();
    r.FinishTime = someTime();
    r.DelTime = delTime;
    r.SrcFileState = state;
    r.DownMemo = state == 1 ? "100%" : "";
    r.IndexFileName = dest + "1.sdd";
    return r;
}

// Collects one column from each visited row in visiting order, writing "(null)" for NULL. The
// visitor always returns true, and the walk's own result must be true.
std::vector<std::string> walk(TDBManager& db, bool recycle, const char* column) {
    std::vector<std::string> out;
    const TRowVisitor visit = [&](const TSQLiteRow& row) {
        out.emplace_back(row.Text(row.Column(column)).value_or("(null)"));
        return true;
    };
    EXPECT_TRUE(recycle ? db.OpenDeletedRecords(visit) : db.OpenDownHistory(visit));
    return out;
}

TEST(DBManager, RecycleRecordsAreUpsertedByTheirDestinationAndKeepQuotes) {
    TempFolder dir;
    TDBManager db(dir / "HisData.db");
    // Looking up a destination before anything is saved answers -1.
    EXPECT_EQ(db.FindDeletedRecordId("/d/it's.doc"), -1);
    const int32_t first = db.SaveDeletedRecord(recycled("/d/it's.doc", 0, someTime()));
    ASSERT_GT(first, 0);
    // Same destination, but DelTime one day later, state 1 and a different FileName.
    TDeletedRecord again = recycled("/d/it's.doc", 1, someTime() + 1);
    again.FileName = "other.doc";
    EXPECT_EQ(db.SaveDeletedRecord(again), first);
    EXPECT_EQ(rowCount(db, "DelFileList"), 1);
    EXPECT_EQ(db.FindDeletedRecordId("/d/it's.doc"), first);
    const auto row = db.OpenDeletedRecord(first);
    ASSERT_TRUE(row);
    ASSERT_EQ(row->Count(), 1);
    // The second save updated the row, its FileName stays the first one's.
    EXPECT_EQ(*row->Field(0, "FileName"), "it's.doc");
    EXPECT_EQ(*row->Field(0, "SrcFileState"), "1");
    // someTime plus one day, rendered as text.
    EXPECT_EQ(*row->Field(0, "DelTime"), "2026-03-05 05:06:07");
    EXPECT_EQ(*row->Field(0, "FileSize"), "6000000000");
    EXPECT_EQ(*row->Field(0, "SourceUrl"), "http://127.0.0.1/it's.doc");
    EXPECT_EQ(*row->Field(0, "IndexFileName"), "/d/it's.doc1.sdd");
    // State 1 gives an empty TempFileName, so the update replaced the first save's temp name.
    EXPECT_EQ(*row->Field(0, "TempFileName"), "");
}

TEST(DBManager, WalksListNewestFirstAndLookupsAndDeletionsByID) {
    TempFolder dir;
    TDBManager db(dir / "HisData.db");
    EXPECT_EQ(db.FindDownHistoryBySourceUrl("http://127.0.0.1/a"), -1);
    EXPECT_TRUE(walk(db, false, "FileName").empty());
    const int32_t a =
        db.SaveDownHistory(1, "/d/a", 1, "", someTime(), someTime() + 2, "http://127.0.0.1/a", "", 0, 0);
    db.SaveDownHistory(1, "/d/b", 1, "", someTime(), someTime() + 3, "http://127.0.0.1/b", "", 0, 0);
    db.SaveDownHistory(1, "/d/c", 1, "", someTime(), someTime() + 1, "http://127.0.0.1/c", "", 0, 0);
    // Rows come back by FinishTime descending (b at +3, a at +2, c at +1), not in insertion order.
    EXPECT_EQ(walk(db, false, "FileName"), (std::vector<std::string>{"/d/b", "/d/a", "/d/c"}));
    EXPECT_EQ(db.FindDownHistoryBySourceUrl("http://127.0.0.1/a"), a);
    EXPECT_EQ(db.GetDownHistoryFileName(a), "/d/a");
    // An unknown ID gives an empty name.
    EXPECT_EQ(db.GetDownHistoryFileName(99999), "");
    ASSERT_TRUE(db.OpenDownHistoryRecord(a));
    EXPECT_EQ(db.OpenDownHistoryRecord(a)->Count(), 1);

    for (int day : {1, 3, 2})
        db.SaveDeletedRecord(recycled("/d/r" + std::to_string(day), 1, someTime() + day));
    EXPECT_EQ(walk(db, true, "DestFileName"), (std::vector<std::string>{"/d/r3", "/d/r2", "/d/r1"}));
    // A visitor that answers false ends the walk.
    int seen = 0;
    // The visitor answers true after the first row and false after the second, so two rows are
    // seen and the walk still reports success.
    EXPECT_TRUE(db.OpenDeletedRecords([&](const TSQLiteRow&) { return ++seen < 2; }));
    EXPECT_EQ(seen, 2);

    // Deleting an ID that does not exist succeeds and changes nothing.
    EXPECT_TRUE(db.DeleteDownHistory(99999));
    EXPECT_TRUE(db.DeleteDeletedRecord(99999));
    EXPECT_EQ(rowCount(db, "DownFileHis"), 3);
    EXPECT_TRUE(db.DeleteDownHistory(a));
    EXPECT_EQ(db.FindDownHistoryBySourceUrl("http://127.0.0.1/a"), -1);
    // Deleting by the ID found from a destination removes only that record.
    EXPECT_TRUE(db.DeleteDeletedRecord(db.FindDeletedRecordId("/d/r2")));
    EXPECT_EQ(walk(db, true, "DestFileName"), (std::vector<std::string>{"/d/r3", "/d/r1"}));
}

TEST(DBManager, DeletionsOnAFileThatIsNoDatabaseReportTheirFailure) {
    TempFolder dir;
    // Deletes, saving a recycle record and walking history each report failure on a non-database
    // file without throwing.
    TDBManager db(dir.write("HisData.db", std::string(4096, 'x')));
    EXPECT_FALSE(db.DeleteDownHistory(1));
    EXPECT_FALSE(db.DeleteDeletedRecord(1));
    EXPECT_EQ(db.SaveDeletedRecord(recycled("/d/x", 0, someTime())), -1);
    EXPECT_FALSE(db.OpenDownHistory([](const TSQLiteRow&) { return true; }));
}

}  // namespace
}  // namespace sorrel
