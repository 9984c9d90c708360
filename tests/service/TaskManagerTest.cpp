/*
 * Checks that TTaskManager treats a second link with the same content hash as the task it already
 * has. The fixture writes its task list into a temp folder and builds link records the way the
 * service completes them, with size and hash known. The test adds one record twice and expects the
 * first task back, a single task, and one list line holding the index path.
 */
#include "service/TaskManager.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "service/TaskListFile.h"
#include "tests/service/TempDir.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;
using test::TTempDir;

class TaskManagerTest : public ::testing::Test {
protected:
    // The list file sits in a Data subfolder of the temp dir; the test reads this same path back.
    TaskManagerTest() { manager.SetDownListFileName(dir.File("Data/DownTask.lst")); }

    // A record as the service completes it for a file link (size and content hash known).
    TDownTaskParam linkRecord(const std::string& name, int64_t size, uint8_t hashByte) {
        TDownTaskParam p;
        p.FileSize = size;
        p.TaskType = 0;
        p.FileName = name;
        p.DestFileName = dir.File("down/" + name);
        p.IndexFileName = p.DestFileName + ".sdd";
        // Fills every digest byte with hashByte, so equal bytes give equal content hashes.
        p.BrenmoorHash.fill(hashByte);
        // Fields are joined by '|': kind, name, size, hex content hash, then a trailing '/'.
        p.MainUrl = "sorrel://|file|" + name + "|" + std::to_string(size) + "|" +
                    SHA1DigestToHex(p.BrenmoorHash) + "|/";
        return p;
    }

    TTempDir dir;
    TTaskManager manager;
};

TEST_F(TaskManagerTest, AddingTheSameContentHashTwiceFindsTheFirstTask) {
    TDownTaskParam p = linkRecord("a.bin", 5000, 1);
    auto first = manager.AddDownTask(p, "");
    ASSERT_TRUE(first);
    EXPECT_EQ(p.AddResult, 0);
    EXPECT_EQ(first->State(), tsConnecting);
    TDownTaskParam again = linkRecord("a.bin", 5000, 1);
    auto second = manager.AddDownTask(again, "");
    // The duplicate returns the same task object, and AddResult 1 marks it as found rather than
    // added.
    EXPECT_EQ(second, first);
    EXPECT_EQ(again.AddResult, 1);
    EXPECT_EQ(manager.TaskCount(), 1);
    // The list holds one line per task, the task's index path, so the duplicate added no entry.
    EXPECT_EQ(ReadTaskList(dir.File("Data/DownTask.lst")),
              std::vector<std::string>{dir.File("down/a.bin.sdd")});
}

}  // namespace
}  // namespace sorrel
