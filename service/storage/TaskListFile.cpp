/*
 * Reads, edits and replaces the task list, and commits a batch of changes in a fixed order. First
 * the indexes are put in place, then the list is read, changed and replaced once under the file
 * lock, then obsolete files are deleted, and last each change is told it was written. A failure at
 * the index or list step stops the commit before any delete.
 */
#include "service/storage/TaskListFile.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "common/TaskListText.h"
#include "platform/AtomicFile.h"
#include "platform/CrashPoint.h"
#include "service/storage/DataStream.h"

namespace sorrel {

std::vector<std::string> ReadTaskList(const std::string& path) {
    std::vector<uint8_t> bytes;
    // A file that cannot be read gives no lines, the same as one that does not exist.
    if (!ReadWholeFile(path, bytes)) return {};
    return TaskListLines(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool WriteTaskList(const std::string& path, const std::vector<std::string>& lines, int* error) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        // Its error is dropped; only the replace below decides the result.
        std::filesystem::create_directories(folder, ec);
    }
    // A byte-order mark comes first, then each line followed by CR LF, the last line too.
    std::string text = "\xEF\xBB\xBF";
    for (const std::string& line : lines)
        text += line + "\r\n";
    const int err = ReplaceFileAtomically(path, std::vector<uint8_t>(text.begin(), text.end()));
    if (error) *error = err;
    return err == 0;
}

bool ApplyTaskListChange(std::vector<std::string>& lines, const TTaskListChange& change) {
    // Line is found once, before the kind is chosen; Replace looks up Old on its own.
    auto at = std::find(lines.begin(), lines.end(), change.Line);
    switch (change.Kind) {
        case TTaskListChange::Add:
            if (at != lines.end()) return false;
            lines.push_back(change.Line);
            return true;
        case TTaskListChange::Remove:
            if (at == lines.end()) return false;
            lines.erase(at);
            return true;
        case TTaskListChange::Replace: {
            const auto old = std::find(lines.begin(), lines.end(), change.Old);
            // If Old is missing, Line is appended unless it is already there (false then). If Old
            // and Line are both present, Old is removed so Line stays once. Otherwise Old is
            // overwritten in place.
            if (old == lines.end()) {
                if (at != lines.end()) return false;
                lines.push_back(change.Line);
            } else if (at != lines.end()) {
                lines.erase(old);
            } else {
                *old = change.Line;
            }
            return true;
        }
        case TTaskListChange::Move: {
            if (at == lines.end()) return false;
            const int32_t l = int32_t(at - lines.begin());
            const int32_t n = int32_t(lines.size());
            // For lines a, b, c with b at l = 1, Direction 3 gives to = 2 and a, c, b. A move past
            // either end leaves to == l and reports no change.
            int32_t to = l;
            if (change.Direction == 0 && l > 0) to = l - 1;
            if (change.Direction == 1 && l < n - 1) to = l + 1;
            if (change.Direction == 2 && l > 0) to = 0;
            if (change.Direction == 3 && l < n - 1) to = n - 1;
            if (to == l) return false;
            std::string line = std::move(lines[size_t(l)]);
            lines.erase(lines.begin() + l);
            lines.insert(lines.begin() + to, std::move(line));
            return true;
        }
    }
    // A kind outside the enum changes nothing.
    return false;
}

bool CommitTaskListChanges(const std::string& path, std::mutex& fileLock,
                           const std::vector<TTaskListChange*>& changes, uint64_t* writes,
                           const std::function<void(const std::string&)>& deleted,
                           const std::function<int()>& beforeList,
                           const std::function<void(int error)>& failedWith) {
    // Indexes first: a line must never name an index that is not on disk yet. They share their syncs;
    // a change forgets its index write only once the batch is in place, so a failed write redoes all.
    {
        TReplaceBatch indexes;
        for (TTaskListChange* change : changes)
            if (change->WriteIndex && !change->WriteIndex(indexes)) return false;
        // On a failed commit WriteIndex stays set, so a retry of the change writes its index
        // again.
        if (indexes.Commit() != 0) return false;
        for (TTaskListChange* change : changes)
            change->WriteIndex = nullptr;
    }
    CrashPoint("list-before-replace");
    for (const TTaskListChange* change : changes)
        if (change->Kind == TTaskListChange::Remove && !change->DeleteAfter.empty())
            CrashPoint("list-before-remove");
    int error = beforeList ? beforeList() : 0;
    // With an empty path the list is skipped, and only a failing beforeList fails the commit.
    if (!path.empty() && error == 0) {
        std::lock_guard fileGuard(fileLock);
        std::vector<std::string> lines = ReadTaskList(path);
        bool changed = false;
        for (const TTaskListChange* change : changes)
            changed = ApplyTaskListChange(lines, *change) || change->Kind == TTaskListChange::Move || changed;
        // A failed replace that left no errno is reported as EIO, so it never passes for success.
        if (changed && !WriteTaskList(path, lines, &error) && error == 0) error = EIO;
        if (changed && error == 0 && writes) ++*writes;
    }
    // Told without the file lock: a task that fails takes its own.
    if (error != 0) {
        if (failedWith) failedWith(error);
        for (const TTaskListChange* change : changes)
            if (change->Failed) change->Failed(error);
        return false;
    }
    for (const TTaskListChange* change : changes)
        if (!change->DeleteAfter.empty()) CrashPoint("list-before-deletes");
    for (const TTaskListChange* change : changes)
        for (size_t i = 0; i < change->DeleteAfter.size(); ++i) {
            const std::string& file = change->DeleteAfter[i];
            if (i > 0) CrashPoint("list-between-deletes");
            // A file that is already gone counts as deleted.
            if (RemovePath(file) || errno == ENOENT) {
                if (deleted) deleted(file);
            } else if (change->DeleteFailed) {
                change->DeleteFailed(file);
            }
        }
    // Written runs only after every delete has been tried.
    for (const TTaskListChange* change : changes)
        if (change->Written) change->Written();
    return true;
}

}  // namespace sorrel
