// TTempFileList: the files the service could not delete when it wanted to (TempFile.dat in the data
// folder), retried until they are gone, across restarts.
//
// File format: UTF-8 text with a byte-order mark, one full path a line, lines ended by CR LF; always
// written whole, through a crash-safe replace.
//
// A retry never follows a link and never empties a folder: a symbolic link is unlinked itself, a file is
// unlinked, a folder is removed only when it is empty. An entry whose path no longer exists, or whose
// removal succeeded, leaves the list.
//
// Threads: Add runs on task-manager threads and RetryDeletions on the main thread; one lock guards the
// list and its file. Nothing raises; file errors leave the list in memory as it is.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace sorrel {

class TTempFileList {
public:
    explicit TTempFileList(std::string listFile);
    TTempFileList(const TTempFileList&) = delete;
    TTempFileList& operator=(const TTempFileList&) = delete;

    // Reads the file when it exists (an unreadable or missing file gives an empty list).
    void Load();
    // Appends the path and saves the whole list.
    void Add(const std::string& path);
    // One retry pass, from the last entry to the first; saves the list when an entry left it. The number
    // of entries that left.
    int RetryDeletions();

    std::vector<std::string> Entries() const;
    bool Empty() const;

    // The file image of a list, and the list of an image (BOM optional, CR LF or LF, blank lines skipped).
    static std::string Encode(const std::vector<std::string>& entries);
    static std::vector<std::string> Decode(const std::string& image);

private:
    void saveLocked();

    const std::string listFile_;
    mutable std::mutex lock_;
    std::vector<std::string> entries_;
};

// Removes one path without following a link; true when the path is gone afterwards.
bool RemoveTempPath(const std::string& path);

}  // namespace sorrel
