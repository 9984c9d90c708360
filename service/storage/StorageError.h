// TStorageError: what went wrong on one of a task's files (the errno, the operation, the path), carried
// out of the index save, the data file's opens, reads and writes, and the final check, so the person's
// text and the log line are both decided from the cause itself. A full disk is said only for ENOSPC and
// EDQUOT.
#pragma once

#include <string>

namespace sorrel {

// The error text a task gets when its data file does not fit on the disk.
extern const char* const kDiskFullText;
// The error text a task gets when its data cannot be written or read back.
extern const char* const kWriteFailedText;
extern const char* const kFolderMissingText;
// The text a person is shown for a failed write or save of a task's files, by its errno value.
const char* StorageFailureText(int error);

struct TStorageError {
    int Errno = 0;  // 0: nothing failed
    const char* Operation = "";
    std::string Path;

    bool Failed() const { return Errno != 0; }
    bool DiskFull() const;
    // The text a person is shown.
    const char* PersonText() const { return StorageFailureText(Errno); }
    // "<operation> failed (<path>): <the system's text>", for the debug log.
    std::string LogLine() const;
};

}  // namespace sorrel
