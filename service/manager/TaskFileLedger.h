// TTaskFileLedger: the files this data folder's service made in download folders (temporary data
// files and indexes), recorded before each is made and released once the service deleted it or gave
// it up (a task removed without its files). The start-up sweep removes only what an earlier run
// recorded and no line of the list claims: a file the ledger does not hold is never touched, whatever
// its name, so a person's "_tmp_notes.txt" or another data folder's task in the same download folder
// stays.
//
// A path is not a file: each entry may carry the identity of the file the service made there (see
// MadeFileIdentity in service/task/TaskFileNames.h), and the sweep removes only a file that still has
// it; an entry without one (a file of the first format, or a kill before the identity was recorded),
// or with one that cannot tell a reused inode apart (no birth time and no claim id), is never taken
// for a leftover.
//
// Each record carries a checksum. Records are appended with write() and synced by Settle, which the
// list writer runs before each write of the list: a line's removal is never on disk before the
// "released" record of the files it leaves to the person. A release that cannot be written (a full
// data folder) stays pending in memory and is tried again at each Settle. A record cut short or
// damaged (a full disk's short write is cut off again; a power cut may leave garbage) ends what the
// reader trusts: the paths made before it may have been released after it, so none of them is taken
// for a leftover, and nothing after it is read. A lost record therefore never widens what is removed.
// The file is rewritten (and synced) once a start, with what is still held. Files of the first
// format (records without a checksum) are read as they were written.
//
// Thread rules: every member may be called from any thread, under any task or list lock (the ledger's
// lock is a leaf); nothing raises. A ledger without a path records nothing.
#pragma once

#include <cstdint>
#include <map>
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
    // identities, when given, go with the paths of the same place (empty: not known yet).
    bool Making(const std::vector<std::string>& paths, int* error = nullptr,
                const std::vector<std::string>& identities = {});
    // Once a file this run is making exists: its identity; nothing when the path is not held.
    void Identify(const std::string& path, const std::string& identity);
    // The identity recorded for a held path; empty when none is.
    std::string IdentityOf(const std::string& path);
    // After the service deleted these files, or when it gives them up; false when the record could not
    // be written now: it is pending then, and the paths are no longer held either way.
    bool Released(const std::vector<std::string>& paths);
    // Writes the pending releases and syncs what was appended; 0 or the errno of what failed (the
    // pending releases stay pending then).
    int Settle();
    // Releases not written yet.
    std::vector<std::string> Pending();
    // What earlier runs made and never released, and this run has not recorded again.
    std::vector<std::string> Earlier();
    // The same with their identities.
    std::map<std::string, std::string> EarlierIdentities();
    // Every path recorded as made and not released.
    std::set<std::string> Held();
    bool Holds(const std::string& path);
    // Rewrites the file with this run's paths and keep, which take the earlier ones' place; true when
    // the file was replaced.
    bool Compact(const std::vector<std::string>& keep);

private:
    // 0 or the errno of the failure; a failed append leaves nothing of its records in the file.
    int append(char kind, const std::vector<std::string>& paths,
               const std::vector<std::string>& identities = {});

    std::mutex lock_;  // leaf
    std::string path_;
    TUniqueFd fd_;
    int64_t end_ = -1;       // the file's length after the last whole record; -1 not known
    bool unsynced_ = false;  // appended since the last sync
    // Path and identity.
    std::map<std::string, std::string> earlier_;
    std::map<std::string, std::string> current_;
    std::set<std::string> pending_;  // releases that could not be written yet
};

}  // namespace sorrel
