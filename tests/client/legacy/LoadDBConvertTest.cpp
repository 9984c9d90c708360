// The conversion of a previous-version data folder, read back field by field from the files the service
// and the client use; hostile documents left as they were; and a kill at every moment of danger followed
// by a second run that converts each record exactly once.
#include "client/legacy/LoadDBConvert.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "common/DBFileManagerClass.h"
#include "common/DBManagerUnit.h"
#include "common/TaskIndexFile.h"
#include "platform/DateTime.h"
#include "support/LegacyData.h"
#include "support/TestEnv.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;

// Returns the file's raw bytes, or an empty string when the file is missing.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Collects one conversion's outcome: its report, every (status, percent) pair the progress
// callback received in order, and how often the service was asked for.
struct TRun {
    TConvertReport report;
    std::vector<std::pair<std::string, int>> progress;
    // Counts EnsureService calls. The callback answers true only on the first call, so a second
    // request would look like a failure.
    int ensured = 0;
};

// Runs one conversion over dataDir with each step switched on or off. share sets LoadShareHis,
// history sets LoadTaskHis and tasks sets LoadDownHis; the tests show that tasks=false leaves the
// task indexes untouched.
TRun convert(const std::string& dataDir, bool share = true, bool history = true, bool tasks = true) {
    TRun run;
    TLoadDBConversion c{TOldDataPaths(dataDir)};
    c.LoadShareHis = share;
    c.LoadTaskHis = history;
    c.LoadDownHis = tasks;
    c.OnProgress = [&run](const std::string& s, int p) { run.progress.emplace_back(s, p); };
    c.EnsureService = [&run] { return ++run.ensured == 1; };
    run.report = c.Run();
    return run;
}

// What start-up would convert now.
TRun convertWhatIsOld(const std::string& dataDir) {
    // DetectOldData reports which kinds still hold old-format data, so after a kill this converts
    // only what is left.
    const TOldDataFlags flags = DetectOldData(dataDir);
    return convert(dataDir, flags.ShareList, flags.History, flags.TaskIndex);
}

// Loads the converted share table as the programs do and copies each item out under the table's
// lock. A failed load is recorded as a test failure, but the list is still returned.
std::vector<TShareFileInfo> shareTable(const std::string& dataDir) {
    TDBFileServer table(dataDir + "/Data/UserData.db");
    EXPECT_TRUE(table.LoadFromFile());
    std::vector<TShareFileInfo> out;
    table.Lock(true);
    for (int i = 0; i < table.Count(); ++i)
        out.push_back(*table.GetItem(i));
    table.Lock(false);
    return out;
}

// Returns every row of the named table in the converted history database, ordered by ID. A null
// result is flagged here and checked by the callers.
std::unique_ptr<TSQLiteTable> rows(const std::string& dataDir, const std::string& table) {
    TDBManager db(dataDir + "/Data/HisData.db");
    auto result = db.OpenQuery("SELECT * FROM " + table + " ORDER BY ID");
    EXPECT_NE(result, nullptr);
    return result;
}

// Decodes the file as a binary task index. A file still in the old XML form fails to decode, which
// is how converted indexes are told from untouched ones.
bool readIndex(const std::string& path, TTaskIndex& index, TFileLayout& layout) {
    const std::string bytes = readFile(path);
    return DecodeTaskIndex(reinterpret_cast<const uint8_t*>(bytes.data()), int64_t(bytes.size()), index,
                           layout);
}

// Turns a time literal into the text DateTimeText gives, so expected history columns are compared
// in the form the database stores. Each separator is read into c before the next number; otherwise
// "-3" would parse as a negative month.
std::string stamp(const char* text) {
    TDateTime t = 0;
    std::istringstream in(text);
    int y, m, d, h, n, s;
    char c;
    in >> y >> c >> m >> c >> d >> h >> c >> n >> c >> s;
    t = EncodeDateTime(uint16_t(y), uint16_t(m), uint16_t(d), uint16_t(h), uint16_t(n), uint16_t(s), 0);
    return TDBManager::DateTimeText(t);
}

// Everything the converted folder holds, in one text (the indexes' creation times left out).
std::string snapshot(const std::string& dataDir, const std::vector<std::string>& indexPaths) {
    std::string text;
    // One line per share item with every field the conversion sets, in table order.
    for (const TShareFileInfo& s : shareTable(dataDir))
        text += "share " + s.Path + " " + std::to_string(s.FileSize) + " " + SHA1DigestToHex(s.Hash) + " " +
                std::to_string(s.OwnerCount) + " " + std::to_string(s.TimeStamp) + " " +
                std::to_string(s.LastWriteTime) + " " + std::to_string(s.ShareFileStatus) + "\n";
    // Every column of both history tables, with NULL spelled out so it differs from an empty
    // value. A missing table turns the whole snapshot into a short marker that matches nothing
    // else.
    for (const char* table : {"DownFileHis", "DelFileList"}) {
        auto result = rows(dataDir, table);
        if (!result) return "no " + std::string(table);
        for (const auto& row : result->Rows) {
            text += table;
            for (const auto& v : row)
                text += " " + v.value_or("NULL");
            text += "\n";
        }
    }
    // An index contributes only a few header fields and its bitmap length. One that does not
    // decode is named instead, so a half-converted index shows up as a difference.
    for (const std::string& path : indexPaths) {
        TTaskIndex index;
        TFileLayout layout;
        if (!readIndex(path, index, layout)) {
            text += "not binary " + path + "\n";
            continue;
        }
        const TTaskIndexHeader& h = index.Header;
        text += "index " + h.FileName + " " + std::to_string(h.FileSize) + " " + h.DestFileName + " " +
                std::to_string(index.BlockBitmap.size()) + "\n";
    }
    return text;
}

TEST(LoadDBConvert, AFolderOfThePreviousVersionConvertsFieldByField) {
    TempFolder dir;
    const std::string data = dir.path().string();
    // Three shares, three downloads, two deleted tasks and three task indexes, as the checks below
    // count them. The extra items added below are written back into both XML files.
    test::LegacyFolder f = test::WriteLegacyFolder(data, 3, 3, 2, 3);
    // Items that do not read are skipped, the others still convert: a share without a usable time stamp, a
    // finished download without a usable size. One task index is cut short.
    f.Shares.push_back(test::SampleShare(9));
    f.Shares.back().TimeStamp = "never";
    f.Downs.push_back(test::SampleDown(9));
    f.Downs.back().FileSize = "big";
    test::WriteText(data + "/Data/UserData.db", test::ShareListXml(f.Shares));
    test::WriteText(data + "/Data/HisData.db", test::HistoryXml(f.Downs, f.Dels));
    // Keeping only the first 200 characters leaves the XML unclosed, so this index must be refused
    // and left byte for byte.
    const std::string cut = test::TaskIndexXml(f.Tasks[1]).substr(0, 200);
    test::WriteText(f.IndexPaths[1], cut);
    // A line naming a pipe is passed over without opening it.
    const std::string pipe = dir / "pipe.sdd";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // Opening a FIFO for reading blocks while it has no writer, so passing over this CRLF-ended
    // line is what lets the run finish.
    std::ofstream(data + "/DownTask.lst", std::ios::app) << pipe << "\r\n";
    // The original bytes are compared later with the .old copies left beside each replaced file.
    const std::string oldShares = readFile(data + "/Data/UserData.db");
    const std::string oldHistory = readFile(data + "/Data/HisData.db");
    const std::string oldIndex0 = readFile(f.IndexPaths[0]);

    const TRun run = convert(data);

    // The share table as both programs load it, in the list's order.
    const std::vector<TShareFileInfo> shares = shareTable(data);
    // The share with the unusable time stamp is skipped, leaving the three good ones.
    ASSERT_EQ(shares.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(shares[i].Path, f.Shares[i].FileName);
        // Values follow the sample pattern for item i; for example, item 2 has size 1000002.
        EXPECT_EQ(shares[i].FileSize, 1000000 + int64_t(i));
        EXPECT_EQ(SHA1DigestToHex(shares[i].Hash), f.Shares[i].BrenmoorHash);
        EXPECT_EQ(shares[i].OwnerCount, int(i % 7));
        EXPECT_DOUBLE_EQ(shares[i].TimeStamp, EncodeDateTime(2009, 3, 7, 8, 5, 9, 0));
        EXPECT_EQ(shares[i].FileType, 0);  // the old FileType is not carried over
        EXPECT_DOUBLE_EQ(shares[i].LastWriteTime, 1236000000.0 + double(i));
        EXPECT_EQ(shares[i].ShareFileStatus, 4);
    }
    // The original list is kept as UserData.db.old, and no .bak working copy remains once the step
    // completes.
    EXPECT_EQ(readFile(data + "/Data/UserData.db.old"), oldShares);
    EXPECT_FALSE(fs::exists(data + "/Data/UserData.db.bak"));

    // Finished downloads: stored from the last item to the first.
    auto down = rows(data, "DownFileHis");
    ASSERT_TRUE(down);
    ASSERT_EQ(down->Count(), 3);
    for (int r = 0; r < 3; ++r) {
        SCOPED_TRACE(r);
        // Row r matches old item 2 - r, so row 0 is the third download. The download whose size is
        // "big" does not appear.
        const test::LegacyDown& d = f.Downs[size_t(2 - r)];
        EXPECT_EQ(down->Field(r, "ResType"), "1");
        EXPECT_EQ(down->Field(r, "FileName"), d.FileName);
        EXPECT_EQ(down->Field(r, "FileSize"), d.FileSize);
        EXPECT_EQ(down->Field(r, "FileHash"), d.FileHash);
        EXPECT_EQ(down->Field(r, "SourceUrl"), d.SourceUrl);
        EXPECT_EQ(down->Field(r, "RefererUrl"), d.RefererUrl);
        // Times are compared in the database's text form, not in the form the old file wrote.
        EXPECT_EQ(down->Field(r, "CreateTime"), stamp("2009-3-7 8:05:09"));
        EXPECT_EQ(down->Field(r, "FinishTime"), stamp("2009-3-8 9:10:11"));
        EXPECT_EQ(down->Field(r, "AvgSpeed"), d.AvgSpeed);
        EXPECT_EQ(down->Field(r, "DownType"), "1");
    }
    auto del = rows(data, "DelFileList");
    ASSERT_TRUE(del);
    ASSERT_EQ(del->Count(), 2);
    for (int r = 0; r < 2; ++r) {
        SCOPED_TRACE(r);
        // Deleted tasks are also stored in reverse, so row 0 is old item 1.
        const test::LegacyDel& d = f.Dels[size_t(1 - r)];
        EXPECT_EQ(del->Field(r, "ResType"), "0");
        for (const auto& [column, value] :
             std::vector<std::pair<const char*, std::string>>{{"FileName", d.FileName},
                                                              {"FileSize", d.FileSize},
                                                              {"FileHash", d.FileHash},
                                                              {"SourceUrl", d.SourceUrl},
                                                              {"RefererUrl", d.RefererUrl},
                                                              {"DestFileName", d.DestFileName},
                                                              {"TempFileName", d.TempFileName},
                                                              {"SrcFileState", d.SrcFileState},
                                                              {"DownMemo", d.DownMemo},
                                                              {"DownType", d.DownType},
                                                              {"AvgSpeed", d.AvgSpeed}})
            EXPECT_EQ(del->Field(r, column), value) << column;
        EXPECT_EQ(del->Field(r, "DownTime"), stamp("2009-4-1 10:00:00"));
        EXPECT_EQ(del->Field(r, "FinishTime"), stamp("2009-4-1 11:00:00"));
        EXPECT_EQ(del->Field(r, "DelTime"), stamp("2009-4-2 12:30:00"));
        // value_or makes NULL and an empty string compare the same.
        EXPECT_EQ(del->Field(r, "IndexFileName").value_or(""), "");
    }
    EXPECT_EQ(readFile(data + "/Data/HisData.db.old"), oldHistory);
    // Neither the working copy nor a SQLite write-ahead log may be left behind.
    for (const char* left : {"/Data/HisData.db.bak", "/Data/HisData.db.bak-wal", "/Data/HisData.db-wal"})
        EXPECT_FALSE(fs::exists(data + left)) << left;

    // Task indexes: the two whole ones are binary, the cut one is as it was.
    for (size_t i : {size_t(0), size_t(2)}) {
        SCOPED_TRACE(i);
        TTaskIndex index;
        TFileLayout layout;
        ASSERT_TRUE(readIndex(f.IndexPaths[i], index, layout));
        const TTaskIndexHeader& h = index.Header;
        const test::LegacyTask& t = f.Tasks[i];
        EXPECT_EQ(h.FileName, t.FileName);
        EXPECT_EQ(h.FileSize, 3000 + int64_t(i));
        EXPECT_EQ(SHA1DigestToHex(h.SHA1Hash), t.SHA1Hash);
        EXPECT_EQ(SHA1DigestToHex(h.BrenmoorHash), t.BrenmoorHash);
        EXPECT_EQ(h.MainUrl, t.MainUrl);
        EXPECT_EQ(h.RefererUrl, t.RefererUrl);
        EXPECT_EQ(h.DestFileName, t.DestFileName);
        EXPECT_EQ(h.TempFileName, t.TempFileName);
        EXPECT_EQ(h.TaskType, 0);
        EXPECT_EQ(h.DownType, 1);
        EXPECT_EQ(h.DownFinishExec, 1);
        EXPECT_EQ(h.ResType, 0u);
        // Only a lower bound is checked for the creation time, which snapshots also leave out.
        EXPECT_GT(h.CreateTime, EncodeDateTime(2020, 1, 1, 0, 0, 0, 0));
        EXPECT_EQ(index.BlockBitmap, std::vector<uint8_t>{0x05});
        ASSERT_EQ(index.SegmentHashes.size(), 1u);
        EXPECT_EQ(SHA1DigestToHex(index.SegmentHashes[0]), t.BlockHash);
        EXPECT_FALSE(fs::exists(f.IndexPaths[i] + ".bak"));
    }
    EXPECT_EQ(readFile(f.IndexPaths[0] + ".old"), oldIndex0);
    EXPECT_EQ(readFile(f.IndexPaths[1]), cut);
    // The cut index is the only refusal, reported as its path followed by ": " and a reason.
    ASSERT_EQ(run.report.Refused.size(), 1u);
    EXPECT_EQ(run.report.Refused[0].rfind(f.IndexPaths[1] + ": ", 0), 0u) << run.report.Refused[0];

    EXPECT_EQ(run.report.ShareRecords, 3);
    EXPECT_EQ(run.report.DownRecords, 3);
    EXPECT_EQ(run.report.DeletedRecords, 2);
    EXPECT_EQ(run.report.TaskIndexes, 2);
    // The two skipped items are the share without a time stamp and the download without a size;
    // the pipe and the cut index are not counted here.
    EXPECT_EQ(run.report.SkippedItems, 2);
    EXPECT_TRUE(run.report.ServiceRunning);
    EXPECT_EQ(run.ensured, 1);
    // The statuses in order, ending at 100.
    std::vector<std::string> statuses;
    // Consecutive repeats are collapsed, so only the order of the distinct statuses is compared.
    for (const auto& [s, p] : run.progress)
        if (statuses.empty() || statuses.back() != s) statuses.push_back(s);
    EXPECT_EQ(statuses, (std::vector<std::string>{kStatusStart, kStatusDownHistory, kStatusDeletedHistory,
                                                  kStatusTaskIndexes, kStatusDone}));
    EXPECT_EQ(run.progress.back().second, 100);
    // It moves item by item and never back.
    EXPECT_GT(run.progress.size(), 12u);
    for (size_t i = 1; i < run.progress.size(); ++i)
        EXPECT_LE(run.progress[i - 1].second, run.progress[i].second) << i;

    // A second run finds nothing left to convert and changes nothing.
    const std::string before = snapshot(data, f.IndexPaths);
    // Even the refused cut index no longer counts as old data.
    EXPECT_FALSE(DetectOldData(data).Any());
    // Only the task step runs again, the one that would meet the still-XML cut index.
    const TRun again = convert(data, false, false, true);
    EXPECT_EQ(again.report.TaskIndexes, 0);
    EXPECT_EQ(snapshot(data, f.IndexPaths), before);
}

TEST(LoadDBConvert, DuplicatesEmptyListsAndOneStepAlone) {
    TempFolder dir;
    const std::string data = dir.path().string();
    // Two finished downloads of one path: the one first in the file is stored last and wins. Two deleted
    // tasks of one destination: one row.
    std::vector<test::LegacyDown> downs = {test::SampleDown(1), test::SampleDown(2)};
    // Both downloads share one path; the surviving row carries item 0's AvgSpeed.
    downs[1].FileName = downs[0].FileName;
    std::vector<test::LegacyDel> dels = {test::SampleDel(1), test::SampleDel(2)};
    dels[1].DestFileName = dels[0].DestFileName;
    test::WriteText(data + "/Data/HisData.db", test::HistoryXml(downs, dels));
    // An empty list still converts, to a table file of exactly these four bytes.
    test::WriteText(data + "/Data/UserData.db", test::ShareListXml({}));
    const test::LegacyFolder f = test::WriteLegacyFolder(dir / "other", 0, 0, 0, 1);
    test::WriteText(data + "/DownTask.lst", f.IndexPaths[0] + "\n");
    const std::string oldIndex = readFile(f.IndexPaths[0]);

    convert(data, true, true, false);
    EXPECT_EQ(readFile(data + "/Data/UserData.db"), std::string("CF\0\3", 4));
    EXPECT_EQ(readFile(f.IndexPaths[0]), oldIndex);  // the task indexes were not asked for
    auto down = rows(data, "DownFileHis");
    ASSERT_EQ(down->Count(), 1);
    EXPECT_EQ(down->Field(0, "AvgSpeed"), downs[0].AvgSpeed);
    auto del = rows(data, "DelFileList");
    ASSERT_EQ(del->Count(), 1);
    // The one deleted row takes its FileName from the second item and its AvgSpeed from the first.
    EXPECT_EQ(del->Field(0, "FileName"), dels[1].FileName);
    EXPECT_EQ(del->Field(0, "AvgSpeed"), dels[0].AvgSpeed);

    // Only the share list asked for: the history is not touched, the progress still runs to the end.
    TempFolder only;
    const test::LegacyFolder g = test::WriteLegacyFolder(only.path().string(), 1, 1, 1, 1);
    const std::string history = readFile(only / "Data/HisData.db");
    const TRun run = convert(only.path().string(), true, false, false);
    EXPECT_EQ(readFile(only / "Data/HisData.db"), history);
    EXPECT_FALSE(fs::exists(only / "Data/HisData.db.bak"));
    EXPECT_EQ(shareTable(only.path().string()).size(), 1u);
    EXPECT_EQ(run.progress.back(), std::make_pair(std::string(kStatusDone), 100));
    EXPECT_EQ(run.ensured, 1);
}

TEST(LoadDBConvert, HostileDocumentsAreLeftUntouchedAndTheOthersStillConvert) {
    // 400 nested elements, later wrapped in each document's root.
    std::string deep;
    for (int i = 0; i < 400; ++i)
        deep = "<a>" + deep + "</a>";
    // Each entity repeats the previous one ten times, so &f; would grow to a million characters if
    // internal entities were expanded.
    const std::string laughs =
        "<!DOCTYPE UserHis [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
        "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">]>";
    struct Case {
        const char* name;
        std::string history, shares, index;
    } cases[] = {
        {"internal entities", laughs + "<UserHis><DownHisFile><DownHisItem><FileName>&f;</FileName>",
         laughs + "<ShareFileList><ShareFile><FileName>&f;</FileName></ShareFile></ShareFileList>",
         laughs + "<DownTask><TaskParam><FileName>&f;</FileName></TaskParam></DownTask>"},
        {"external entity",
         "<!DOCTYPE UserHis [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><UserHis>&x;</UserHis>",
         "<!DOCTYPE ShareFileList SYSTEM \"http://127.0.0.1:9/list.dtd\"><ShareFileList/>",
         "<!DOCTYPE DownTask [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><DownTask>&x;</DownTask>"},
        {"deep nesting", "<UserHis>" + deep + "</UserHis>", "<ShareFileList>" + deep + "</ShareFileList>",
         "<DownTask>" + deep + "</DownTask>"},
        {"huge attribute", "<UserHis a=\"" + std::string(11 << 20, 'x') + "\"/>",
         "<ShareFileList a=\"" + std::string(11 << 20, 'x') + "\"/>",
         "<DownTask a=\"" + std::string(11 << 20, 'x') + "\"/>"},
        {"not well-formed", "<UserHis><DownHisFile>", "<ShareFileList><ShareFile>", "<DownTask><TaskParam>"},
        {"another document", "<ShareFileList/>", "<UserHis/>", "<UserHis/>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        const std::string data = dir.path().string();
        // Two task indexes: the first gets the case's content, and the second stays a valid old
        // index that must still convert.
        const test::LegacyFolder f = test::WriteLegacyFolder(data, 0, 0, 0, 2);
        test::WriteText(data + "/Data/HisData.db", c.history);
        test::WriteText(data + "/Data/UserData.db", c.shares);
        test::WriteText(f.IndexPaths[0], c.index);

        const TRun run = convert(data);
        // All three files keep their exact bytes.
        EXPECT_EQ(readFile(data + "/Data/HisData.db"), c.history);
        EXPECT_EQ(readFile(data + "/Data/UserData.db"), c.shares);
        EXPECT_EQ(readFile(f.IndexPaths[0]), c.index);
        // No .old or .bak copy either, so no replacement was started on a refused file.
        for (const char* left : {"/Data/HisData.db.old", "/Data/HisData.db.bak", "/Data/UserData.db.old",
                                 "/Data/UserData.db.bak"})
            EXPECT_FALSE(fs::exists(data + left)) << left;
        // One refusal for each of the three documents.
        EXPECT_EQ(run.report.Refused.size(), 3u);
        TTaskIndex index;
        TFileLayout layout;
        EXPECT_TRUE(readIndex(f.IndexPaths[1], index, layout));
        EXPECT_TRUE(run.report.ServiceRunning);
        EXPECT_EQ(run.progress.back().second, 100);
        // Each is recorded, so start-up does not offer it again while it stays as it is.
        for (const std::string& path :
             {data + "/Data/HisData.db", data + "/Data/UserData.db", f.IndexPaths[0]})
            EXPECT_TRUE(IsLeftAlone(TOldDataPaths(data).LeftAloneList, path)) << path;
    }
}

// A kill at each moment where a file is half-way through its replacement, then a run to the end: the
// folder holds exactly what one uninterrupted run gives.
TEST(LoadDBConvert, AKillAtAnyMomentThenASecondRunConvertsEachRecordOnce) {
    TempFolder clean;
    const test::LegacyFolder reference = test::WriteLegacyFolder(clean.path().string(), 20, 30, 10, 4);
    // A run with no kill gives the expected snapshot. The asserts below require all four parts, so
    // a comparison of two empty snapshots cannot pass.
    convert(clean.path().string());
    std::vector<std::string> referencePaths;
    for (const std::string& p : reference.IndexPaths)
        referencePaths.push_back(p);
    const std::string expected = snapshot(clean.path().string(), referencePaths);
    for (const char* part : {"share ", "DownFileHis ", "DelFileList ", "index "})
        ASSERT_NE(expected.find(part), std::string::npos) << part;

    // Each name reaches the conversion through SORREL_CRASH_AT in a child process, which must be
    // killed by SIGKILL at that moment.
    for (const char* moment :
         {"convert-share-written", "convert-share-kept", "convert-history-half", "convert-history-written",
          "convert-history-kept", "convert-index-kept", "convert-index-next"}) {
        SCOPED_TRACE(moment);
        TempFolder dir;
        const std::string data = dir.path().string();
        // The same folder at another place: the paths inside differ only by the folder's name.
        const test::LegacyFolder f = test::WriteLegacyFolder(data, 20, 30, 10, 4);
        // Forking keeps the kill from ending the test process itself.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            setenv("SORREL_CRASH_AT", moment, 1);
            convert(data);
            // Reached only if the moment never came. _exit skips the child's destructors and
            // gtest's exit handling, leaving the parent to report.
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the moment was not reached";
        // The kill must leave something still detected as old, or the second run would have
        // nothing to resume.
        ASSERT_TRUE(DetectOldData(data).Any());
        // Converts what DetectOldData reports, as start-up would, and must refuse nothing.
        const TRun second = convertWhatIsOld(data);
        EXPECT_TRUE(second.report.Refused.empty());
        EXPECT_FALSE(DetectOldData(data).Any());
        std::string got = snapshot(data, f.IndexPaths);
        // The folders' own names aside, the two are the same.
        for (size_t at; (at = got.find(data)) != std::string::npos;)
            got.replace(at, data.size(), clean.path().string());
        EXPECT_EQ(got, expected);
        EXPECT_FALSE(fs::exists(data + "/Data/UserData.db.bak"));
        EXPECT_FALSE(fs::exists(data + "/Data/HisData.db.bak"));
    }
}

}  // namespace
}  // namespace sorrel
