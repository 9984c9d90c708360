// Adding files to the client's share table: one file (AddToShareTable) or the media files of a folder
// tree (TShareFolderScan), as the sharing window does.
//
// TShareFolderScan threads: it counts and scans on a thread of its own; Added, Total, CurrentFile and
// Finished may be read from any thread while it runs, Unreadable only after OnTerminate (which runs on
// the scan thread). Cancel from any thread ends the scan at its next entry; the destructor cancels and
// waits. The table is saved once when the scan ends (also when cancelled), not after every file: a
// tree of thousands of media files would otherwise rewrite the whole table thousands of times.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/ThreadEventClass.h"

namespace sorrel {

class TDBFileServer;

inline constexpr const char* kMediaExtensions =
    ".mp3.mp4.wma.voc.mov.mkv.avi.rm.rmvb.asf.mpeg.mpg.wmv.3gp.flv.swf.";
inline constexpr int64_t kMinShareFileSize = 204800;
inline constexpr int kMaxShareNameLength = 50;  // characters
// Folders the scan does not enter: any whose path contains one of these, ignoring case.
std::vector<std::string> ShareSkippedFolders();
// The system's own trees (/proc, /sys, /dev, /usr, /run and what lies below), which the scan never enters.
bool IsSystemTree(const std::string& path);

// Adds a file to the table or gives a record of it a new hash (see the sharing window's rules); false when
// the path is not a non-empty file, the table already holds it with no new hash, or the table refuses
// it. save: write the table after a change.
bool AddToShareTable(TDBFileServer& table, const std::string& path, const std::string& hashText, int64_t size,
                     bool save = true);

class TShareFolderScan {
public:
    TShareFolderScan(TDBFileServer& table, std::string folder, int maxDepth);
    ~TShareFolderScan();
    TShareFolderScan(const TShareFolderScan&) = delete;
    TShareFolderScan& operator=(const TShareFolderScan&) = delete;

    std::function<void(TShareFolderScan& sender)> OnTerminate;

    bool Start();
    void Cancel() { cancelled_.store(true, std::memory_order_release); }
    bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }
    bool Finished() const { return thread_.Finished(); }

    const std::string& Folder() const { return folder_; }
    // Files found below the folder, of every kind (-1 until counted).
    int64_t Total() const { return total_.load(std::memory_order_relaxed); }
    // Files added to the table so far.
    int64_t Added() const { return added_.load(std::memory_order_relaxed); }
    std::string CurrentFile() const;
    // After OnTerminate: folders that could not be read.
    const std::vector<std::string>& Unreadable() const { return unreadable_; }

private:
    void run();

    TDBFileServer& table_;
    const std::string folder_;
    const int maxDepth_;
    std::atomic<bool> cancelled_{false};
    std::atomic<int64_t> total_{-1};
    std::atomic<int64_t> added_{0};
    mutable std::mutex currentLock_;
    std::string current_;  // guarded by currentLock_
    std::vector<std::string> unreadable_;
    // Last: joined first.
    TThreadEvent thread_;
};

}  // namespace sorrel
