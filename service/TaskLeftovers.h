// Leftovers of a run that was cut short, removed when the task list is read at start: files our own
// writers make (temporary data files "_tmp_NAME", indexes "NAME.sdd", and the atomic replace's
// "FILE.tmp.XXXXXX") that no task of the list claims, in the folders the list names.
//
// Only what holds nothing of value goes: an index that no line names is removed only when it records
// no block at all (a header alone, or an empty bitmap), together with its temporary file; an index
// with data is kept (a task removed without its files may be imported again), and so is the temporary
// file it names. Links and anything that is not a regular file are never touched. The replace's
// temporary files and unlisted indexes are taken for leftovers only when last written before this run
// began: a save or an add of this run may be writing them right now, without the list's locks.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace sorrel {

// listed: the index paths of the list's lines; claimed: the temporary data files of the tasks read
// from it; listFile: DownTask.lst (its own replace leftovers go too); runStart: when this run began.
// The paths removed.
std::vector<std::string> RemoveTaskLeftovers(const std::vector<std::string>& listed,
                                             const std::vector<std::string>& claimed,
                                             const std::string& listFile,
                                             std::filesystem::file_time_type runStart);

}  // namespace sorrel
