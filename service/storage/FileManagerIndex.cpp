// TFileManager, part: the layout of blocks and segments, and the index's load and save.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/DownIndexFile.h"
#include "common/SHA1.h"
#include "platform/AtomicFile.h"
#include "platform/DebugLog.h"
#include "service/storage/FileManager.h"

namespace sorrel {

namespace {

enum class TIndexRead { Unreadable, NotIndex, HeaderOnly, Whole };

// What an index holds, read without holding the file whole: a file that declares terabytes keeps in
// memory only the parts of its bitmap and the segment hashes that are not zero. Holes in a sparse
// index (a converted previous-version one) are skipped without reading them.
struct TIndexContents {
    TTaskIndexHeader Header;
    TFileLayout Layout;
    TPagedBits Bitmap;
    std::vector<std::pair<int32_t, TSHA1Digest>> Hashes;  // the segments' hashes that are not zero
    std::vector<uint8_t> Head;                            // the file's first bytes
};

// With headOnly, only the head is read and the length checked.
TIndexRead ReadIndexContents(const std::string& path, TIndexContents& out, bool headOnly = false) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return TIndexRead::Unreadable;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return TIndexRead::Unreadable;
    const int64_t size = st.st_size;
    auto readAt = [fd](uint8_t* to, int64_t count, int64_t at) {
        while (count > 0) {
            const ssize_t n = ::pread(fd, to, size_t(count), at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            to += n;
            count -= n;
            at += n;
        }
        return true;
    };
    out.Head.resize(size_t(std::min<int64_t>(size, 65536)));
    if (!readAt(out.Head.data(), int64_t(out.Head.size()), 0)) return TIndexRead::Unreadable;
    if (size < kTaskIndexHeaderSize) return TIndexRead::NotIndex;
    out.Header = ReadTaskIndexHeader(out.Head.data());
    if (size == kTaskIndexHeaderSize && !LooksLikeXml(out.Head) && out.Header.FileSize <= 0)
        return TIndexRead::HeaderOnly;
    if (!TFileLayout::ForSize(out.Header.FileSize, out.Layout) || out.Layout.IndexLength() != size)
        return TIndexRead::NotIndex;
    if (headOnly) return TIndexRead::Whole;
    const int64_t bitmapAt = kTaskIndexHeaderSize;
    const int64_t hashesAt = bitmapAt + out.Layout.BitmapBytes();
    out.Bitmap.Reset(out.Layout.BitmapBytes());
    out.Hashes.clear();
    constexpr int64_t kChunk = 1 << 20;
    std::vector<uint8_t> chunk;
    for (int64_t at = bitmapAt; at < size;) {
        // The next data at or after at; past the last of it (or without hole support) the rest is read.
        int64_t data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;
            data = at;
        }
        int64_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0) hole = size;
        if (data >= size) break;
        at = data;
        while (at < std::min(hole, size)) {
            int64_t from = at;
            int64_t to = std::min({hole, size, at + kChunk});
            if (from < hashesAt) {
                to = std::min(to, hashesAt);
                chunk.resize(size_t(to - from));
                if (!readAt(chunk.data(), to - from, from)) return TIndexRead::Unreadable;
                out.Bitmap.Load(from - bitmapAt, chunk.data(), to - from);
            } else {
                // Whole hashes only: a piece that starts or ends inside one reads all of it.
                const int64_t first = (from - hashesAt) / 20;
                const int64_t last = std::min<int64_t>((to - hashesAt + 19) / 20, out.Layout.Segments);
                chunk.resize(size_t((last - first) * 20));
                if (!readAt(chunk.data(), int64_t(chunk.size()), hashesAt + first * 20))
                    return TIndexRead::Unreadable;
                for (int64_t i = first; i < last; ++i) {
                    TSHA1Digest digest{};
                    std::memcpy(digest.data(), chunk.data() + (i - first) * 20, 20);
                    if (SHA1DigestIsZero(digest)) continue;
                    if (!out.Hashes.empty() && out.Hashes.back().first >= int32_t(i)) continue;
                    out.Hashes.emplace_back(int32_t(i), digest);
                }
                to = std::max(to, hashesAt + last * 20);
            }
            at = to;
        }
    }
    // Bits past the last block mean nothing; keep them clear so saves are canonical.
    out.Bitmap.ClearRange(out.Layout.Blocks, out.Layout.BitmapBytes() * 8);
    return TIndexRead::Whole;
}

// An index to write as pieces: the header and runs of bytes at their offsets, zeros elsewhere.
struct TIndexImage {
    std::vector<uint8_t> Header;
    std::vector<std::pair<int64_t, std::vector<uint8_t>>> Runs;

    std::vector<TFilePiece> Pieces() const {
        const auto view = [](const std::vector<uint8_t>& v) {
            return std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
        };
        std::vector<TFilePiece> pieces{{0, view(Header)}};
        for (const auto& [offset, bytes] : Runs)
            pieces.push_back({uint64_t(offset), view(bytes)});
        return pieces;
    }
};

}  // namespace

bool TFileManager::InitLayout() {
    TFileLayout layout;
    if (!TFileLayout::ForSize(Param.FileSize, layout)) return false;
    layout_ = layout;
    {
        std::lock_guard guard(bitsLock_);
        blockBits_.Reset(layout_.BitmapBytes());
        segmentBits_.assign(size_t(layout_.SegmentBitmapBytes()), 0);
    }
    // The records and the written hashes are made as the download touches them.
    segments_.Reset(layout_);
    writtenHashes_.SetLayout(layout_);
    {
        std::lock_guard guard(checksLock_);
        checksPerSegment_.clear();
    }
    leadingBlocks_ = lastLeadingSegment_ = freeSegmentStart_ = 0;
    return true;
}

bool TFileManager::LoadIndex(int64_t& receivedBlocks, int64_t& dataFileSize) {
    receivedBlocks = 0;
    dataFileSize = -2;
    std::lock_guard indexGuard(indexLock_);
    TIndexContents index;
    TIndexRead read = ReadIndexContents(IndexFileName, index);
    if (read == TIndexRead::Unreadable) return false;
    dataFileSize = 0;
    if (read == TIndexRead::HeaderOnly) {
        // The header alone: a task saved before its size was known. It has no data file yet.
        Param = index.Header;
        headerOnly_ = true;
        return true;
    }
    headerOnly_ = false;
    if (read != TIndexRead::Whole) {
        if (!LooksLikeXml(index.Head) || !ConvertLegacyIndex() ||
            ReadIndexContents(IndexFileName, index) != TIndexRead::Whole) {
            return false;
        }
    }
    Param = std::move(index.Header);
    // Every segment the index names: those with a block in or a hash.
    std::vector<int32_t> named;
    const TFileLayout& layout = index.Layout;
    for (int32_t i = 0; i < layout.Segments; i += TSegmentTable::kPageSegments) {
        const int64_t first = layout.SegmentFirstBlock(i);
        const int64_t end = std::min<int64_t>(
            layout.Blocks, first + int64_t(TSegmentTable::kPageSegments) * layout.SegmentBlocks);
        if (!index.Bitmap.AnySet(first, end)) continue;
        for (int32_t k = i; k < std::min(layout.Segments, i + TSegmentTable::kPageSegments); ++k)
            if (index.Bitmap.AnySet(layout.SegmentFirstBlock(k),
                                    int64_t(layout.SegmentFirstBlock(k)) + layout.SegmentBlockCount(k)))
                named.push_back(k);
    }
    for (const auto& [segment, hash] : index.Hashes)
        named.push_back(segment);
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end()), named.end());
    auto takeSegments = [&] {
        if (!InitLayout()) return false;
        {
            std::lock_guard guard(bitsLock_);
            blockBits_ = std::move(index.Bitmap);
        }
        for (const auto& [segment, hash] : index.Hashes)
            segments_.At(segment).ComputedHash = hash;
        for (int32_t segment : named) {
            TSegment& s = segments_.At(segment);
            rederiveSegment(s, false);
            receivedBlocks += s.ReceivedBlocks;
        }
        updateLeadingRuns();
        return true;
    };

    finishedOnDisk_ = false;
    if (dataAtDestination(index.Bitmap, layout)) {
        // Killed between the move to the destination and the removal of the index: the file is
        // whole where the index says; only its record is left to make.
        if (!takeSegments()) return false;
        std::vector<uint8_t> hashes;
        for (int32_t i = 0; i < layout_.Segments; ++i) {
            const TSHA1Digest digest = peek(i).ComputedHash;
            hashes.insert(hashes.end(), digest.begin(), digest.end());
        }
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
        // The first block that does not lie whole within the old length.
        index.Bitmap.ClearRange(dataFileSize / kBlockSize, layout.Blocks);
    }
    if (!takeSegments()) return false;
    std::lock_guard dataGuard(dataLock_);
    data_ = std::move(file);
    return true;
}

bool TFileManager::dataAtDestination(const TPagedBits& bitmap, const TFileLayout& layout) const {
    struct stat st {};
    if (Param.TempFileName.empty() || ::lstat(Param.TempFileName.c_str(), &st) == 0 || errno != ENOENT)
        return false;
    if (Param.DestFileName.empty() || ::lstat(Param.DestFileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size != Param.FileSize)
        return false;
    return bitmap.AllSet(0, layout.Blocks);
}

bool TFileManager::ConvertPreviousIndex() {
    TIndexContents probe;
    if (ReadIndexContents(IndexFileName, probe, true) != TIndexRead::NotIndex || !LooksLikeXml(probe.Head))
        return true;
    return ConvertLegacyIndex();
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

int TFileManager::replaceIndex(std::span<const TFilePiece> pieces, uint64_t length, TReplaceBatch* batch,
                               const std::shared_ptr<void>& owner) {
    const uint64_t save = ++indexSaves_;
    if (!batch) return ReplaceFileAtomically(IndexFileName, pieces, length, 0644, BeforeIndexReplace);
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
    return batch->Add(IndexFileName, pieces, length, 0644, BeforeIndexReplace, place);
}

TStorageError TFileManager::saveIndex(TReplaceBatch* batch, const std::shared_ptr<void>& owner) {
    if (IndexFileName.empty()) return {ENOENT, "Save index", IndexFileName};
    if (layout_.Segments == 0) return savePendingIndex(batch, owner);
    // Only what the task holds is written: the made pages of the bitmap and the hashes of the made
    // segments; the zeros between are left to the file system, so a huge file nobody began costs a
    // save of a few kilobytes.
    TIndexImage image;
    TTaskIndexHeader header;
    std::unique_lock<std::mutex> indexGuard;
    {
        // The task's lock comes before the index lock, as it does for a task that saves under its lock.
        TaskLock lock(*this);
        if (!TaskIndexFieldsFit(Param)) return {ENAMETOOLONG, "Save index", IndexFileName};
        indexGuard = std::unique_lock(indexLock_);
        header = Param;
        // The bitmap is copied before the data file is synced, so every block it claims is durable
        // by the time the index saying so is.
        {
            std::lock_guard guard(bitsLock_);
            image.Runs = blockBits_.MadePages();
        }
        for (auto& [offset, bytes] : image.Runs)
            offset += kTaskIndexHeaderSize;
        const int64_t hashesAt = kTaskIndexHeaderSize + layout_.BitmapBytes();
        segments_.ForEachMade([&](const TSegment& s) {
            const int64_t at = hashesAt + int64_t(s.Index) * 20;
            if (image.Runs.empty() ||
                image.Runs.back().first + int64_t(image.Runs.back().second.size()) != at)
                image.Runs.emplace_back(at, std::vector<uint8_t>());
            image.Runs.back().second.insert(image.Runs.back().second.end(), s.ComputedHash.begin(),
                                            s.ComputedHash.end());
        });
    }
    // An index that claims no block needs no data on disk first (a new task's first save).
    const int64_t hashesAt = kTaskIndexHeaderSize + layout_.BitmapBytes();
    const bool claims = std::any_of(image.Runs.begin(), image.Runs.end(), [&](const auto& run) {
        return run.first < hashesAt &&
               std::any_of(run.second.begin(), run.second.end(), [](uint8_t b) { return b != 0; });
    });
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
    header.DataFileRecorded = true;
    header.DataFile = recheckDue_.load() ? TDataFileIdentity{} : identity;
    image.Header.resize(size_t(kTaskIndexHeaderSize));
    WriteTaskIndexHeader(header, image.Header.data());
    const std::vector<TFilePiece> pieces = image.Pieces();
    return {replaceIndex(pieces, uint64_t(layout_.IndexLength()), batch, owner), "Save index", IndexFileName};
}

TStorageError TFileManager::savePendingIndex(TReplaceBatch* batch, const std::shared_ptr<void>& owner) {
    // A task without files yet keeps what it was given (address, folder, name) in an index of the
    // header alone while its size is unknown, so it comes back after a restart and is resolved again.
    TIndexImage image;
    TTaskIndexHeader header;
    std::unique_lock<std::mutex> indexGuard;
    {
        TaskLock lock(*this);
        if (!TaskIndexFieldsFit(Param)) return {ENAMETOOLONG, "Save index", IndexFileName};
        // The size became known meanwhile: the full index is saved by the files' creation, and a
        // header never replaces it.
        if (layout_.Segments != 0) return {};
        indexGuard = std::unique_lock(indexLock_);
        header = Param;
        header.DataFileRecorded = false;  // there is no data file yet
    }
    // A size known already (a file link that waits for a slot) gets the full layout with nothing in
    // it: zeros the file system holds as a hole.
    TFileLayout layout;
    if (header.FileSize > 0 && !TFileLayout::ForSize(header.FileSize, layout))
        return {EFBIG, "Save index", IndexFileName};
    image.Header.resize(size_t(kTaskIndexHeaderSize));
    WriteTaskIndexHeader(header, image.Header.data());
    const std::vector<TFilePiece> pieces = image.Pieces();
    return {replaceIndex(pieces, uint64_t(layout.IndexLength()), batch, owner), "Save index", IndexFileName};
}

}  // namespace sorrel
