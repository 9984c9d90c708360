// The task's side of its peer sources (TTaskPeers): the entry points that take the task's lock, and the
// blocks taken from raw block datagrams within the task's budget, written into the task's data.
#include <algorithm>

#include "common/ByteOrder.h"
#include "platform/DebugLog.h"
#include "service/task/DownPeer.h"

namespace sorrel {

namespace {

constexpr int32_t kPayloadHead = kBlockDatagramHead - 5;

}  // namespace

void TDownTask::AddPeerSource(const TPeerEntry& entry) {
    std::lock_guard guard(lock_);
    peerSources_.Add(entry);
}

void TDownTask::TakeQueryReply(uint32_t peerIp, uint16_t peerPort, const TQueryFileReply& reply) {
    std::lock_guard guard(lock_);
    const uint8_t state = state_;
    if (complete_ || state < tsWaiting || state > tsDownloading) return;
    TDownPeer* peer = peerSources_.Find(reply.UserId);
    // Only the peer's own addresses speak for it.
    if (!peer || (peerIp != peer->Entry.OutsideIp && peerIp != peer->Entry.LocalIp)) return;
    // Names vote only from peers of the task, so a stranger's answers cannot name the file.
    if (fm_->Param.DownType != 1 && host_.AutoGetBestName() && !reply.Name.empty()) VoteFileName(reply.Name);
    peerSources_.TakeAnswer(*peer, peerIp, peerPort, reply);
}

void TDownTask::TakeBitmap(uint32_t peerIp, uint32_t userId, const TBytes& bitmap) {
    std::lock_guard guard(lock_);
    const uint8_t state = state_;
    if (state < tsWaiting || state > tsDownloading) return;
    TDownPeer* peer = peerSources_.Find(userId);
    if (!peer || (peerIp != peer->Entry.OutsideIp && peerIp != peer->Entry.LocalIp)) return;
    if (!peer->Bitmap.empty() && bitmap.size() == peer->Bitmap.size()) peer->Bitmap = bitmap;
}

void TDownTask::ReceiveBlock(uint32_t peerIp, uint16_t peerPort, const uint8_t* payload, int32_t length) {
    if (!payload || length < kPayloadHead) return;
    if (blockBudget_.fetch_sub(1) - 1 >= 0) {
        takeBlock(peerIp, peerPort, payload, length);
        return;
    }
    blockBudget_.fetch_add(1);  // queued, not taken: the budget pays when it is drained
    if (length > TBlockQueue::kPayloadMax) return;
    std::shared_ptr<TBlockQueue> queue;
    {
        std::lock_guard guard(lock_);
        queue = peerSources_.QueueMade();
    }
    std::lock_guard guard(queue->Lock);
    if (queue->Count >= TBlockQueue::kEntries) return;
    TBlockQueue::TEntry& e = queue->Entries[size_t((queue->Head + queue->Count) % TBlockQueue::kEntries)];
    e.Ip = peerIp;
    e.Port = peerPort;
    e.Length = uint16_t(length);
    std::copy(payload, payload + length, e.Data.begin());
    ++queue->Count;
}

void TDownTask::DrainBlockQueue() {
    std::shared_ptr<TBlockQueue> queue;
    {
        std::lock_guard guard(lock_);
        queue = peerSources_.Queue();
    }
    if (!queue) return;
    TBlockQueue::TEntry entry;
    while (blockBudget_.load() > 0) {
        {
            std::lock_guard guard(queue->Lock);
            if (queue->Count == 0) return;
            entry = queue->Entries[size_t(queue->Head)];
            queue->Head = (queue->Head + 1) % TBlockQueue::kEntries;
            --queue->Count;
        }
        blockBudget_.fetch_sub(1);
        takeBlock(entry.Ip, entry.Port, entry.Data.data(), entry.Length);
    }
}

size_t TDownTask::QueuedBlocks() const {
    std::shared_ptr<TBlockQueue> queue;
    {
        std::lock_guard guard(lock_);
        queue = peerSources_.Queue();
    }
    if (!queue) return 0;
    std::lock_guard guard(queue->Lock);
    return size_t(queue->Count);
}

bool TDownTask::namesTask(const uint8_t* payload) const {
    const TSHA1Digest& content = fm_->Param.BrenmoorHash;
    if (std::equal(content.begin(), content.end(), payload)) return true;
    return payload[24] == 2 && !keyText_.empty() && std::equal(keyHash_.begin(), keyHash_.end(), payload);
}

void TDownTask::takeBlock(uint32_t peerIp, uint16_t peerPort, const uint8_t* payload, int32_t length) {
    const uint8_t taskState = state_;
    if (complete_ || taskState < tsWaiting || taskState > tsDownloading || length < kPayloadHead) return;
    const uint32_t userId = uint32_t(GetLE(payload + 20, 4));
    const int32_t index = int32_t(uint32_t(GetLE(payload + 25, 4)));
    const int32_t dataLength = int32_t(GetLE(payload + 29, 2));
    const uint8_t* data = payload + kPayloadHead;
    bool finish = false;
    TPayAfterLock pay{*this};
    {
        std::lock_guard guard(lock_);
        // Routed on a hash read earlier: a block for another file than the task's own is not taken.
        if (!namesTask(payload)) return;
        if (fm_->AllSegmentsComplete()) {
            complete_ = true;
            finish = true;
        } else if (TDownPeer* peer = peerSources_.Find(userId)) {
            // Senders can be forged: a block counts only from exactly where its request went, only when
            // asked of this peer and still awaited, and whole. Anything else changes nothing, so blocks
            // nobody asked for can neither stall the peer nor spoil the file.
            if (peer->Failed || peerIp != peer->Ip || peerPort != peer->Port) return;
            if (peer->AwaitingSet(index) < 0) return;
            const bool fits = int64_t(kPayloadHead) + dataLength <= length;
            if (!fits || dataLength <= 0 || dataLength != BlockLengthOf(fm_->Param.FileSize, index)) return;
            // Under the lock with the write: a stop that came first stands, and the block is not taken.
            if (!Move(TTaskEvent::Data)) return;
            const uint32_t now = tick();
            lastDataTick_ = now;
            peer->NextAction = now + kPeerStepMs;
            peer->ActNow = false;
            peer->Attempts = 0;
            peer->State = psRequesting;
            if (fm_->BlockState(index) != TFileManager::kBlockReceived) {
                const int64_t offset = int64_t(index) * kBlockDataMax;
                const int32_t segment = fm_->Layout().SegmentOfBlock(index);
                const int64_t written = WriteData(data, dataLength, segment, offset);
                if (written < dataLength) return;
                peer->NoteSegment(segment);
                if (fm_->SetBlockState(index, TFileManager::kBlockReceived)) {
                    doneBytes_ += dataLength;
                    bytesThisRun_ += dataLength;
                    peerBytes_ += dataLength;
                }
            }
            peer->Stats.BytesReceived += dataLength;
            peerSources_.BlockArrived(*peer, index);
            if (fm_->AllSegmentsComplete()) {
                complete_ = true;
                finish = true;
            }
        }
    }
    if (finish) AllDataReceived();
}

bool TDownTask::SegmentFailedCheck(int32_t segment) {
    std::lock_guard guard(lock_);
    const bool fromPeers = peerSources_.MarkFailed(segment);
    ++failedChecks_;
    OutputDebugString("[Sorrel] Segment " + std::to_string(segment) + " failed its check" +
                      (fromPeers ? " (peers wrote into it)" : "") + ", " +
                      std::to_string(failedChecks_.load()) + " so far (" + fm_->Param.TempFileName + ")");
    return fromPeers;
}

std::vector<std::pair<uint32_t, uint8_t>> TDownTask::PeerStates() const {
    std::lock_guard guard(lock_);
    return peerSources_.States();
}

}  // namespace sorrel
