// ReplaceFileAtomically: the one way a file that must survive a crash is written. The bytes go to a new
// temporary file in the same folder, which is fsynced, renamed over the file, and then the folder is
// fsynced so the rename itself is on disk. A crash or power loss at any moment leaves either the whole
// old content or the whole new one; a failed replace leaves the old file and no temporary file.
//
// Failure contract: returns 0, or the errno of the step that failed. Nothing throws. Callers that need
// two processes not to lose each other's changes hold their own lock around read, change and replace.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorrel {

// newFileMode: permissions of a file that does not exist yet (an existing file keeps its own).
// beforeRename runs after the temporary file is durable and before it replaces the file (a seam for
// crash tests).
int ReplaceFileAtomically(const std::string& path, std::string_view bytes, mode_t newFileMode = 0644,
                          const std::function<void()>& beforeRename = {});

// Bytes at an offset of a file being written.
struct TFilePiece {
    uint64_t Offset = 0;
    std::string_view Bytes;
};

// The same for a file of `length` bytes that holds the pieces and zeros everywhere else; the zeros are
// not written (the file system may keep them as holes), so a large, mostly empty file costs neither
// memory nor writing time. Pieces beyond `length` are cut off.
int ReplaceFileAtomically(const std::string& path, std::span<const TFilePiece> pieces, uint64_t length,
                          mode_t newFileMode = 0644, const std::function<void()>& beforeRename = {});

// Replaces of several files that share their syncs, for a writer that makes many small files durable
// at once (the indexes of a burst of new tasks). Add writes each new file whole beside its file, not
// yet synced; Commit syncs each, renames each over its file (its beforeRename first), then syncs each
// folder once instead of once a file. A crash at any moment leaves every file whole in its old or its
// new form, as ReplaceFileAtomically does; nothing is in place before Commit. A file given `place`
// is put in place by it (from the synced temporary file) instead of a plain rename: its owner can
// rename under its own lock, or drop a new file that a newer write of its own made stale (place then
// removes the temporary file and returns 0).
// Failure contract: Add and Commit return 0 or an errno; a file whose Add failed is not in the batch.
// After a failed Commit, files already renamed may stay new (not known durable) and the others old;
// the batch's temporary files that were not renamed are removed when it goes.
class TReplaceBatch {
public:
    TReplaceBatch() = default;
    ~TReplaceBatch();
    TReplaceBatch(const TReplaceBatch&) = delete;
    TReplaceBatch& operator=(const TReplaceBatch&) = delete;

    using TPlace = std::function<int(const std::string& temp, const std::string& path)>;

    int Add(const std::string& path, std::span<const TFilePiece> pieces, uint64_t length,
            mode_t newFileMode = 0644, std::function<void()> beforeRename = {}, TPlace place = {});
    int Commit();
    size_t Size() const { return pending_.size(); }

private:
    struct TPending {
        std::string Path;
        std::string Temp;
        std::function<void()> BeforeRename;
        TPlace Place;
    };
    std::vector<TPending> pending_;
};

// Puts a complete new file (in the same folder) in place of path and keeps path's previous content as
// keptAs: newFile is synced, path is hard-linked (copied where links do not work) to keptAs, then newFile
// is renamed over path, each step made durable. A kill at any moment leaves path whole in its old or its
// new form, and the old content is never gone from path before keptAs holds it. beforeRename runs between
// the keeping and the rename (a seam for crash tests). A path that does not exist has nothing to keep.
// 0, or the errno of the step that failed: path is then as it was and newFile is left to the caller.
int ReplaceFileKeepingOld(const std::string& newFile, const std::string& path, const std::string& keptAs,
                          const std::function<void()>& beforeRename = {});

// fsync of the folder that holds path, so a rename or create there is durable. 0 or an errno.
int SyncParentFolder(const std::string& path);

}  // namespace sorrel
