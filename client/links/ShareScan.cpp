/*
 * Adds local media files to the shared-file table. A TShareFolderScan thread first counts every
 * file below its folder for a total. It then searches with a TMediaSearch that skips temporary
 * folders, system trees, hidden entries and non-media extensions. Each file of large enough size
 * with a short enough name goes to AddToShareTable. That function locks the table, adds a new
 * record or changes a known one only for a new differing hash, and saves when asked. The scan
 * saves once at the end instead.
 */
#include "client/links/ShareScan.h"

#include "client/links/ScanDiskClass.h"
#include "common/DBFileManagerClass.h"
#include "common/FileUnit.h"
#include "common/SHA1.h"

namespace sorrel {

namespace {

// The share scan's finder: the skipped folders, and the system's own trees at the root.
class TMediaSearch : public TSearchFile {
public:
    bool IsSkipFolder(const std::string& path) override {
        // System trees match only as path prefixes, so /proc at the root is skipped but a folder
        // named proc deeper down is not.
        return TSearchFile::IsSkipFolder(path) || IsSystemTree(path);
    }
};

// Characters of a UTF-8 text.
int characterCount(const std::string& text) {
    int count = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    return count;
}

}  // namespace

std::vector<std::string> ShareSkippedFolders() {
    // Temporary folders anywhere ("/Temp", "/temporary" ...).
    return {"/Temp"};
}

bool IsSystemTree(const std::string& path) {
    for (const char* root : {"/proc", "/sys", "/dev", "/usr", "/run"}) {
        const size_t n = std::char_traits<char>::length(root);
        // The next character must be "/" or the end, so "/usr" matches "/usr/lib" but not
        // "/usrdata".
        if (path.compare(0, n, root) == 0 && (path.size() == n || path[n] == '/')) return true;
    }
    return false;
}

bool AddToShareTable(TDBFileServer& table, const std::string& path, const std::string& hashText, int64_t size,
                     bool save) {
    TSHA1Digest hash{};
    // A text that is not 40 hex digits leaves a zero hash, and a new record with a zero hash is
    // marked sfsCalcHash rather than sfsUpServer.
    if (hashText.size() != 40 || !HexToSHA1Digest(hashText, hash)) hash = {};
    TWin32FindData data;
    // A folder, or a path GetFindData cannot read, is refused before the table is locked.
    if (!GetFindData(path, data) || (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
    const TDateTime lastWrite = FileTimeToLocalDateTime(data.ftLastWriteTime);
    table.Lock(true);
    struct Unlock {
        TDBFileServer& t;
        ~Unlock() { t.Lock(false); }
    } unlock{table};
    const int index = table.FindByPath(path, nullptr, true);
    if (index >= 0) {
        TShareFileInfo* record = table.GetItem(index);
        // A known path changes only for a non-zero hash that differs from the stored one. The scan
        // passes an empty hash text, so known files are left as they are and are not counted as
        // added.
        if (record == nullptr || SHA1DigestIsZero(hash) || SHA1DigestEqual(hash, record->Hash)) return false;
        TShareFileInfo changed = *record;
        changed.FileSize = size;
        changed.Hash = hash;
        changed.LastWriteTime = lastWrite;
        changed.TimeStamp = 0;
        changed.ShareFileStatus = sfsUpServer;
        if (!table.AddFileInfo(changed, true)) return false;
    } else {
        TShareFileInfo info;
        // A size of 0 falls back to the size in the find data.
        info.FileSize = size != 0 ? size : FindDataSize(data);
        info.Path = path;
        info.TimeStamp = 0;
        info.OwnerCount = 1;
        info.LastWriteTime = lastWrite;
        info.Hash = hash;
        info.ShareFileStatus = SHA1DigestIsZero(hash) ? sfsCalcHash : sfsUpServer;
        if (!table.AddFileInfo(info, false)) return false;
    }
    if (save) table.SaveToFile(false);
    return true;
}

TShareFolderScan::TShareFolderScan(TDBFileServer& table, std::string folder, int maxDepth)
    : table_(table), folder_(IncludeTrailingPathDelimiter(std::move(folder))), maxDepth_(maxDepth) {
    thread_.OnExecute = [this](TThreadEvent&) { run(); };
    thread_.OnTerminate = [this](TThreadEvent&) {
        if (OnTerminate) OnTerminate(*this);
    };
}

TShareFolderScan::~TShareFolderScan() {
    Cancel();
    thread_.WaitFor();
}

bool TShareFolderScan::Start() {
    return thread_.Start();
}

std::string TShareFolderScan::CurrentFile() const {
    std::lock_guard guard(currentLock_);
    return current_;
}

void TShareFolderScan::run() {
    // The count shares the cancel flag, and a cancel during counting also skips the search.
    total_ = TSearchFile::CountFiles(folder_, &cancelled_);
    TMediaSearch search;
    search.SkipFolders = ShareSkippedFolders();
    search.Skip = true;
    search.Pause = false;
    search.SetExtensions(kMediaExtensions);
    search.ExtFilter = true;
    search.AttrMask = faAnyFile & ~(faHidden | faSysFile);
    search.MaxDepth = maxDepth_;
    search.StopFlag = &cancelled_;
    search.OnFound = [this](TSearchFile&, const std::string& folder, const TSearchRec& entry) {
        // Files under kMinShareFileSize bytes, or with names longer than kMaxShareNameLength
        // characters, are passed over.
        if (entry.Size < kMinShareFileSize || characterCount(entry.Name) > kMaxShareNameLength) return;
        const std::string path = folder + entry.Name;
        // save is false here because the table is written once after the search, not after each
        // file.
        if (!AddToShareTable(table_, path, "", entry.Size, false)) return;
        {
            // current_ is guarded because CurrentFile reads it from other threads while the scan
            // runs.
            std::lock_guard guard(currentLock_);
            current_ = path;
        }
        added_.fetch_add(1, std::memory_order_relaxed);
    };
    if (!Cancelled()) search.Search(folder_);
    // The unreadable paths are copied after the search ends, and the table is then saved even
    // after a cancel.
    unreadable_ = search.UnreadablePaths();
    table_.SaveToFile(false);
}

}  // namespace sorrel
