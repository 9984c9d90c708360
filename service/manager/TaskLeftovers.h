// Leftovers of a run that was cut short, removed when the task list is read at start: files that an
// earlier run recorded in the ledger (TTaskFileLedger) as made by it and never released, and that no
// line of the list and no task claims: a temporary data file or an index of an add, a remove or a
// rename that a kill interrupted. The atomic replace's "FILE.tmp.XXXXXX" goes too, for an index the
// ledger or the list names and for the list and ledger files themselves, when last written before
// this run began (a save of this run may be writing one right now).
//
// A file the ledger does not hold is never removed, whatever its name, and neither is one that is not
// the file the ledger recorded there (its identity differs, or none was recorded): it is someone
// else's, and its entry is forgotten. Links and anything that is
// not a regular file are never touched. When a listed index cannot be read (so the temporary file it
// names is not known), no temporary file of its folder is taken for a leftover.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace sorrel {

struct TLeftoverSweep {
    std::vector<std::string> Earlier;               // the ledger's paths of earlier runs
    std::map<std::string, std::string> Identities;  // theirs, as the ledger recorded them
    std::vector<std::string> Listed;                // the index paths of the list's lines
    std::vector<std::string> Claimed;   // the files of the tasks held now (temporary files, indexes)
    std::vector<std::string> OwnFiles;  // the list file and the ledger file
    std::filesystem::file_time_type RunStart;
};

// The paths removed; strangers, when given, gets the paths of Earlier whose file is not the one made.
std::vector<std::string> RemoveTaskLeftovers(const TLeftoverSweep& sweep,
                                             std::vector<std::string>* strangers = nullptr);

}  // namespace sorrel
