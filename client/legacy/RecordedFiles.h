// Removing a file that a history record names. A path from the database is outside input: only an
// absolute path without "." or ".." parts is taken, a folder is never removed, and the last part is
// removed inside the folder the path names without following it when it is a symbolic link (the link
// goes, never what it points to).
#pragma once

#include <string>

namespace sorrel {

enum class TRemoveResult {
    Removed,
    Missing,  // nothing of that name was there
    Refused,  // not an absolute plain path, or it names a folder
    Failed,   // the system refused (rights, a busy file system)
};

TRemoveResult RemoveRecordedFile(const std::string& path);
// Removed or missing: the record's file is gone.
inline bool RecordedFileGone(TRemoveResult result) {
    return result == TRemoveResult::Removed || result == TRemoveResult::Missing;
}

// The file a record names is gone afterwards: removed, missing, or no file named at all.
inline bool RemoveRecordedFileIfNamed(const std::string& path) {
    return path.empty() || RecordedFileGone(RemoveRecordedFile(path));
}

}  // namespace sorrel
