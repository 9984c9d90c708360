#include "service/manager/TaskListWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/storage/TaskListFile.h"
#include "support/TestEnv.h"

namespace sorrel {
namespace {

TTaskListChange add(const std::string& line, std::atomic<int>* indexWrites = nullptr) {
    TTaskListChange change;
    change.Line = line;
    if (indexWrites)
        change.WriteIndex = [indexWrites](TReplaceBatch&) {
            ++*indexWrites;
            return true;
        };
    return change;
}

// A task stopped and started over and over re-adds its line each time while the writer is held up
// (another writer has the list file): the queue keeps one change for it, whose index is written once,
// and a change of the line between two adds keeps them apart.
TEST(TaskListWriter, RepeatedAddsOfALineQueueOneChange) {
    test::TempFolder dir;
    const std::string path = dir / "DownTask.lst";
    std::mutex fileLock;
    TTaskListWriter writer([path] { return path; }, fileLock);
    std::atomic<int> indexWrites{0};
    std::vector<uint64_t> tickets;
    {
        std::lock_guard held(fileLock);
        tickets.push_back(writer.Queue(add("/d/a.sdd", &indexWrites)));
        // The writer takes that one and waits for the file; what follows stays queued.
        while (writer.Queued() != 0)
            std::this_thread::yield();
        size_t most = 0;
        for (int i = 0; i < 10000; ++i) {
            tickets.push_back(writer.Queue(add("/d/a.sdd", &indexWrites)));
            tickets.push_back(writer.Queue(add("/d/b.sdd")));
            most = std::max(most, writer.Queued());
        }
        EXPECT_EQ(most, 2u);
        TTaskListChange remove;
        remove.Kind = TTaskListChange::Remove;
        remove.Line = "/d/b.sdd";
        writer.Queue(std::move(remove));
        tickets.push_back(writer.Queue(add("/d/b.sdd")));
        EXPECT_EQ(writer.Queued(), 4u);
    }
    EXPECT_TRUE(writer.Wait(tickets.back()));
    EXPECT_EQ(ReadTaskList(path), (std::vector<std::string>{"/d/a.sdd", "/d/b.sdd"}));
    EXPECT_EQ(indexWrites.load(), 2);
}

}  // namespace
}  // namespace sorrel
