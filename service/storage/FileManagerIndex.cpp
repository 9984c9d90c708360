// TFileManager, part: the layout of blocks and segments, and the index's load and save.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/DownIndexFile.h"
#include "common/SHA1.h"
#include "platform/AtomicFile.h"
#include "platform/DebugLog.h"
#include "service/storage/FileManager.h"

namespace sorrel {

bool TFileManager::InitLayout() {
    TFileLayout layout;
    if (!TFileLayout::ForSize(Param.FileSize, layout)) return false;
    layout_ = layout;
    {
        std::lock_guard guard(bitsLock_);
        blockBits_.assign(size_t(layout_.BitmapBytes()), 0);
        segmentBits_.assign(size_t(layout_.SegmentBitmapBytes()), 0);
    }
    segments_.assign(size_t(layout_.Segments), TSegment{});
    writtenHashes_.SetLayout(layout_);
    {
        std::lock_guard guard(checksLock_);
        checksPerSegment_.assign(size_t(layout_.Segments), 0);
    }
    for (int32_t i = 0; i < layout_.Segments; ++i) {
        TSegment& s = segments_[size_t(i)];
        s.Index = i;
        s.BlockCount = layout_.SegmentBlockCount(i);
        s.BlockStates.assign(size_t(s.BlockCount), 0);
    }
    leadingBlocks_ = lastLeadingSegment_ = freeSegmentStart_ = 0;
    return true;
}

bool TFileManager::LoadIndex(int64_t& receivedBlocks, int64_t& dataFileSize) {
    receivedBlocks = 0;
    dataFileSize = -2;
    std::lock_guard indexGuard(indexLock_);
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(IndexFileName, bytes)) return false;
    dataFileSize = 0;
    TTaskIndex index;
    TFileLayout layout;
    if (bytes.size() == size_t(kTaskIndexHeaderSize) && !LooksLikeXml(bytes) &&
        ReadTaskIndexHeader(bytes.data()).FileSize <= 0) {
        // The header alone: a task saved before its size was known. It has no data file yet.
        Param = ReadTaskIndexHeader(bytes.data());
        headerOnly_ = true;
        dataFileSize = 0;
        return true;
    }
    headerOnly_ = false;
    if (!DecodeTaskIndex(bytes.data(), int64_t(bytes.size()), index, layout)) {
        if (!LooksLikeXml(bytes) || !ConvertLegacyIndex() || !ReadWholeFile(IndexFileName, bytes) ||
            !DecodeTaskIndex(bytes.data(), int64_t(bytes.size()), index, layout)) {
            return false;
        }
    }
    Param = std::move(index.Header);
    finishedOnDisk_ = false;
    if (dataAtDestination(index.BlockBitmap, layout)) {
        // Killed between the move to the destination and the removal of the index: the file is
        // whole where the index says; only its record is left to make.
        if (!InitLayout()) return false;
        {
            std::lock_guard guard(bitsLock_);
            blockBits_ = std::move(index.BlockBitmap);
        }
        for (int32_t i = 0; i < layout_.Segments; ++i) {
            TSegment& s = segments_[size_t(i)];
            s.ComputedHash = index.SegmentHashes[size_t(i)];
            rederiveSegment(s, false);
            receivedBlocks += s.ReceivedBlocks;
        }
        updateLeadingRuns();
        std::vector<uint8_t> hashes;
        for (const TSegment& s : segments_)
            hashes.insert(hashes.end(), s.ComputedHash.begin(), s.ComputedHash.end());
        SHA1Buffer(hashes.data(), hashes.size(), contentHash_);
        if (SHA1DigestIsZero(Param.BrenmoorHash)) Param.BrenmoorHash = contentHash_;
        dataFileSize = Param.FileSize;
        finishedOnDisk_ = true;
        return true;
    }

    int err = 0;
    std::unique_ptr<TDataFileStream> file = TDataFileStream::Open(Param.TempFileName, err);
    if (!file) {
        dataFailed(err, "Open data file");
        return false;
    }
    // Told from the file before anything here changes it (a short file is lengthened below).
    TDataFileIdentity found{};
    const bool foundOwn = file->OwnIdentity(found);
    changedWhileAway_ = Param.DataFileRecorded && (!foundOwn || !(found == Param.DataFile));
    if (changedWhileAway_) {
        recheckDue_ = true;
        OutputDebugString(
            "[Sorrel] The data file is not as the service left it; its data is checked again: " +
            Param.TempFileName);
    }
    dataFileSize = file->Size();
    if (dataFileSize < 0) {
        dataFailed(errno, "Read data file size");
        return false;
    }
    // Writes beyond the end would be refused, so a short data file gets its full length back; the
    // blocks it lacked read as zero and are not counted as received below.
    if (dataFileSize < Param.FileSize) {
        if (const int sized = file->SetSize(Param.FileSize); sized != 0) {
            dataFailed(sized, "Size data file");
            return false;
        }
    }

    if (!InitLayout()) return false;
    {
        std::lock_guard guard(bitsLock_);
        blockBits_ = std::move(index.BlockBitmap);
        for (int32_t b = 0; b < layout_.Blocks; ++b)
            if (std::min<int64_t>(layout_.BlockOffset(b) + kBlockSize, Param.FileSize) > dataFileSize)
                putBit(blockBits_, b, false);
        // Bits past the last block mean nothing; keep them clear so saves are canonical.
        for (int64_t b = layout_.Blocks; b < int64_t(blockBits_.size()) * 8; ++b)
            putBit(blockBits_, b, false);
    }
    for (int32_t i = 0; i < layout_.Segments; ++i) {
        TSegment& s = segments_[size_t(i)];
        s.ComputedHash = index.SegmentHashes[size_t(i)];
        rederiveSegment(s, false);
        receivedBlocks += s.ReceivedBlocks;
    }
    updateLeadingRuns();
    std::lock_guard dataGuard(dataLock_);
    data_ = std::move(file);
    return true;
}

bool TFileManager::dataAtDestination(const std::vector<uint8_t>& bitmap, const TFileLayout& layout) const {
    struct stat st {};
    if (Param.TempFileName.empty() || ::lstat(Param.TempFileName.c_str(), &st) == 0 || errno != ENOENT)
        return false;
    if (Param.DestFileName.empty() || ::lstat(Param.DestFileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size != Param.FileSize)
        return false;
    for (int32_t b = 0; b < layout.Blocks; ++b)
        if (!testBit(bitmap, b)) return false;
    return true;
}

bool TFileManager::ConvertLegacyIndex() {
    LastConvertError.clear();
    if (sorrel::ConvertLegacyIndex(IndexFileName, LastConvertError)) return true;
    OutputDebugString("[Sorrel] Task index not converted: " + LastConvertError);
    return false;
}

bool TFileManager::SaveIndex(TReplaceBatch* batch, std::shared_ptr<void> owner) {
    const TStorageError error = saveIndex(batch, owner);
    if (error.Failed()) OutputDebugString("[Sorrel] " + error.LogLine());
    std::lock_guard guard(errorsLock_);
    saveError_ = error;
    return !error.Failed();
}

int TFileManager::replaceIndex(const std::vector<uint8_t>& bytes, TReplaceBatch* batch,
                               const std::shared_ptr<void>& owner) {
    const uint64_t save = ++indexSaves_;
    if (!batch) return ReplaceFileAtomically(IndexFileName, bytes, BeforeIndexReplace);
    const TFilePiece whole{0, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())};
    // Put in place under the index lock, as the direct saves are, and only while no later save began:
    // an older index never lands over a newer one.
    auto place = [this, owner, save](const std::string& temp, const std::string& path) {
        std::lock_guard guard(indexLock_);
        if (indexSaves_ != save) {
            ::unlink(temp.c_str());
            return 0;
        }
        return ::rename(temp.c_str(), path.c_str()) == 0 ? 0 : errno;
    };
    return batch->Add(IndexFileName, std::span(&whole, 1), bytes.size(), 0644, BeforeIndexReplace, place);
}

TStorageError TFileManager::saveIndex(TReplaceBatch* batch, const std::shared_ptr<void>& owner) {
    if (IndexFileName.empty()) return {ENOENT, "Save index", IndexFileName};
    if (layout_.Segments == 0) return savePendingIndex(batch, owner);
    TTaskIndex index;
    std::unique_lock<std::mutex> indexGuard;
    {
        // The task's lock comes before the index lock, as it does for a task that saves under its lock.
        TaskLock lock(*this);
        if (!TaskIndexFieldsFit(Param)) return {ENAMETOOLONG, "Save index", IndexFileName};
        indexGuard = std::unique_lock(indexLock_);
        index.Header = Param;
        // The bitmap is copied before the data file is synced, so every block it claims is durable
        // by the time the index saying so is.
        index.BlockBitmap = BlockBitmap();
        index.SegmentHashes.reserve(segments_.size());
        for (const TSegment& s : segments_)
            index.SegmentHashes.push_back(s.ComputedHash);
    }
    // An index that claims no block needs no data on disk first (a new task's first save).
    const bool claims =
        std::any_of(index.BlockBitmap.begin(), index.BlockBitmap.end(), [](uint8_t b) { return b != 0; });
    // The sync needs no data lock: what it must cover was written before the bitmap copy, and the
    // writer goes on meanwhile (held up for a sync of tens of MiB, it would stall every reader).
    std::shared_ptr<TDataStream> data;
    TDataFileIdentity identity;
    {
        std::lock_guard dataGuard(dataLock_);
        data = data_;
        identity = closedIdentity_;
    }
    if (claims && data) {
        if (BeforeDataSync) BeforeDataSync();
        if (const int synced = data->Sync(); synced != 0)
            return {synced, "Sync data file for index save", Param.TempFileName};
    }
    // The data file as the service's writes left it, taken after the bitmap: a later own write makes it
    // stale (one needless check after a kill); a stop's save comes after the last write. Unknown (never
    // matched) while the data is not known to be the service's own.
    if (data && !data->OwnIdentity(identity)) identity = {};
    index.Header.DataFileRecorded = true;
    index.Header.DataFile = recheckDue_.load() ? TDataFileIdentity{} : identity;
    return {replaceIndex(EncodeTaskIndex(index, layout_), batch, owner), "Save index", IndexFileName};
}

TStorageError TFileManager::savePendingIndex(TReplaceBatch* batch, const std::shared_ptr<void>& owner) {
    // A task without files yet keeps what it was given (address, folder, name) in an index of the
    // header alone while its size is unknown, so it comes back after a restart and is resolved again.
    TTaskIndex index;
    std::unique_lock<std::mutex> indexGuard;
    {
        TaskLock lock(*this);
        if (!TaskIndexFieldsFit(Param)) return {ENAMETOOLONG, "Save index", IndexFileName};
        // The size became known meanwhile: the full index is saved by the files' creation, and a
        // header never replaces it.
        if (layout_.Segments != 0) return {};
        indexGuard = std::unique_lock(indexLock_);
        index.Header = Param;
        index.Header.DataFileRecorded = false;  // there is no data file yet
    }
    // A size known already (a file link that waits for a slot) gets the full layout with nothing in it.
    TFileLayout layout;
    if (index.Header.FileSize > 0 && !TFileLayout::ForSize(index.Header.FileSize, layout))
        return {EFBIG, "Save index", IndexFileName};
    return {replaceIndex(EncodeTaskIndex(index, layout), batch, owner), "Save index", IndexFileName};
}

}  // namespace sorrel
