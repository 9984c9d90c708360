/*
 * Checks TDBFileServer, which loads a share list file made of a four-byte header and fixed-size
 * records and keeps the usable records in memory in file order. Its capacity drops the oldest
 * record when full, and it counts changes so that an unforced save writes only when something
 * changed. Loading skips damaged records one by one. A file that exists but cannot be read or is
 * not a share list marks the load failed, and from then on no save writes over it. The helpers
 * below build records through EncodeShareFileInfo so that expected file images can be compared
 * byte for byte.
 */
#include "common/DBFileManagerClass.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestEnv.h"

namespace sorrel {
namespace {

using test::TempFolder;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Every field except path, size and hash byte is fixed, so equal arguments give equal record
// bytes.
TShareFileInfo info(const std::string& path, int64_t size, uint8_t hashByte = 0) {
    TShareFileInfo i;
    i.Path = path;
    i.FileSize = size;
    i.Hash.fill(hashByte);
    i.OwnerCount = 3;
    i.TimeStamp = 45000.25;
    i.FileType = 2;
    i.LastWriteTime = 44000.5;
    i.ShareFileStatus = sfsOK;
    return i;
}

std::string record(const TShareFileInfo& i) {
    uint8_t bytes[kShareFileInfoSize];
    EXPECT_TRUE(EncodeShareFileInfo(i, bytes));
    return std::string(reinterpret_cast<const char*>(bytes), kShareFileInfoSize);
}

// The length argument keeps the embedded zero byte, where the C-string constructor would stop.
const std::string kHeader("CF\0\x03", 4);

TEST(DBFileServer, RecordLayoutIsThe306BytesFieldByField) {
    const std::string r = record(info("/home/u/a.avi", 0x0102030405LL, 0xAB));
    ASSERT_EQ(r.size(), 306u);
    // Offset 0 holds the size as eight little-endian bytes; the hash starts at 8, the owner count
    // at 28, the file type at 40, the path length at 41 and the path at 42, and the last byte,
    // 305, is the status.
    EXPECT_EQ(r.substr(0, 8), std::string("\x05\x04\x03\x02\x01\0\0\0", 8));
    EXPECT_EQ(uint8_t(r[8]), 0xAB);
    EXPECT_EQ(r.substr(28, 4), std::string("\x03\0\0\0", 4));
    EXPECT_EQ(uint8_t(r[40]), 2);
    EXPECT_EQ(uint8_t(r[41]), 13);
    EXPECT_EQ(r.substr(42, 13), "/home/u/a.avi");
    EXPECT_EQ(uint8_t(r[305]), sfsOK);
    const TShareFileInfo back = DecodeShareFileInfo(reinterpret_cast<const uint8_t*>(r.data()));
    EXPECT_EQ(back.Path, "/home/u/a.avi");
    EXPECT_DOUBLE_EQ(back.TimeStamp, 45000.25);
    EXPECT_DOUBLE_EQ(back.LastWriteTime, 44000.5);
}

TEST(DBFileServer, LoadsUsableRecordsAndSkipsOnlyTheDamagedOnes) {
    TempFolder dir;
    TShareFileInfo zero = info("/z/zero.bin", 0), negative = info("/z/neg.bin", -5);
    TShareFileInfo noExtension = info("/z/readme", 10), blank = info("   ", 10);
    TShareFileInfo padded = info("  /z/padded.mp3  ", 10), notUtf8 = info("/z/\xFF\xFE.bin", 10);
    // Records with a zero or negative size, a path without an extension, a blank path or a path
    // that is not UTF-8 are dropped. Blanks around a path are trimmed, and the four trailing
    // bytes, too short for a record, are ignored without failing the load.
    const std::string path =
        dir.write("UserData.db", kHeader + record(info("/z/a.avi", 100)) + record(zero) +
                                     record(noExtension) + record(negative) + record(blank) + record(padded) +
                                     record(notUtf8) + record(info("/z/b.iso", 200)) + "tail");
    TDBFileServer list(path);
    EXPECT_FALSE(list.LoadFailed());
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(list.GetItem(0)->Path, "/z/a.avi");
    EXPECT_EQ(list.GetItem(1)->Path, "/z/padded.mp3");
    EXPECT_EQ(list.GetItem(2)->Path, "/z/b.iso");
    // An index past the end gives nullptr.
    EXPECT_EQ(list.GetItem(3), nullptr);
}

TEST(DBFileServer, APathRepeatedInTheFileIsFoundUntilItsLastRecordGoes) {
    TempFolder dir;
    const std::string path =
        dir.write("UserData.db", kHeader + record(info("/z/a.avi", 1)) + record(info("/z/b.avi", 2)) +
                                     record(info("/z/a.avi", 3)));
    TDBFileServer list(path);
    TShareFileInfo found;
    EXPECT_EQ(list.FindByPath("/z/a.avi", &found), 2);  // the last one
    EXPECT_EQ(found.FileSize, 3);
    // Deleting by path removes only the last record with that path, so the earlier one, with size
    // 1, is found next.
    EXPECT_TRUE(list.DeleteFileInfo("/z/a.avi"));
    EXPECT_EQ(list.FindByPath("/z/a.avi", &found), 0);
    EXPECT_EQ(found.FileSize, 1);
    EXPECT_TRUE(list.DeleteAt(0));
    EXPECT_EQ(list.FindByPath("/z/a.avi"), -1);
    // A new record goes to the end, after /z/b.avi.
    EXPECT_TRUE(list.AddFileInfo(info("/z/a.avi", 4), false));
    EXPECT_EQ(list.FindByPath("/z/a.avi"), 1);
    list.Clear();
    EXPECT_EQ(list.FindByPath("/z/b.avi"), -1);
    EXPECT_TRUE(list.AddFileInfo(info("/z/b.avi", 5), false));
}

TEST(DBFileServer, HeaderOnlyLoadsEmptyAndAMissingFileIsCreatedAtTheFirstSave) {
    TempFolder dir;
    // A file holding only the header loads as an empty list.
    EXPECT_EQ(TDBFileServer(dir.write("a.db", kHeader)).Count(), 0);
    const std::string path = dir / "Data/UserData.db";
    {
        TDBFileServer list(path);
        EXPECT_FALSE(list.LoadFailed());
        // Neither the file nor its Data folder exists yet, and that is not a failed load; both
        // exist once the list is destroyed.
        ASSERT_TRUE(list.AddFileInfo(info("/z/a.avi", 1), false));
    }
    EXPECT_EQ(readFile(path), kHeader + record(info("/z/a.avi", 1)));
}

TEST(DBFileServer, AFileThatIsNoShareListIsNeverSavedOver) {
    // An XML text, a header cut short and an empty file all count as failed loads, unlike a
    // missing file.
    const std::vector<std::string> contents = {"<?xml version=\"1.0\"?><ShareFileList/>", "CF", ""};
    for (const std::string& content : contents) {
        SCOPED_TRACE(content);
        TempFolder dir;
        const std::string path = dir.write("UserData.db", content);
        {
            TDBFileServer list(path);
            EXPECT_TRUE(list.LoadFailed());
            // The list still works in memory, but neither the forced save nor the destructor
            // writes over the file.
            EXPECT_TRUE(list.AddFileInfo(info("/z/a.avi", 1), false));
            EXPECT_FALSE(list.SaveToFile(true));
        }
        EXPECT_EQ(readFile(path), content);
    }
}

TEST(DBFileServer, AnUnreadableFileIsToldApartFromAMissingOneAndKept) {
    if (geteuid() == 0) {
        // Root reads any file whatever its mode; a folder in its place stands for an unreadable list.
        TempFolder dir;
        ASSERT_EQ(::mkdir((dir / "UserData.db").c_str(), 0700), 0);
        TDBFileServer list(dir / "UserData.db");
        EXPECT_TRUE(list.LoadFailed());
        list.AddFileInfo(info("/z/a.avi", 1), false);
        EXPECT_FALSE(list.SaveToFile(true));
        return;
    }
    TempFolder dir;
    const std::string path = dir.write("UserData.db", kHeader + record(info("/z/a.avi", 1)));
    // Mode 0 makes the file unreadable to its owner, so the load fails while the file is present.
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    TDBFileServer list(path);
    EXPECT_TRUE(list.LoadFailed());
    EXPECT_FALSE(list.SaveToFile(true));
    ::chmod(path.c_str(), 0600);
    // The mode was restored first so that the unchanged contents can be read back.
    EXPECT_EQ(readFile(path), kHeader + record(info("/z/a.avi", 1)));
}

TEST(DBFileServer, AddReplaceDeleteAndCapacity) {
    TempFolder dir;
    TDBFileServer list(dir / "UserData.db", 3);
    EXPECT_TRUE(list.AddFileInfo(info("/z/1.bin", 1, 1), false));
    EXPECT_TRUE(list.AddFileInfo(info("/z/2.bin", 2, 2), false));
    // An existing path is refused unless the replace flag is set, and then the record is
    // overwritten in place and keeps its slot.
    EXPECT_FALSE(list.AddFileInfo(info("/z/2.bin", 20), false));
    EXPECT_TRUE(list.AddFileInfo(info("/z/2.bin", 22, 2), true));
    EXPECT_TRUE(list.AddFileInfo(info("/Z/2.BIN", 5), false));  // paths compare exactly
    EXPECT_TRUE(list.AddFileInfo(info("/z/4.bin", 4), false));  // the fourth drops the oldest
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(list.FindByPath("/z/1.bin"), -1);
    TShareFileInfo found;
    EXPECT_EQ(list.FindByPath("/z/2.bin", &found), 0);
    EXPECT_EQ(found.FileSize, 22);
    // Hash byte 2 belongs to the replaced record, which is now at index 0 because 1.bin was
    // dropped.
    EXPECT_EQ(list.FindByHash(info("", 0, 2).Hash), 0);
    EXPECT_FALSE(list.AddFileInfo(info("/" + std::string(255, 'x') + ".bin", 1), false));  // never cut
    EXPECT_FALSE(list.AddFileInfo(info("", 1), false));
    EXPECT_TRUE(list.DeleteFileInfo("/z/4.bin"));
    // Deleting a path that is not in the list still reports success.
    EXPECT_TRUE(list.DeleteFileInfo("/z/none.bin"));
    EXPECT_EQ(list.Count(), 2);
    const int changes = list.ChangeCount();
    EXPECT_TRUE(list.DeleteAt(0));
    EXPECT_FALSE(list.DeleteAt(5));
    EXPECT_EQ(list.ChangeCount(), changes);  // removal by index is not counted
}

TEST(DBFileServer, SavesOnlyWhenChangedOrForcedAndLeavesOutEmptyRecords) {
    TempFolder dir;
    const std::string path = dir / "UserData.db";
    TDBFileServer list(path);
    // Nothing has changed, so the unforced save writes nothing and returns false.
    EXPECT_FALSE(list.SaveToFile(false));
    list.AddFileInfo(info("/z/a.avi", 1), false);
    list.AddFileInfo(info("/z/b.avi", 2), false);
    list.AddFileInfo(info("/z/c.avi", 3), false);
    list.GetItem(1)->FileSize = 0;  // a record that lost its size is not written
    EXPECT_TRUE(list.SaveToFile(false));
    // A successful save resets the change count.
    EXPECT_EQ(list.ChangeCount(), 0);
    EXPECT_EQ(readFile(path), kHeader + record(info("/z/a.avi", 1)) + record(info("/z/c.avi", 3)));
    // A forced save writes even without changes.
    EXPECT_TRUE(list.SaveToFile(true));
    TDBFileServer again(path);
    EXPECT_EQ(again.Count(), 2);
}

std::string numbered(int i) {
    return "/share/" + std::to_string(i) + ".bin";
}

TEST(DBFileServer, AFullListWithOneDamagedRecordLoadsAndSavesEveryOtherRecord) {
    TempFolder dir;
    std::string image = kHeader, expected = kHeader;
    for (int i = 0; i < kShareListCapacity; ++i) {
        // The damaged record in the middle: its size field is gone.
        const std::string r = record(info(numbered(i), i == 25000 ? 0 : i + 1, static_cast<uint8_t>(i)));
        image += r;
        if (i != 25000) expected += r;
    }
    const std::string path = dir.write("UserData.db", image);
    {
        TDBFileServer list(path);
        EXPECT_FALSE(list.LoadFailed());
        // Only the damaged record is skipped, so every later index moves down by one: index 25000
        // now holds the record numbered 25001.
        ASSERT_EQ(list.Count(), kShareListCapacity - 1);
        EXPECT_EQ(list.GetItem(24999)->Path, numbered(24999));
        EXPECT_EQ(list.GetItem(25000)->Path, numbered(25001));
        EXPECT_EQ(list.FindByPath(numbered(0)), 0);
        EXPECT_EQ(list.FindByPath(numbered(25000)), -1);
        ASSERT_TRUE(list.SaveToFile(true));
        EXPECT_EQ(readFile(path), expected);

        // Full again: the next one drops the oldest, and the file follows.
        ASSERT_TRUE(list.AddFileInfo(info(numbered(25000), 7), false));
        ASSERT_TRUE(list.AddFileInfo(info("/share/new.bin", 8), false));
        EXPECT_EQ(list.Count(), kShareListCapacity);
        EXPECT_EQ(list.FindByPath(numbered(0)), -1);
        EXPECT_EQ(list.GetItem(0)->Path, numbered(1));
    }
    // The list was saved when it was destroyed: the reload is full, ends with the new record, and
    // the file holds the header plus one record for each entry.
    TDBFileServer again(path);
    ASSERT_EQ(again.Count(), kShareListCapacity);
    EXPECT_EQ(again.GetItem(kShareListCapacity - 1)->Path, "/share/new.bin");
    EXPECT_EQ(readFile(path).size(), 4u + size_t(kShareListCapacity) * kShareFileInfoSize);
}

TEST(DBFileServer, AFileLongerThanTheCapacityKeepsTheNewestRecords) {
    TempFolder dir;
    std::string image = kHeader;
    for (int i = 0; i < 5; ++i)
        image += record(info(numbered(i), 1));
    // Capacity 3 against five records keeps the last three, numbered 2 to 4.
    TDBFileServer list(dir.write("UserData.db", image), 3);
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(list.GetItem(0)->Path, numbered(2));
    EXPECT_EQ(list.GetItem(2)->Path, numbered(4));
}

TEST(DBFileServer, TwoProcessesSavingAtOnceAlwaysLeaveAWholeList) {
    TempFolder dir;
    const std::string path = dir / "UserData.db";
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // Each child saves after every addition and reloads at once; exit code 1 marks a failed
        // save and 2 a load that found a broken file.
        if (pid == 0) {
            TDBFileServer list(path);
            for (int i = 0; i < 30; ++i) {
                list.AddFileInfo(info("/p" + std::to_string(p) + "/" + std::to_string(i) + ".bin", i + 1),
                                 false);
                if (!list.SaveToFile(true)) _exit(1);
                TDBFileServer reader(path);  // every load sees a whole list
                if (reader.LoadFailed()) _exit(2);
            }
            // _exit ends the child without running the forked copy's exit handlers and static
            // destructors.
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    TDBFileServer list(path);
    EXPECT_FALSE(list.LoadFailed());
    // The last writer wins, whole: its own 30 and whatever of the other's it had loaded at its start.
    EXPECT_GE(list.Count(), 30);
    EXPECT_LE(list.Count(), 60);
}

}  // namespace
}  // namespace sorrel
