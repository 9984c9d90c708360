// TTaskFileLedger: the files this data folder's service made in download folders (temporary data
// files and indexes), recorded before each is made and released once the service deleted it or gave
// it up (a task removed without its files). The start-up sweep removes only what an earlier run
// recorded and no line of the list claims: a file the ledger does not hold is never touched, whatever
// its name, so a person's "_tmp_notes.txt" or another data folder's task in the same download folder
// stays.
//
// Records are appended with write() and never synced on their own: a killed process leaves them in
// the page cache, which is what the sweep needs. After a power cut a record may be lost; a lost
// "made" leaves an orphan and a lost "released" a path the next start finds gone, so a lost record
// never makes the sweep remove a file the service did not make. The file is rewritten (and synced)
// once a start, with what is still held.
//
// Thread rules: every member may be called from any thread, under any task or list lock (the ledger's
// lock is a leaf); nothing raises. A ledger without a path records nothing.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"

namespace sorrel {

class TTaskFileLedger {
public:
    // The ledger's file name in the data folder.
    static constexpr const char* kFileName = "TaskFiles.dat";

    // Reads what earlier runs left in the file at path and appends there from now on; nothing when
    // it is bound to that path already. An empty path records nothing.
    void Bind(const std::string& path);
    // Before the service makes these files; false when they could not be recorded (error, when given,
    // gets the errno: a full data folder, or one that is gone), and then they must not be made.
    bool Making(const std::vector<std::string>& paths, int* error = nullptr);
    // After the service deleted these files, or when it gives them up.
    void Released(const std::vector<std::string>& paths);
    // What earlier runs made and never released, and this run has not recorded again.
    std::vector<std::string> Earlier();
    // Every path recorded as made and not released.
    std::set<std::string> Held();
    bool Holds(const std::string& path);
    // Rewrites the file with this run's paths and keep, which take the earlier ones' place; true when
    // the file was replaced.
    bool Compact(const std::vector<std::string>& keep);

private:
    // 0 or the errno of the failure.
    int append(char kind, const std::vector<std::string>& paths);

    std::mutex lock_;  // leaf
    std::string path_;
    TUniqueFd fd_;
    std::set<std::string> earlier_;
    std::set<std::string> current_;
};

}  // namespace sorrel
