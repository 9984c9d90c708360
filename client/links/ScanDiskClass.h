// TSearchFile: a recursive file finder over a folder tree, reporting files (and, when asked, folders)
// that pass its filters to OnFound.
//
// What a scan never does:
// - follow a symbolic link out of the tree it started in, or into a folder it already entered (a link to
//   a parent ends there instead of looping);
// - open anything but folders: pipes, devices and sockets are skipped as found, from their directory
//   entry and lstat, so a FIFO never blocks the scan;
// - stop at a folder it cannot read: such folders are counted (UnreadableFolders) and named.
//
// Threads: a scan runs on the caller's thread; Stop may be called from any other thread and ends the
// scan at its next entry. Settings are not changed while a scan runs.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/DateTime.h"

namespace sorrel {

// Attribute bits of the listing mask.
enum : uint32_t {
    faReadOnly = 0x01,
    faHidden = 0x02,  // a name beginning with "."
    faSysFile = 0x04,
    faDirectory = 0x10,
    faArchive = 0x20,
    faAnyFile = 0x1FF,
};

struct TSearchRec {
    std::string Name;
    int64_t Size = 0;
    uint32_t Attr = 0;
    TDateTime LastWriteTime = 0;
};

class ESearchFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TSearchFile {
public:
    using TFoundEvent =
        std::function<void(TSearchFile& sender, const std::string& folder, const TSearchRec& entry)>;

    TSearchFile() = default;
    virtual ~TSearchFile() = default;
    TSearchFile(const TSearchFile&) = delete;
    TSearchFile& operator=(const TSearchFile&) = delete;

    uint32_t AttrMask = faAnyFile;
    // Extensions, each with its dot, run together (".mp3.avi."); a final "." is added when missing.
    void SetExtensions(std::string list);
    const std::string& Extensions() const { return extensions_; }
    bool ExtFilter = false;
    // Texts one of which a folder's path must contain (ignoring case) for its files to be reported.
    std::vector<std::string> Names;
    bool NameFilter = false;
    // Texts a folder's path must not contain (ignoring case) to be entered.
    std::vector<std::string> SkipFolders;
    bool Skip = false;
    bool Recurse = true;
    int MaxDepth = 3;
    bool Pause = false;
    uint32_t PauseMs = 2;
    bool ReportFiles = true;
    bool ReportFolders = false;
    TFoundEvent OnFound;

    // Scans the folder (level 0) and what lies below it; false when stopped.
    bool Search(const std::string& folder);
    void Stop() { stop_.store(true, std::memory_order_release); }
    // An owner's own flag that stops the search as well (null: none).
    const std::atomic<bool>* StopFlag = nullptr;
    bool Stopped() const {
        return stop_.load(std::memory_order_acquire) ||
               (StopFlag != nullptr && StopFlag->load(std::memory_order_acquire));
    }
    // Folders that could not be listed during the last search, and their paths.
    int UnreadableFolders() const { return static_cast<int>(unreadable_.size()); }
    const std::vector<std::string>& UnreadablePaths() const { return unreadable_; }

    // Every file below the folder, of every kind, recursively, with the same link rules (no filter).
    static int64_t CountFiles(const std::string& folder, const std::atomic<bool>* stop = nullptr);

    virtual void RaiseError(const std::string& message);
    // The name's extension in lower case, followed by ".", occurs in the list; a name without an
    // extension never matches.
    virtual bool ExtMatch(const std::string& name);
    virtual bool IsSkipFolder(const std::string& path);
    virtual bool NameMatch(const std::string& path);
    // folder ends with "/".
    virtual bool Scan(const std::string& folder, int level);

protected:
    // Reports every regular file, hidden ones too, without reading its size or time.
    bool countOnly_ = false;

private:
    std::string extensions_;
    std::atomic<bool> stop_{false};
    std::vector<std::string> unreadable_;
    std::string root_;                        // the real path of the search's folder, with "/"
    std::set<std::pair<dev_t, ino_t>> seen_;  // folders entered
};

// The folder with a trailing "/".
std::string IncludeTrailingPathDelimiter(std::string folder);

}  // namespace sorrel
