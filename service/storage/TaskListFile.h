// The task list file (DownTask.lst): one index path a line, UTF-8 with a byte-order mark, lines ended
// by CR LF. Written crash-safely (a whole new file replaces the old one); callers hold the manager's
// list lock around a read-change-write.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace sorrel {

class TReplaceBatch;

// The lines of the list; empty when the file does not exist. Accepts LF or CR LF and no mark.
std::vector<std::string> ReadTaskList(const std::string& path);
// Writes the lines, creating the folder when missing; false when the file could not be replaced (its
// errno value in error, when given).
bool WriteTaskList(const std::string& path, const std::vector<std::string>& lines, int* error = nullptr);

// One change of the list's lines, applied in the order changes were made.
struct TTaskListChange {
    enum TKind : uint8_t {
        Add,      // Line appended when missing
        Remove,   // Line deleted when present
        Replace,  // Line takes the place of Old (appended when Old is missing, never twice)
        Move,     // Line moved: Direction 0 up, 1 down, 2 top, 3 bottom
    };
    TKind Kind = Add;
    std::string Line;
    std::string Old;
    uint32_t Direction = 0;
    // Writes the line's index whole into the batch, which the commit makes durable and puts in place
    // (with the other indexes of its write, sharing their syncs) before the list names it; false when
    // it could not. Runs without any lock held and may take the task's lock.
    std::function<bool(TReplaceBatch& batch)> WriteIndex;
    // Deleted once the list no longer names them, in this order.
    std::vector<std::string> DeleteAfter;
    // Told each file of DeleteAfter that could not be deleted (it stays; someone may try again).
    std::function<void(const std::string&)> DeleteFailed;
    // Told, with no lock held, when the list could not be replaced with this change (its errno value;
    // the change is tried again), and once the change is on disk.
    std::function<void(int error)> Failed;
    std::function<void()> Written;
};

// Applies one change to the lines; true when they changed.
bool ApplyTaskListChange(std::vector<std::string>& lines, const TTaskListChange& change);

// Commits changes in order: the indexes they write, then one read-change-replace of the list under
// fileLock (skipped when nothing changes), then the files they delete. False when an index or the
// list could not be written (nothing is deleted then). writes counts replaces of the list; deleted is
// told each file deleted; beforeList runs once the indexes are in place and before the list is read
// (0, or an errno that fails the commit as the list's own failure would); failedWith is told the errno
// of a failed commit.
bool CommitTaskListChanges(const std::string& path, std::mutex& fileLock,
                           const std::vector<TTaskListChange*>& changes, uint64_t* writes = nullptr,
                           const std::function<void(const std::string&)>& deleted = {},
                           const std::function<int()>& beforeList = {},
                           const std::function<void(int error)>& failedWith = {});

}  // namespace sorrel
