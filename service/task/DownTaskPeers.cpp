// The downloading side of the transfer between installations: candidate peers become peer sources,
// which are asked for the file, stepped every 2.5 s and dropped at their third unanswered attempt;
// blocks are chosen segment by segment, requested in two sets of up to 16, and taken from raw block
// datagrams within the task's budget.
#include <algorithm>

#include "common/ByteOrder.h"
#include "service/task/DownPeer.h"

namespace sorrel {

namespace {

constexpr uint32_t kPeerStepMs = 2500;
constexpr int32_t kPeerAttempts = 3;
constexpr uint16_t kShortQueryVersion = 1152;
constexpr int32_t kTailBlocks = 11;
constexpr int32_t kPayloadHead = kBlockDatagramHead - 5;

bool reached(uint32_t now, uint32_t t) {
    return int32_t(now - t) >= 0;
}

int64_t windowFor(int64_t speed) {
    if (speed == 0) return 8;
    if (speed < 10240) return 4;
    if (speed < 102400) return 8;
    return 16;
}

bool bitSet(const std::vector<uint8_t>& bits, int32_t i) {
    const size_t byte = size_t(i) / 8;
    return byte < bits.size() && (bits[byte] >> (i % 8)) & 1;
}

}  // namespace

void TDownPeer::Stop() {
    if (StopSent || StopMessage.empty()) return;
    StopSent = true;
    Host.SendPeerMessage(Ip, Port, StopMessage);
}

void TDownPeer::FillSpeedRow(TSpeedInfo& row) const {
    row.UserId = Entry.UserId;
    row.OutsideIp = Entry.OutsideIp;
    row.OutsidePort = Entry.OutsidePort;
    row.LocalIp = Entry.LocalIp;
    row.LocalPort = Entry.LocalPort;
    row.NatType = Entry.NatType;
    row.RequestWindow = int32_t(Window);
    row.State = State;
}

TDownPeer* TDownTask::findPeer(uint32_t userId) {
    for (auto& p : peers_) {
        auto* peer = dynamic_cast<TDownPeer*>(p.get());
        if (peer && peer->Entry.UserId == userId) return peer;
    }
    return nullptr;
}

void TDownTask::AddPeerSource(const TPeerEntry& entry) {
    std::lock_guard guard(lock_);
    if (complete_) return;
    const TLookupIdentity me = host_.LookupIdentity();
    auto peer = std::make_unique<TDownPeer>(host_, entry);
    peer->SameNetwork = entry.OutsideIp == me.OutsideIp;
    peer->Ip = peer->SameNetwork ? entry.LocalIp : entry.OutsideIp;
    peer->Port = peer->SameNetwork ? entry.LocalPort : entry.OutsidePort;
    peer->State = peer->SameNetwork || entry.NatType < 2 ? psQueryDirect : psQueryRelayed;
    TRequestBlocks stop;
    stop.Hash = fm_->Param.BrenmoorHash;
    stop.SenderUserId = me.UserId;
    stop.NatType = me.NatType;
    stop.DownType = fm_->Param.DownType;
    stop.Name = keyText_;
    peer->StopMessage = EncodeRequestBlocks(stop);
    peer->Request = std::move(stop);
    peer->Request.Blocks.reserve(TRequestSet::kMax);
    peers_.push_back(std::move(peer));
}

void TDownTask::takeCandidates(int32_t maxSources) {
    int32_t room = maxSources - int32_t(peers_.size());
    while (room > 0 && !candidates_.empty()) {
        const TPeerEntry entry = candidates_.back();
        candidates_.pop_back();
        --room;
        if (!findPeer(entry.UserId)) AddPeerSource(entry);
    }
}

void TDownTask::stepPeerSources() {
    // Held across the walk: blocks taken on a listener thread may drop a peer meanwhile.
    std::lock_guard guard(lock_);
    int32_t requesting = 0;
    for (auto& p : peers_) {
        auto* peer = dynamic_cast<TDownPeer*>(p.get());
        if (peer && peer->State == psRequesting) ++requesting;
    }
    for (size_t i = peers_.size(); i-- > 0;) {
        auto* peer = i < peers_.size() ? dynamic_cast<TDownPeer*>(peers_[i].get()) : nullptr;
        if (peer && !StepPeerSource(*peer, requesting)) FreePeerSource(*peer, false);
    }
}

bool TDownTask::StepPeerSource(TDownPeer& peer, int32_t& requesting) {
    std::lock_guard guard(lock_);
    if (peer.Failed) return false;
    const uint32_t now = tick();
    if (!peer.ActNow && !reached(now, peer.NextAction)) return true;
    peer.ActNow = false;
    const TLookupIdentity me = host_.LookupIdentity();
    const TTaskIndexHeader& p = fm_->Param;
    switch (peer.State) {
        case psQueryRelayed: {
            if (++peer.Attempts >= kPeerAttempts) return false;
            TQueryFileRelayed q;
            q.TargetUserId = peer.Entry.UserId;
            q.SenderUserId = me.UserId;
            q.SenderIp = me.OutsideIp;
            q.SenderPort = me.OutsidePort;
            q.ClientVersion = me.ClientVersion;
            q.NatType = me.NatType;
            q.Hash = p.BrenmoorHash;
            q.FileSize = p.FileSize;
            q.DownType = p.DownType;
            q.Name = keyText_;
            const TBytes message = EncodeQueryFileRelayed(q, peer.Entry.ClientVersion > kShortQueryVersion);
            host_.SendPeerMessage(peer.Ip, peer.Port, message);
            if (peer.Entry.RelayIp != 0 && peer.Entry.RelayPort != 0)
                host_.SendPeerMessage(peer.Entry.RelayIp, peer.Entry.RelayPort, message);
            break;
        }
        case psQueryDirect: {
            if (++peer.Attempts >= kPeerAttempts) return false;
            TQueryFile q;
            q.Hash = p.BrenmoorHash;
            q.FileSize = p.FileSize;
            q.SenderUserId = me.UserId;
            q.ClientVersion = me.ClientVersion;
            q.NatType = me.NatType;
            q.DownType = p.DownType;
            q.Name = keyText_;
            host_.SendPeerMessage(peer.Ip, peer.Port, EncodeQueryFile(q));
            break;
        }
        case psAnswered:
            peer.NextAction = now + kPeerStepMs;
            peer.Attempts = 0;
            if (requesting >= host_.MaxSourceCount()) return true;
            ++requesting;
            peer.State = psRequesting;
            RequestBlocks(peer, peer.Current);
            return true;
        case psRequesting:
            if (++peer.Attempts >= kPeerAttempts) return false;
            if (peer.Stats.FirstDataTick == 0) peer.Stats.FirstDataTick = now;
            RequestBlocks(peer, peer.Current);
            break;
        case psNothingLeft:
            if (++peer.Attempts >= kPeerAttempts) return false;
            if (!RequestBlocks(peer, peer.Current))
                host_.SendPeerMessage(peer.Ip, peer.Port, EncodeGetBitmap(me.UserId, p.BrenmoorHash));
            break;
        default:
            return true;
    }
    peer.NextAction = now + kPeerStepMs;
    return true;
}

void TDownTask::releasePeerBlocks(TDownPeer& peer) {
    if (complete_) return;
    for (const TRequestSet& set : peer.Sets)
        for (int32_t i = 0; i < set.Count; ++i) {
            const int32_t block = set.Index[size_t(i)];
            const uint8_t state = fm_->BlockState(block);
            if (set.Mark[size_t(i)] == TDownPeer::kRequested && state != 0 &&
                state != TFileManager::kBlockReceived)
                fm_->SetBlockState(block, 0);
        }
}

void TDownTask::FreePeerSource(TDownPeer& peer, bool sendStop) {
    std::lock_guard guard(lock_);
    if (sendStop)
        peer.Stop();
    else
        peer.StopSent = true;
    releasePeerBlocks(peer);
    auto it = std::find_if(peers_.begin(), peers_.end(), [&](const auto& p) { return p.get() == &peer; });
    if (it != peers_.end()) peers_.erase(it);
}

void TDownTask::ClosePeerSources() {
    std::lock_guard guard(lock_);
    while (!peers_.empty()) {
        auto* peer = dynamic_cast<TDownPeer*>(peers_.back().get());
        if (peer) {
            FreePeerSource(*peer, true);
        } else {
            peers_.back()->Stop();
            peers_.pop_back();
        }
    }
    candidates_.clear();
}

bool TDownTask::RequestBlocks(TDownPeer& peer, int set) {
    std::lock_guard guard(lock_);
    const uint32_t now = tick();
    if (peer.Stats.FirstDataTick == 0) peer.Stats.FirstDataTick = now;
    if (peer.Stats.Tick == 0) peer.Stats.Tick = now;
    peer.Window = windowFor(peer.Stats.CurrentSpeed);
    TRequestSet& s = peer.Sets[size_t(set)];
    if (!PickBlocks(peer, set, false)) return false;
    std::array<std::pair<int32_t, uint8_t>, TRequestSet::kMax> entries{};
    for (int32_t i = 0; i < s.Count; ++i)
        entries[size_t(i)] = {s.Index[size_t(i)], TDownPeer::kRequested};
    std::sort(entries.begin(), entries.begin() + s.Count);
    if (s.Count == 0) return false;
    const TLookupIdentity me = host_.LookupIdentity();
    TRequestBlocks& request = peer.Request;
    request.Hash = fm_->Param.BrenmoorHash;
    request.SenderUserId = me.UserId;
    request.NatType = me.NatType;
    request.DownType = fm_->Param.DownType;
    request.Name = keyText_;
    request.Token = peer.Token;
    request.Blocks.clear();
    for (int32_t i = 0; i < s.Count; ++i) {
        s.Index[size_t(i)] = entries[size_t(i)].first;
        s.Mark[size_t(i)] = TDownPeer::kRequested;
        request.Blocks.push_back(entries[size_t(i)].first);
    }
    EncodeRequestBlocksInto(request, peer.RequestBytes);
    host_.SendPeerMessage(peer.Ip, peer.Port, peer.RequestBytes);
    return true;
}

bool TDownTask::PickBlocks(TDownPeer& peer, int set, bool secondPass) {
    std::lock_guard guard(lock_);
    if (fm_->AllSegmentsComplete()) {
        complete_ = true;
        return false;
    }
    TRequestSet& s = peer.Sets[size_t(set)];
    int32_t kept = 0;
    for (int32_t i = 0; i < s.Count; ++i) {
        const int32_t block = s.Index[size_t(i)];
        if (s.Mark[size_t(i)] != TDownPeer::kRequested ||
            fm_->BlockState(block) == TFileManager::kBlockReceived)
            continue;
        s.Index[size_t(kept)] = block;
        s.Mark[size_t(kept)] = TDownPeer::kRequested;
        ++kept;
    }
    s.Count = kept;
    s.Arrived = 0;
    const int64_t window = std::min<int64_t>(peer.Window, TRequestSet::kMax);
    if (s.Count >= window) return true;

    const TFileLayout& layout = fm_->Layout();
    const bool tailFirst = fm_->Param.DownType == 3;
    const uint32_t now = tick();
    // Each addition keeps the peer requesting; true when the set is full.
    auto add = [&](int32_t block) {
        s.Index[size_t(s.Count)] = block;
        s.Mark[size_t(s.Count)] = TDownPeer::kRequested;
        ++s.Count;
        peer.State = psRequesting;
        peer.NextAction = now + kPeerStepMs;
        peer.Attempts = 0;
        return s.Count >= window;
    };
    int32_t considered = 0;
    for (;;) {
        for (size_t g = 0; g < peerSegments_.size(); ++g) {
            TSegment& seg = fm_->Segment(peerSegments_[g]);
            if (seg.State == TFileManager::kSegmentComplete || seg.WasReset) continue;
            ++considered;
            if (!peer.HasEverything && !peer.Bitmap.empty() && !bitSet(peer.Bitmap, seg.Index)) continue;
            if (tailFirst) {
                for (int32_t b = layout.Blocks - 1; b >= std::max(0, layout.Blocks - kTailBlocks); --b)
                    if (fm_->BlockState(b) != TFileManager::kBlockReceived && !s.Holds(b) && add(b))
                        return true;
            }
            const int32_t first = layout.SegmentFirstBlock(seg.Index);
            for (int32_t o = std::max(seg.LeadingRun, 0); o < seg.BlockCount; ++o) {
                const uint8_t state = seg.BlockStates[size_t(o)];
                if (state == TFileManager::kBlockReceived) continue;
                const int32_t block = first + o;
                if (s.Holds(block)) continue;
                if (state != 0 && !secondPass) continue;
                fm_->SetBlockState(block, TDownPeer::kRequested);
                if (add(block)) return true;
            }
            if (seg.State != TFileManager::kSegmentComplete &&
                std::all_of(seg.BlockStates.begin(), seg.BlockStates.end(),
                            [](uint8_t b) { return b == TFileManager::kBlockReceived; })) {
                fm_->CompleteSegment(seg.Index);
                if (CheckComplete()) return true;
            }
        }
        if (considered > 3 && !peer.HasEverything) {
            if (s.Count == 0) peer.State = psNothingLeft;
            return true;
        }
        const int mode = tailFirst ? 2 : 0;
        int32_t found = fm_->PickSegmentForPeer(mode, false);
        if (found < 0 && secondPass) found = fm_->PickSegmentForPeer(mode, true);
        if (found >= 0) {
            if (std::find(peerSegments_.begin(), peerSegments_.end(), found) == peerSegments_.end())
                peerSegments_.push_back(found);
            else if (secondPass)
                return true;
            continue;
        }
        if (secondPass) return true;
        secondPass = true;
    }
}

void TDownTask::blockArrived(TDownPeer& peer, int32_t block) {
    for (int i = 0; i < 2; ++i) {
        TRequestSet& s = peer.Sets[size_t(i)];
        for (int32_t k = 0; k < s.Count; ++k) {
            if (s.Index[size_t(k)] != block || s.Mark[size_t(k)] != TDownPeer::kRequested) continue;
            s.Mark[size_t(k)] = TDownPeer::kArrived;
            if (++s.Arrived != 1) return;
            const int other = 1 - peer.Current;
            if (i == peer.Current) {
                RequestBlocks(peer, other);
            } else {
                RequestBlocks(peer, peer.Current);
                peer.Current = other;
            }
            return;
        }
    }
}

void TDownTask::TakeQueryReply(uint32_t peerIp, uint16_t peerPort, const TQueryFileReply& reply) {
    std::lock_guard guard(lock_);
    const uint8_t state = state_;
    if (complete_ || state < tsWaiting || state > tsDownloading) return;
    TDownPeer* peer = findPeer(reply.UserId);
    // Only the peer's own addresses speak for it.
    if (!peer || (peerIp != peer->Entry.OutsideIp && peerIp != peer->Entry.LocalIp)) return;
    // Names vote only from peers of the task, so a stranger's answers cannot name the file.
    if (fm_->Param.DownType != 1 && host_.AutoGetBestName() && !reply.Name.empty()) VoteFileName(reply.Name);
    if (reply.State != qsComplete && reply.State != qsPartial) {
        FreePeerSource(*peer, false);
        return;
    }
    // Only the first answer places the peer: later ones from elsewhere do not move where requests go
    // (and so where blocks are taken from).
    const bool querying = peer->State == psQueryRelayed || peer->State == psQueryDirect;
    if (!querying && (peerIp != peer->Ip || peerPort != peer->Port)) return;
    peer->Ip = peerIp;
    peer->Port = peerPort;
    if (reply.Token != 0) peer->Token = reply.Token;
    peer->ActNow = true;
    peer->State = psAnswered;
    peer->Attempts = 0;
    const size_t length = (size_t(fm_->SegmentCount()) + 7) / 8;
    if (!reply.Bitmap.empty() && reply.Bitmap.size() == length) {
        peer->Bitmap = reply.Bitmap;
        peer->HasEverything = false;
    } else {
        peer->HasEverything = true;
    }
}

void TDownTask::TakeBitmap(uint32_t peerIp, uint32_t userId, const TBytes& bitmap) {
    std::lock_guard guard(lock_);
    const uint8_t state = state_;
    if (state < tsWaiting || state > tsDownloading) return;
    TDownPeer* peer = findPeer(userId);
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
        if (!blockQueue_) blockQueue_ = std::make_shared<TBlockQueue>();
        queue = blockQueue_;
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
        queue = blockQueue_;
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
        queue = blockQueue_;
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

// Which request set of the peer awaits the block: 0 or 1, -1 when none asked for it.
int TDownPeer::AwaitingSet(int32_t block) const {
    for (int i = 0; i < 2; ++i) {
        const TRequestSet& s = Sets[size_t(i)];
        for (int32_t k = 0; k < s.Count; ++k)
            if (s.Index[size_t(k)] == block && s.Mark[size_t(k)] == kRequested) return i;
    }
    return -1;
}

void TDownPeer::NoteSegment(int32_t segment) {
    if (segment < 0) return;
    const size_t byte = size_t(segment) / 8;
    if (WroteSegments.size() <= byte) WroteSegments.resize(byte + 1, 0);
    WroteSegments[byte] |= uint8_t(1u << (segment % 8));
}

bool TDownPeer::WroteSegment(int32_t segment) const {
    return segment >= 0 && bitSet(WroteSegments, segment);
}

void TDownTask::takeBlock(uint32_t peerIp, uint16_t peerPort, const uint8_t* payload, int32_t length) {
    const uint8_t taskState = state_;
    if (complete_ || taskState < tsWaiting || taskState > tsDownloading || length < kPayloadHead) return;
    const uint32_t userId = uint32_t(GetLE(payload + 20, 4));
    const int32_t index = int32_t(uint32_t(GetLE(payload + 25, 4)));
    const int32_t dataLength = int32_t(GetLE(payload + 29, 2));
    const uint8_t* data = payload + kPayloadHead;
    bool finish = false;
    {
        std::lock_guard guard(lock_);
        // Routed on a hash read earlier: a block for another file than the task's own is not taken.
        if (!namesTask(payload)) return;
        if (fm_->AllSegmentsComplete()) {
            complete_ = true;
            finish = true;
        } else if (TDownPeer* peer = findPeer(userId)) {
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
            blockArrived(*peer, index);
            if (fm_->AllSegmentsComplete()) {
                complete_ = true;
                finish = true;
            }
        }
    }
    if (finish) AllDataReceived();
}

void TDownTask::SegmentFailedCheck(int32_t segment) {
    std::lock_guard guard(lock_);
    // On a check's thread: the peers are only marked, and leave at their next step, so no walk over
    // them is cut short here.
    for (auto& p : peers_)
        if (auto* peer = dynamic_cast<TDownPeer*>(p.get()); peer && peer->WroteSegment(segment)) {
            peer->Failed = true;
            peer->ActNow = true;
        }
}

std::vector<std::pair<uint32_t, uint8_t>> TDownTask::PeerStates() const {
    std::lock_guard guard(lock_);
    std::vector<std::pair<uint32_t, uint8_t>> out;
    for (const auto& p : peers_)
        if (const auto* peer = dynamic_cast<const TDownPeer*>(p.get()))
            out.emplace_back(peer->Entry.UserId, peer->State);
    return out;
}

}  // namespace sorrel
