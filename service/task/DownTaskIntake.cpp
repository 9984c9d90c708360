// A download task's files, the ranges it hands its range workers, and the data they deliver.
#include <algorithm>
#include <filesystem>

#include "common/Common.h"
#include "common/TaskIndexFile.h"
#include "service/storage/DataStream.h"
#include "service/storage/DiskCacheClass.h"
#include "service/task/DownTask.h"
#include "service/task/TaskFileNames.h"

namespace sorrel {

namespace {

const char* const kFieldsTooLongText = "文件路径或下载地址过长，无法保存任务";
const char* const kNoFileNameText = "无法创建下载文件";

}  // namespace

bool TDownTask::CreateFiles() {
    std::string previousIndex;
    bool saveDue = false;
    const bool created = CreateFilesUnsaved(previousIndex, saveDue);
    // The index and line are saved (synced) without the task's lock: commands read the task meanwhile.
    if (saveDue) UpdateTaskList(false, false, previousIndex);
    return created;
}

bool TDownTask::CreateFilesUnsaved(std::string& previousIndex, bool& saveDue) {
    std::lock_guard guard(lock_);
    saveDue = false;
    if (filesCreated_) return true;
    // Stopped or deleted after the caller read the state: no files (nor a line) for it now.
    if (state_ >= tsStopped) return false;
    bool created = false;
    saveDue = createFilesLocked(previousIndex, created);
    return created;
}

bool TDownTask::CreationSaveNeeded(const std::string& previousIndex) {
    std::string temp, destination;
    int64_t size = 0;
    {
        std::lock_guard guard(lock_);
        if (previousIndex.empty() || previousIndex != fm_->IndexFileName) return true;
        temp = fm_->Param.TempFileName;
        destination = fm_->Param.DestFileName;
        size = fm_->Param.FileSize;
    }
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(previousIndex, bytes) || bytes.size() < size_t(kTaskIndexHeaderSize)) return true;
    const TTaskIndexHeader header = ReadTaskIndexHeader(bytes.data());
    if (header.TempFileName != temp || header.DestFileName != destination) return true;
    // Laid out for another size (the file changed on the server and the task began again).
    if (header.FileSize > 0 && header.FileSize != size) return true;
    // The header alone (no size yet), or a layout with no block in it.
    if (bytes.size() == size_t(kTaskIndexHeaderSize) && header.FileSize <= 0) return false;
    TTaskIndex index;
    TFileLayout layout;
    if (!DecodeTaskIndex(bytes.data(), int64_t(bytes.size()), index, layout)) return true;
    return std::any_of(index.BlockBitmap.begin(), index.BlockBitmap.end(), [](uint8_t b) { return b != 0; });
}

bool TDownTask::createFilesLocked(std::string& previousIndex, bool& created) {
    TTaskIndexHeader& p = fm_->Param;
    // A size a server or peer gave is held against the free space before anything is sized after it.
    std::filesystem::path folder = std::filesystem::path(p.DestFileName).parent_path();
    std::error_code ec;
    while (!folder.empty() && folder != folder.parent_path() && !std::filesystem::exists(folder, ec))
        folder = folder.parent_path();
    const int64_t available = folder.empty() ? -1 : AvailableDiskSpace(folder.string());
    // The task's own data file (made before a kill, or a download its disk filled) holds part of it.
    const int64_t needed =
        host_.MadeFile(p.TempFileName) ? SpaceStillNeeded(p.TempFileName, p.FileSize) : p.FileSize;
    if (available >= 0 && needed > 0 && available <= needed) {
        StorageFailed(kDiskFullText);
        return false;
    }
    if (!fm_->InitLayout()) return false;
    // The index in the list (perhaps a header saved before the size was known) stays until the new
    // one is saved and its line has taken the old one's place.
    previousIndex = fm_->IndexFileName;
    TTaskFileNames names{p.FileName, p.DestFileName, p.TempFileName, std::string()};
    TFileNameChecks checks;
    checks.DestinationInUse = [this](const std::string& path) { return host_.DestinationInUse(*this, path); };
    checks.IndexInUse = [this](const std::string& path) { return host_.IndexPathInUse(*this, path); };
    // A task that comes back with its own temporary file (saved before its size was known) keeps it.
    checks.OwnTemp = p.TempFileName;
    checks.OwnIndex = previousIndex;
    // The index is known by its task: the ledger takes that with the path, before it is made.
    const std::string indexIdentity = TaskIndexIdentityWithAddress(p.CreateTime, p.MainUrl);
    checks.Making = [this, &indexIdentity](const std::vector<std::string>& paths, const std::string& temp) {
        return host_.MakingFiles(paths, nullptr, {temp, indexIdentity});
    };
    checks.Identify = [this](const std::string& path) { host_.FileMade(path); };
    checks.Released = [this](const std::vector<std::string>& paths) { host_.ReleasedFiles(paths); };
    checks.Made = [this](const std::string& path) { return host_.MadeFile(path); };
    const bool named = AssignFileNames(names, checks);
    if (named) {
        p.FileName = names.FileName;
        p.DestFileName = names.DestFileName;
        p.TempFileName = names.TempFileName;
        fm_->IndexFileName = names.IndexFileName;
    }
    if (!named) {
        Move(TTaskEvent::Fail);
        setError(kNoFileNameText);
    } else if (!TaskIndexFieldsFit(p)) {
        // Refused whole: a cut path would name another file after a reload.
        Move(TTaskEvent::Fail);
        setError(kFieldsTooLongText);
    } else if (TStorageError unrecorded; !host_.MakingFiles({p.TempFileName, fm_->IndexFileName}, &unrecorded,
                                                            {std::string(), indexIdentity})) {
        // Made only once recorded: the ledger could not take them (its folder full, or gone).
        StorageFailed(unrecorded.PersonText());
    } else {
        created = fm_->CreateDataFile();
        // The file it made, not only its path: another's file there later is never taken for it.
        if (created) host_.FileMade(p.TempFileName);
    }
    if (created) {
        attachWriteCache();
        filesCreated_ = true;
        complete_ = false;
        // Not over a stop that came while the files were made.
        if (state_ < tsConnecting) Move(TTaskEvent::Seek);
        ResetSourceSearch();
        if (host_.SegmentHashSwitch()) RequestSegmentHashes();
    }
    return true;
}

void TDownTask::NextRange(TServerWorker& worker, int64_t& start, int64_t& end, int64_t position) {
    start = end = 0;
    // A stopped worker or a task that takes no more data gets nothing, so no segment stays taken.
    if (worker.Stopped() || state_ >= tsVerifying) return;
    std::lock_guard guard(lock_);
    if (fm_->SegmentCount() == 0) return;
    if (fm_->AllSegmentsComplete()) {
        complete_ = true;
        return;
    }
    const TFileLayout& layout = fm_->Layout();
    const TTaskIndexHeader& p = fm_->Param;
    for (const auto& source : servers_) {
        if (source->Id != worker.SourceId() || source->RangeSupport != 0) continue;
        // Without ranges the one connection goes on from where it is to the end of the file.
        start = position < 0 ? 0 : position;
        end = p.FileSize;
        if (start >= end) start = end = 0;
        return;
    }
    if (p.DownType == 3 && layout.Blocks > 11 &&
        fm_->BlockState(layout.Blocks - 9) != TFileManager::kBlockReceived) {
        start = int64_t(layout.Blocks - 10) * kBlockSize;
        end = p.FileSize;
        return;
    }
    const int32_t current = position < 0 ? 0 : int32_t(position / layout.SegmentBytes());
    int32_t segment = fm_->PickSegmentForServer(current - 1, false, p.DownType == 3);
    if (segment < 0) segment = fm_->PickSegmentForServer(current - 1, true, false);
    if (segment < 0) return;
    start = (int64_t(segment) * layout.SegmentBlocks + fm_->Segment(segment).LeadingRun) * kBlockSize;
    end = std::min<int64_t>(int64_t(segment + 1) * layout.SegmentBlocks * kBlockSize, p.FileSize);
}

int64_t TDownTask::TakeServerData(TServerWorker& worker, const uint8_t* data, THTTPClient* client,
                                  int64_t length, int64_t offset, const TReceiveBuffer& holder) {
    if (!fm_ || complete_ || state_ >= tsVerifying || length <= 0) return 0;
    ThrottleWorker(worker, client);
    // Bytes in a shared receive buffer are kept where they lie; others are copied for the write cache
    // before the lock, so workers copy in parallel.
    TDataNode node;
    if (host_.WriteCacheRegistry())
        node = holder ? TWriteCache::ShareNode(holder, data, length) : TWriteCache::MakeNode(data, length);
    int64_t written = 0;
    bool finish = false;
    // Declared before the lock: the cache's write, when this intake owes one, runs once it is let go.
    TPayAfterLock pay{*this};
    {
        std::lock_guard guard(lock_);
        if (state_ >= tsVerifying) return 0;
        // An answer that began before the task started over on a new version of the file.
        if (client && !sameVersion(worker, *client)) return -1;
        if (const int64_t checked = worker.AnswerGeneration();
            !client && checked >= 0 && checked != versionChanges_)
            return -1;
        if (fm_->AllSegmentsComplete()) {
            complete_ = true;
            finish = true;
        } else {
            TP2SDownSource* source = nullptr;
            for (auto& s : servers_)
                if (s->Id == worker.SourceId()) source = s.get();
            if (!source) return 0;
            const uint32_t now = tick();
            source->Deadline = now + kStallMs;
            source->Attempts = 0;
            source->State = 3;

            const TFileLayout& layout = fm_->Layout();
            const int64_t size = fm_->Param.FileSize;
            // Only whole blocks are taken (the file's last block counts whole at the file's end), so
            // a block marked received or on disk is never half written.
            int64_t usable = offset >= 0 && offset < size ? std::min(length, size - offset) : 0;
            if (offset % kBlockSize != 0) usable = 0;
            if (offset + usable != size) usable -= usable % kBlockSize;
            if (usable > 0) {
                const int32_t first = int32_t(offset / kBlockSize);
                const int32_t blocks = int32_t((usable + kBlockSize - 1) / kBlockSize);
                // Data flows again: why the task could not go on before is past.
                if (state_ != tsDownloading && Move(TTaskEvent::Data)) setFailReason("");
                lastDataTick_ = now;
                uint32_t expected = 0;
                startTick_.compare_exchange_strong(expected, now);
                int64_t accepted = 0;
                if (node.Bytes()) {
                    accepted = writeBySegment(std::move(node), usable, offset);
                } else {
                    accepted = WriteData(data, usable, layout.SegmentOfBlock(first), offset);
                }
                if (accepted == usable) {
                    for (int32_t b = first; b < first + blocks; ++b) {
                        if (!fm_->SetBlockState(b, TFileManager::kBlockReceived)) continue;
                        const int64_t bytes =
                            b == layout.Blocks - 1 ? size - layout.BlockOffset(b) : kBlockSize;
                        doneBytes_ += bytes;
                        bytesThisRun_ += bytes;
                    }
                    host_.DownloadBudget().fetch_sub(blocks);
                    blockBudget_.fetch_sub(blocks);
                    serverBudget_.fetch_sub(blocks);
                    source->Stats.BytesReceived += usable;
                    if (IsNetDiskDownloadAddress(source->FetchUrl))
                        netDiskBytes_ += usable;
                    else
                        otherBytes_ += usable;
                    if (fm_->AllSegmentsComplete()) {
                        complete_ = true;
                        finish = true;
                    }
                    written = usable;
                }
            }
        }
    }
    if (finish) {
        AllDataReceived();
    } else if (written > 0) {
        saveWhenDue(written);
    }
    return written;
}

void TDownTask::saveWhenDue(int64_t received) {
    // Work lost to a kill is bounded by bytes as well as by time: the index is saved after every
    // kSaveBytes received or kSaveMs, whichever comes first. One worker saves at a time, on its own
    // thread and outside the task's lock; the others go on meanwhile.
    const int64_t since = bytesSinceSave_.fetch_add(received) + received;
    const uint32_t now = tick();
    if (since < kSaveBytes && now - lastSaveTick_.load() < kSaveMs) return;
    if (saving_.exchange(true)) return;
    bytesSinceSave_ = 0;
    lastSaveTick_ = now;
    if (state_ < tsVerifying) UpdateTaskList(false, false);
    saving_ = false;
    saving_.notify_all();  // a finish may wait for this save
}

int64_t TDownTask::WriteData(const uint8_t* data, int64_t length, int32_t segment, int64_t offset) {
    if (length <= 0) return 0;
    if (!host_.WriteCacheRegistry()) return fm_->WriteData(data, length, offset);
    std::shared_lock guard(cacheLock_);
    // A cache that refuses the piece took none of it: the blocks stay missing and are fetched again.
    if (!cache_) return 0;
    return cache_->Add(data, length, segment, offset, true) ? length : 0;
}

void TDownTask::payForIntake() {
    std::shared_lock guard(cacheLock_);
    if (cache_) cache_->PayOwed();
}

int64_t TDownTask::writeNode(TDataNode node) {
    const int64_t length = node.Length;
    std::shared_lock guard(cacheLock_);
    if (!cache_) return 0;
    return cache_->AddNode(std::move(node), true) ? length : 0;
}

int64_t TDownTask::writeBySegment(TDataNode node, int64_t length, int64_t offset) {
    const TFileLayout& layout = fm_->Layout();
    const uint8_t* bytes = node.Bytes();
    int64_t done = 0;
    while (done < length) {
        const int32_t segment = layout.SegmentOfBlock(int32_t((offset + done) / kBlockSize));
        const int64_t end = layout.SegmentOffset(segment) + layout.SegmentLength(segment);
        const int64_t n = std::min(length - done, end - offset - done);
        TDataNode part;
        if (done == 0 && n == length)
            part = std::move(node);
        else if (node.Shared)
            part = TWriteCache::ShareNode(node.Shared, bytes + done, n);
        else
            part = TWriteCache::MakeNode(bytes + done, n);  // rare: a copy that spans two segments
        part.Length = n;
        part.Key = segment;
        part.Position = offset + done;
        if (writeNode(std::move(part)) != n) break;
        done += n;
    }
    return done;
}

void TDownTask::MarkFlushedBlocks(TDataStream*, int64_t length, int64_t offset) {
    if (length <= 0 || offset < 0) return;
    fm_->SetBlocksOnDisk(offset, length);
}

bool TDownTask::CheckComplete() {
    std::lock_guard guard(lock_);
    complete_ = fm_->AllSegmentsComplete();
    return complete_;
}

}  // namespace sorrel
