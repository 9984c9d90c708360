// The downloading side of the transfer between installations: candidate peers become peer sources,
// which are asked for the file, stepped every 2.5 s and dropped at their third unanswered attempt;
// blocks are chosen segment by segment and requested in two sets of up to 16.
#include "service/task/TaskPeers.h"

#include <algorithm>

#include "service/task/DownPeer.h"
#include "service/task/DownTask.h"

namespace sorrel {

namespace {

// Peers with a client version above this get the query in the longer encoding.
constexpr uint16_t kShortQueryVersion = 1152;
// With DownType 3, up to the last 11 blocks of the file are requested first: blocks 89 to 99 of
// 100.
constexpr int32_t kTailBlocks = 11;

bool reached(uint32_t now, uint32_t t) {
    // Like a wrap-safe comparison of ticks, but an equal tick counts as reached.
    return int32_t(now - t) >= 0;
}

int64_t windowFor(int64_t speed) {
    // Request-set size by current speed: 8 while unknown (0), 4 below 10240, 8 below 102400, else
    // 16. A negative speed gets 4. PickBlocks caps the size at kMax.
    if (speed == 0) return 8;
    if (speed < 10240) return 4;
    if (speed < 102400) return 8;
    return 16;
}

bool bitSet(const std::vector<uint8_t>& bits, int32_t i) {
    // Bit i % 8 of byte i / 8, low bit first. A negative or out-of-range index reads as unset,
    // since size_t(i) then exceeds the vector.
    const size_t byte = size_t(i) / 8;
    return byte < bits.size() && (bits[byte] >> (i % 8)) & 1;
}

}  // namespace

void TDownPeer::Stop() {
    // Sent at most once. A peer without a stop message sends nothing.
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

// Which request set of the peer awaits the block: 0 or 1, -1 when none asked for it.
int TDownPeer::AwaitingSet(int32_t block) const {
    // Only entries still marked requested count: a block already arrived gives -1.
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
    // The bitmap grows to hold the segment. A negative segment is ignored.
    if (WroteSegments.size() <= byte) WroteSegments.resize(byte + 1, 0);
    WroteSegments[byte] |= uint8_t(1u << (segment % 8));
}

void TDownPeer::ForgetSegment(int32_t segment) {
    const size_t byte = size_t(segment) / 8;
    if (segment >= 0 && byte < WroteSegments.size()) WroteSegments[byte] &= uint8_t(~(1u << (segment % 8)));
}

bool TDownPeer::WroteSegment(int32_t segment) const {
    return segment >= 0 && bitSet(WroteSegments, segment);
}

TTaskPeers::TTaskPeers(TDownTask& task) : task_(task) {}

TTaskPeers::~TTaskPeers() = default;

TDownPeer* TTaskPeers::Find(uint32_t userId) {
    // Only TDownPeer sources are matched, and the search is linear over all sources.
    for (auto& p : sources_) {
        auto* peer = dynamic_cast<TDownPeer*>(p.get());
        if (peer && peer->Entry.UserId == userId) return peer;
    }
    return nullptr;
}

std::vector<std::pair<uint32_t, uint8_t>> TTaskPeers::States() const {
    std::vector<std::pair<uint32_t, uint8_t>> out;
    for (const auto& p : sources_)
        if (const auto* peer = dynamic_cast<const TDownPeer*>(p.get()))
            out.emplace_back(peer->Entry.UserId, peer->State);
    return out;
}

void TTaskPeers::Add(const TPeerEntry& entry) {
    if (task_.complete_) return;
    TDownTaskHost& host = task_.host_;
    const TTaskIndexHeader& param = task_.fm_->Param;
    const TLookupIdentity me = host.LookupIdentity();
    auto peer = std::make_unique<TDownPeer>(host, entry);
    // A peer behind the same outside address is reached at its local address and queried directly.
    // Others are queried directly only when their NatType is below 2, else by relay.
    peer->SameNetwork = entry.OutsideIp == me.OutsideIp;
    peer->Ip = peer->SameNetwork ? entry.LocalIp : entry.OutsideIp;
    peer->Port = peer->SameNetwork ? entry.LocalPort : entry.OutsidePort;
    peer->State = peer->SameNetwork || entry.NatType < 2 ? psQueryDirect : psQueryRelayed;
    TRequestBlocks stop;
    stop.Hash = param.BrenmoorHash;
    stop.SenderUserId = me.UserId;
    stop.NatType = me.NatType;
    stop.DownType = param.DownType;
    stop.Name = task_.keyText_;
    // The stop message is a block request encoded before any block is listed. Request keeps the
    // same fields for RequestBlocks to fill.
    peer->StopMessage = EncodeRequestBlocks(stop);
    peer->Request = std::move(stop);
    peer->Request.Blocks.reserve(TRequestSet::kMax);
    sources_.push_back(std::move(peer));
}

void TTaskPeers::Add(std::unique_ptr<TPeerSource> peer) {
    sources_.push_back(std::move(peer));
}

void TTaskPeers::AddCandidates(const std::vector<TPeerEntry>& peers, size_t cap) {
    for (const TPeerEntry& peer : peers) {
        // cap bounds the candidate list as a whole, not the count added in this call. Peers
        // already a source or a candidate, by UserId, are skipped.
        if (candidates_.size() >= cap) break;
        const bool known = Find(peer.UserId) != nullptr ||
                           std::any_of(candidates_.begin(), candidates_.end(),
                                       [&](const TPeerEntry& c) { return c.UserId == peer.UserId; });
        if (known) continue;
        // Peers that need no relay go to the front (a deque: no entry moves), the others to the end.
        if (peer.NatType <= 1)
            candidates_.push_front(peer);
        else
            candidates_.push_back(peer);
    }
}

void TTaskPeers::TakeCandidates(int32_t maxSources) {
    // With a limit of 10 and 7 sources, at most 3 candidates are taken. A candidate found to be a
    // source already still uses up room.
    int32_t room = maxSources - int32_t(sources_.size());
    while (room > 0 && !candidates_.empty()) {
        // Taken from the back: the entries most recently appended go first, and the front ones
        // only after those.
        const TPeerEntry entry = candidates_.back();
        candidates_.pop_back();
        --room;
        if (!Find(entry.UserId)) Add(entry);
    }
}

void TTaskPeers::StepAll() {
    // Dropped peers whose wait has ended rejoin the candidates before the walk.
    readmitDropped(task_.tick());
    // The task's lock is held across the walk: blocks taken on a listener thread may drop a peer.
    int32_t requesting = 0;
    for (auto& p : sources_) {
        auto* peer = dynamic_cast<TDownPeer*>(p.get());
        if (peer && peer->State == psRequesting) ++requesting;
    }
    // The walk goes backwards because Free erases the current source. The index is checked again
    // because the list may shrink by more than one source during a step.
    for (size_t i = sources_.size(); i-- > 0;) {
        auto* peer = i < sources_.size() ? dynamic_cast<TDownPeer*>(sources_[i].get()) : nullptr;
        if (peer && !Step(*peer, requesting)) Free(*peer, false);
    }
}

bool TTaskPeers::Step(TDownPeer& peer, int32_t& requesting) {
    // A peer marked by MarkFailed leaves here. StepAll frees it without a stop message and
    // schedules it to be let back in.
    if (peer.Failed) return false;
    const uint32_t now = task_.tick();
    if (!peer.ActNow && !reached(now, peer.NextAction)) return true;
    peer.ActNow = false;
    TDownTaskHost& host = task_.host_;
    const TLookupIdentity me = host.LookupIdentity();
    const TTaskIndexHeader& p = task_.fm_->Param;
    switch (peer.State) {
        case psQueryRelayed: {
            // Attempts counts sends with no reply. Reaching kPeerAttempts ends the peer instead of
            // sending again.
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
            q.Name = task_.keyText_;
            q.ReadsToken = true;
            const TBytes message = EncodeQueryFileRelayed(q, peer.Entry.ClientVersion > kShortQueryVersion);
            host.SendPeerMessage(peer.Ip, peer.Port, message);
            // Peers with a relay also get the same query through it.
            if (peer.Entry.RelayIp != 0 && peer.Entry.RelayPort != 0)
                host.SendPeerMessage(peer.Entry.RelayIp, peer.Entry.RelayPort, message);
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
            q.Name = task_.keyText_;
            q.ReadsToken = true;
            host.SendPeerMessage(peer.Ip, peer.Port, EncodeQueryFile(q));
            break;
        }
        case psAnswered:
            // The early return skips the NextAction set at the end, so it is set here. Attempts is
            // zeroed so waiting for room does not wear the peer out.
            peer.NextAction = now + kPeerStepMs;
            peer.Attempts = 0;
            if (requesting >= host.MaxSourceCount()) return true;
            ++requesting;
            peer.State = psRequesting;
            RequestBlocks(peer, peer.Current);
            return true;
        case psRequesting:
            // Attempts climbs while repeated sends add no new block. Each block PickBlocks adds
            // zeroes it again.
            if (++peer.Attempts >= kPeerAttempts) return false;
            if (peer.Stats.FirstDataTick == 0) peer.Stats.FirstDataTick = now;
            RequestBlocks(peer, peer.Current);
            break;
        case psNothingLeft:
            if (++peer.Attempts >= kPeerAttempts) return false;
            // With nothing to ask for, the peer is asked for its bitmap, which shows any segment
            // it has gained since.
            if (!RequestBlocks(peer, peer.Current))
                host.SendPeerMessage(peer.Ip, peer.Port, EncodeGetBitmap(me.UserId, p.BrenmoorHash));
            break;
        default:
            return true;
    }
    peer.NextAction = now + kPeerStepMs;
    return true;
}

void TTaskPeers::releaseBlocks(TDownPeer& peer) {
    // Blocks still awaited from this peer go back to state 0, unless they are free or already
    // received, so other sources may take them. Nothing is released once the task is complete.
    if (task_.complete_) return;
    TFileManager& fm = *task_.fm_;
    for (const TRequestSet& set : peer.Sets)
        for (int32_t i = 0; i < set.Count; ++i) {
            const int32_t block = set.Index[size_t(i)];
            const uint8_t state = fm.BlockState(block);
            if (set.Mark[size_t(i)] == TDownPeer::kRequested && state != 0 &&
                state != TFileManager::kBlockReceived)
                fm.SetBlockState(block, 0);
        }
}

void TTaskPeers::scheduleReadmit(const TPeerEntry& entry) {
    // A known peer's time is pushed back. A new one is kept only while fewer than kKeptPeers are
    // waiting, otherwise it is not let back in.
    const uint32_t due = task_.tick() + kReadmitMs;
    auto known = std::find_if(dropped_.begin(), dropped_.end(),
                              [&](const auto& d) { return d.first.UserId == entry.UserId; });
    if (known != dropped_.end())
        known->second = due;
    else if (dropped_.size() < kKeptPeers)
        dropped_.emplace_back(entry, due);
}

void TTaskPeers::rememberWriter(const TDownPeer& peer) {
    // Only peers that wrote some segment are kept. A known one gets its bitmap OR-ed in, and the
    // oldest entry gives way when the list is full.
    if (std::none_of(peer.WroteSegments.begin(), peer.WroteSegments.end(), [](uint8_t b) { return b != 0; }))
        return;
    auto known = std::find_if(leftWriters_.begin(), leftWriters_.end(),
                              [&](const TLeftWriter& w) { return w.Entry.UserId == peer.Entry.UserId; });
    if (known != leftWriters_.end()) {
        known->Entry = peer.Entry;
        if (known->WroteSegments.size() < peer.WroteSegments.size())
            known->WroteSegments.resize(peer.WroteSegments.size(), 0);
        for (size_t i = 0; i < peer.WroteSegments.size(); ++i)
            known->WroteSegments[i] |= peer.WroteSegments[i];
        return;
    }
    if (leftWriters_.size() >= kKeptPeers) leftWriters_.pop_front();
    leftWriters_.push_back({peer.Entry, peer.WroteSegments});
}

void TTaskPeers::Free(TDownPeer& peer, bool sendStop) {
    // The peer's data is used before the erase, which destroys the peer: the reference is invalid
    // after it.
    if (peer.Failed) scheduleReadmit(peer.Entry);
    rememberWriter(peer);
    if (sendStop)
        peer.Stop();
    else
        peer.StopSent = true;
    releaseBlocks(peer);
    auto it = std::find_if(sources_.begin(), sources_.end(), [&](const auto& p) { return p.get() == &peer; });
    if (it != sources_.end()) sources_.erase(it);
}

void TTaskPeers::TakeAll(std::vector<std::unique_ptr<TPeerSource>>& out) {
    // Every source moves out, not only peers. Dropped peers and left writers are kept, while
    // candidates are cleared.
    for (auto& p : sources_) {
        if (auto* peer = dynamic_cast<TDownPeer*>(p.get())) {
            releaseBlocks(*peer);
            if (peer->Failed) scheduleReadmit(peer->Entry);
            rememberWriter(*peer);
        }
        out.push_back(std::move(p));
    }
    sources_.clear();
    candidates_.clear();
}

bool TTaskPeers::RequestBlocks(TDownPeer& peer, int set) {
    const uint32_t now = task_.tick();
    // These two lines only set ticks still at zero.
    if (peer.Stats.FirstDataTick == 0) peer.Stats.FirstDataTick = now;
    if (peer.Stats.Tick == 0) peer.Stats.Tick = now;
    // The window is recomputed at each request from the current speed.
    peer.Window = windowFor(peer.Stats.CurrentSpeed);
    TRequestSet& s = peer.Sets[size_t(set)];
    // False when the download is complete (PickBlocks) or when no block is left to ask for.
    if (!PickBlocks(peer, set, false)) return false;
    std::array<std::pair<int32_t, uint8_t>, TRequestSet::kMax> entries{};
    for (int32_t i = 0; i < s.Count; ++i)
        entries[size_t(i)] = {s.Index[size_t(i)], TDownPeer::kRequested};
    // Only the first Count entries are sorted, so blocks go out in ascending order. The peer's
    // request and byte buffer are reused for each send.
    std::sort(entries.begin(), entries.begin() + s.Count);
    if (s.Count == 0) return false;
    const TLookupIdentity me = task_.host_.LookupIdentity();
    const TTaskIndexHeader& param = task_.fm_->Param;
    TRequestBlocks& request = peer.Request;
    request.Hash = param.BrenmoorHash;
    request.SenderUserId = me.UserId;
    request.NatType = me.NatType;
    request.DownType = param.DownType;
    request.Name = task_.keyText_;
    request.Token = peer.Token;
    request.Blocks.clear();
    for (int32_t i = 0; i < s.Count; ++i) {
        s.Index[size_t(i)] = entries[size_t(i)].first;
        s.Mark[size_t(i)] = TDownPeer::kRequested;
        request.Blocks.push_back(entries[size_t(i)].first);
    }
    EncodeRequestBlocksInto(request, peer.RequestBytes);
    task_.host_.SendPeerMessage(peer.Ip, peer.Port, peer.RequestBytes);
    return true;
}

bool TTaskPeers::PickBlocks(TDownPeer& peer, int set, bool secondPass) {
    TFileManager& fm = *task_.fm_;
    if (fm.AllSegmentsComplete()) {
        task_.complete_ = true;
        return false;
    }
    TRequestSet& s = peer.Sets[size_t(set)];
    int32_t kept = 0;
    // Compacts the set to the blocks still awaited and not yet received: a set of 5 with 2
    // received keeps 3 at its front. The arrival count starts over.
    for (int32_t i = 0; i < s.Count; ++i) {
        const int32_t block = s.Index[size_t(i)];
        if (s.Mark[size_t(i)] != TDownPeer::kRequested ||
            fm.BlockState(block) == TFileManager::kBlockReceived)
            continue;
        s.Index[size_t(kept)] = block;
        s.Mark[size_t(kept)] = TDownPeer::kRequested;
        ++kept;
    }
    s.Count = kept;
    s.Arrived = 0;
    const int64_t window = std::min<int64_t>(peer.Window, TRequestSet::kMax);
    // A set already full sends the same blocks again, adds nothing and so leaves Attempts as it
    // is.
    if (s.Count >= window) return true;

    const TFileLayout& layout = fm.Layout();
    const bool tailFirst = fm.Param.DownType == 3;
    const uint32_t now = task_.tick();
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
    // Counts the incomplete segments looked at across both passes of this call.
    int32_t considered = 0;
    for (;;) {
        for (size_t g = 0; g < segments_.size(); ++g) {
            TSegment& seg = fm.Segment(segments_[g]);
            // A segment reset after a failed check is fetched again here: peers may be its only source.
            if (seg.State == TFileManager::kSegmentComplete) continue;
            ++considered;
            // A peer that sent a bitmap is asked only for the segments it marks.
            if (!peer.HasEverything && !peer.Bitmap.empty() && !bitSet(peer.Bitmap, seg.Index)) continue;
            if (tailFirst) {
                for (int32_t b = layout.Blocks - 1; b >= std::max(0, layout.Blocks - kTailBlocks); --b)
                    if (fm.BlockState(b) != TFileManager::kBlockReceived && !s.Holds(b) && add(b))
                        return true;
            }
            const int32_t first = layout.SegmentFirstBlock(seg.Index);
            // The walk starts at the segment's LeadingRun, or 0 when that is negative.
            for (int32_t o = std::max(seg.LeadingRun, 0); o < seg.BlockCount; ++o) {
                const uint8_t state = TFileManager::BlockStateIn(seg, o);
                if (state == TFileManager::kBlockReceived) continue;
                const int32_t block = first + o;
                if (s.Holds(block)) continue;
                // The first pass takes only free blocks (state 0). The second also takes blocks in
                // another state than received, such as ones another source awaits.
                if (state != 0 && !secondPass) continue;
                // Marked in the shared block states, so other peers' first passes pass it by.
                fm.SetBlockState(block, TDownPeer::kRequested);
                if (add(block)) return true;
            }
            // A segment found fully received is completed here. If that completes the task, the
            // search ends.
            if (seg.State != TFileManager::kSegmentComplete && TFileManager::AllBlocksReceived(seg)) {
                fm.CompleteSegment(seg.Index);
                if (task_.CheckComplete()) return true;
            }
        }
        // A peer with only some segments stops after more than three incomplete segments were
        // looked at. An empty set then means psNothingLeft.
        if (considered > 3 && !peer.HasEverything) {
            if (s.Count == 0) peer.State = psNothingLeft;
            return true;
        }
        // Asks the file manager for another segment: mode 2 when tail first, else 0. The second
        // argument is true only on the second pass, after nothing came on the first.
        const int mode = tailFirst ? 2 : 0;
        int32_t found = fm.PickSegmentForPeer(mode, false);
        if (found < 0 && secondPass) found = fm.PickSegmentForPeer(mode, true);
        if (found >= 0) {
            // segments_ is shared by all peers of the task. A new segment joins it and the walk
            // repeats, while one already listed ends the second pass, as walking again finds
            // nothing new.
            if (std::find(segments_.begin(), segments_.end(), found) == segments_.end())
                segments_.push_back(found);
            else if (secondPass)
                return true;
            continue;
        }
        // Nothing found: the first pass turns into the second, and the second ends the search.
        if (secondPass) return true;
        secondPass = true;
    }
}

void TTaskPeers::BlockArrived(TDownPeer& peer, int32_t block) {
    // Only the first arrival in a set starts the next request. An arrival in the current set fills
    // the other one. An arrival in the other set refills the current set and makes the other one
    // current. With Current 0, the first block of set 0 to arrive asks for set 1.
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

void TTaskPeers::TakeAnswer(TDownPeer& peer, uint32_t peerIp, uint16_t peerPort,
                            const TQueryFileReply& reply) {
    const bool querying = peer.State == psQueryRelayed || peer.State == psQueryDirect;
    if (reply.State != qsComplete && reply.State != qsPartial) {
        // Senders can be forged: a refusal ends the peer only as the answer to a query still open, and
        // a closed upload only once it serves, each from exactly where the peer is; any other changes
        // nothing.
        const bool fromPeer = peerIp == peer.Ip && peerPort == peer.Port;
        // The address is checked in both cases, but a refusal frees the peer only while a query is
        // open, and a closed upload only once the peer is past querying.
        if (fromPeer && (reply.State == qsUploadClosed ? !querying : querying)) Free(peer, false);
        return;
    }
    // Only the first answer places the peer: later ones from elsewhere do not move where requests go
    // (and so where blocks are taken from).
    if (!querying && (peerIp != peer.Ip || peerPort != peer.Port)) return;
    // The first answer can move the peer to the address it came from, such as one seen through a
    // relay.
    peer.Ip = peerIp;
    peer.Port = peerPort;
    // A reply without a token keeps the one already held.
    if (reply.Token != 0) peer.Token = reply.Token;
    // ActNow makes the next StepAll act on the peer at once, moving it toward requesting.
    peer.ActNow = true;
    peer.State = psAnswered;
    peer.Attempts = 0;
    // One bit per segment, rounded up: 20 segments need 3 bytes. A bitmap that is empty or of
    // another length means the peer has everything.
    const size_t length = (size_t(task_.fm_->SegmentCount()) + 7) / 8;
    if (!reply.Bitmap.empty() && reply.Bitmap.size() == length) {
        peer.Bitmap = reply.Bitmap;
        peer.HasEverything = false;
    } else {
        peer.HasEverything = true;
    }
}

bool TTaskPeers::MarkFailed(int32_t segment) {
    // On a check's thread: the peers are only marked, and leave at their next step, so no walk over
    // them is cut short here.
    std::vector<TDownPeer*> writers;
    // Returns whether any source or left writer had written the segment.
    for (auto& p : sources_)
        if (auto* peer = dynamic_cast<TDownPeer*>(p.get()); peer && peer->WroteSegment(segment))
            writers.push_back(peer);
    // Writers that left before the check ended (nothing left to ask of them, or the data all in) are
    // asked again later: they may be the segment's only good source.
    size_t left = 0;
    for (TLeftWriter& w : leftWriters_)
        if (segment >= 0 && bitSet(w.WroteSegments, segment)) {
            // The bit is cleared so the same failure is not counted for this writer again.
            w.WroteSegments[size_t(segment) / 8] &= uint8_t(~(1u << (segment % 8)));
            // One that is a source again counts once, as the source.
            if (Find(w.Entry.UserId)) continue;
            ++left;
            scheduleReadmit(w.Entry);
        }
    const size_t count = writers.size() + left;
    for (TDownPeer* peer : writers) {
        peer->ForgetSegment(segment);
        // A lone writer fails at once. With several, each fails at its second shared failure: two
        // writers of a failed segment only count it, and a second failed segment both wrote fails
        // them both.
        if (count == 1 || ++peer->SharedFailures >= 2) {
            peer->Failed = true;
            peer->ActNow = true;
        }
    }
    return count > 0;
}

void TTaskPeers::readmitDropped(uint32_t now) {
    std::vector<TPeerEntry> due;
    // The walk goes backwards because due entries are erased from the list. Readmitted peers go
    // through AddCandidates under the host's limit, so they may not fit.
    for (size_t i = dropped_.size(); i-- > 0;)
        if (reached(now, dropped_[i].second)) {
            due.push_back(dropped_[i].first);
            dropped_.erase(dropped_.begin() + std::ptrdiff_t(i));
        }
    if (!due.empty()) AddCandidates(due, size_t(std::max(task_.host_.MaxPeerCandidates(), 0)));
}

std::shared_ptr<TBlockQueue> TTaskPeers::QueueMade() {
    // Made once, then the same queue is handed to every caller.
    if (!blockQueue_) blockQueue_ = std::make_shared<TBlockQueue>();
    return blockQueue_;
}

}  // namespace sorrel
