// Source discovery of a download task: the per-step source management that starts range workers, drops
// failing ones, holds server sources back when peers deliver well and runs the look-up rounds, and the
// entry points of the look-ups at the product's servers (TTaskLookups) and their answers.
#include <algorithm>

#include "common/Common.h"
#include "common/FailReason.h"
#include "common/SHA1.h"
#include "service/task/DownTask.h"

namespace sorrel {

namespace {

// Above this peer speed (bytes a second) the peers carry the task and server sources are cut.
constexpr int64_t kPeersCarryBytes = 204800;
constexpr size_t kEnoughCandidates = 10;

}  // namespace

void TDownTask::ManageSources() {
    if (complete_) return;
    {
        // Dropped sources are stopped and joined after the lock is released: their threads take it.
        TCollected dropped(*this);
        std::lock_guard guard(lock_);
        // Asked without the list lock, the step may meet a stop that came after the scheduler read the
        // state: a stopped (or finished, failed) task gets no sources.
        const uint8_t state = state_;
        if (state != tsConnecting && state != tsDownloading) return;
        const int32_t maxSources = host_.MaxSourceCount();
        const int32_t peerCount = ManagePeerSources();
        // Held across the walk: blocks taken on a listener thread may drop a peer meanwhile.
        peerSources_.StepAll();
        if ((peerCount < maxSources && !peerSources_.HasCandidates()) ||
            (peerCount >= maxSources && speeds_.CurrentSpeed < kPeersCarryBytes))
            ManageServerSources();
        const uint32_t now = tick();
        const bool peersCarry = peerSources_.HasCandidates() && speeds_.PeerSpeed > kPeersCarryBytes;
        struct TRefused {
            TP2SDownSource* source;
            int status;
            std::string reason;
        };
        std::vector<TRefused> refusals;
        for (size_t i = servers_.size(); i-- > 0;) {
            TP2SDownSource& source = *servers_[i];
            bool drop = !checkServerSource(source, now);
            if (!drop && peersCarry) {
                if (servers_.size() > 1) {
                    drop = true;
                } else {
                    // The last server source gives way to the peers by a half or a quarter of the speed.
                    const int64_t total = speeds_.CurrentSpeed;
                    const int32_t half = int32_t(total / 1024 / 2);
                    if (total < kPeersCarryBytes)
                        serverLimit_ = 0;
                    else if (speeds_.ServerSpeed > total / 2)
                        serverLimit_ = half;
                    else if (speeds_.ServerSpeed > total / 4 && serverLimit_ == half)
                        serverLimit_ = int32_t(total / 1024 / 4);
                }
            }
            if (drop) {
                // A worker that gave up says why; the task shows it once nothing carries it on.
                if (source.Worker && source.Worker->Stopped()) {
                    const std::string reason = source.Worker->StopReason();
                    if (!reason.empty()) setFailReason(CleanFailReason(reason));
                    if (const int status = source.Worker->RefusedStatus(); status != 0)
                        refusals.push_back({&source, status, CleanFailReason(reason)});
                }
                dropped.servers.push_back(std::move(servers_[i]));
                servers_.erase(servers_.begin() + std::ptrdiff_t(i));
            }
        }
        // Once out of the list, so that a task left without sources fails.
        for (const TRefused& r : refusals)
            refuseSource(*r.source, r.status, r.reason);
        if (!refused_.empty()) failIfNothingLeft();
    }
    // A pick that found every segment complete left the finish to start here.
    if (complete_) AllDataReceived();
    CheckStall();
}

int32_t TDownTask::ManagePeerSources() {
    std::lock_guard guard(lock_);
    const uint32_t now = tick();
    uint32_t unset = 0;
    startTick_.compare_exchange_strong(unset, now);
    const int32_t maxSources = host_.MaxSourceCount();
    lookups_.CheckPeerAnswer(now);
    if (lookups_.PeerRoundDue(now) && int32_t(peerSources_.Count()) < maxSources &&
        peerSources_.CandidateCount() < kEnoughCandidates)
        lookups_.NextPeerRound(now);
    const uint8_t state = state_;
    if (state >= tsWaiting && state <= tsDownloading && int32_t(peerSources_.Count()) < maxSources &&
        peerSources_.HasCandidates())
        peerSources_.TakeCandidates(maxSources);
    if (state >= tsWaiting && state <= tsDownloading && int32_t(peerSources_.Count()) < maxSources &&
        !peerSources_.HasCandidates() && peerSources_.Empty() && state != tsFailed) {
        const TSourceSearch& s = lookups_.Search();
        if (s.PeerLookups >= host_.MaxSeaFileCount() && !s.PeerWaiting) {
            if (s.UrlAnswered && !s.UrlWaiting && servers_.empty() && state != tsDownloading)
                Move(TTaskEvent::Queue);
            lookups_.PausePeerRounds(now);
        } else if (state == tsWaiting) {
            Move(TTaskEvent::Seek);
        }
    }
    return int32_t(peerSources_.Count());
}

int32_t TDownTask::ManageServerSources() {
    std::lock_guard guard(lock_);
    const uint32_t now = tick();
    uint32_t unset = 0;
    startTick_.compare_exchange_strong(unset, now);
    lookups_.CheckUrlAnswer(now);
    if (lookups_.UrlRoundDue(now) && servers_.size() < size_t(kMaxServerWorkers) && pendingInfos_.empty() &&
        !SHA1DigestIsZero(fm_->Param.BrenmoorHash))
        lookups_.NextUrlRound(now);
    const uint8_t state = state_;
    if (state >= tsWaiting && state <= tsDownloading && servers_.size() < size_t(kMaxServerWorkers)) {
        const int32_t segments = fm_->SegmentCount();
        if (!pendingInfos_.empty() && (servers_.empty() || int64_t(servers_.size()) < segments)) {
            const size_t take = std::min(size_t(kMaxServerWorkers) - servers_.size(), pendingInfos_.size());
            for (size_t i = 0; i < take && !pendingInfos_.empty(); ++i) {
                const TP2SSourceInfo info = pendingInfos_.back();
                pendingInfos_.pop_back();
                if (info.Origin == 1)
                    StartServerSource(info);
                else
                    BeginResolve(info.Referer, info.Url);
            }
        } else if (servers_.empty() && state != tsStopped) {
            const TSourceSearch& s = lookups_.Search();
            if (s.UrlAnswered && !s.UrlWaiting && peerSources_.Empty() && !peerSources_.HasCandidates() &&
                restartBudget_ <= 0)
                Move(TTaskEvent::Queue);
            else
                Move(TTaskEvent::Seek);
        }
    }
    return int32_t(servers_.size());
}

void TDownTask::AddPeerSource(std::unique_ptr<TPeerSource> peer) {
    std::lock_guard guard(lock_);
    peerSources_.Add(std::move(peer));
}

void TDownTask::FindPeers() {
    std::lock_guard guard(lock_);
    lookups_.FindPeers();
}

void TDownTask::FindUrls() {
    std::lock_guard guard(lock_);
    lookups_.FindUrls();
}

void TDownTask::FindFileByUrl() {
    std::lock_guard guard(lock_);
    lookups_.FindFileByUrl();
}

void TDownTask::RequestSegmentHashes() {
    std::lock_guard guard(lock_);
    lookups_.RequestSegmentHashes();
}

void TDownTask::TakePeers(const TFindPeersReply& reply, const TLookupServer& from) {
    std::lock_guard guard(lock_);
    lookups_.TakePeers(reply, from);
}

void TDownTask::TakeUrls(const TFindUrlsReply& reply, const TLookupServer& from) {
    std::lock_guard guard(lock_);
    lookups_.TakeUrls(reply, from);
}

void TDownTask::TakeFileByUrlReply(const TFindFileByUrl& reply, const TLookupServer& from) {
    std::lock_guard guard(lock_);
    lookups_.TakeFileByUrlReply(reply, from);
}

void TDownTask::TakeSegmentHashes(const TSegmentHashes& reply, const TLookupServer& from) {
    std::lock_guard guard(lock_);
    lookups_.TakeSegmentHashes(reply, from);
}

TSourceSearch TDownTask::SourceSearch() const {
    std::lock_guard guard(lock_);
    return lookups_.Search();
}

std::vector<TPeerEntry> TDownTask::Candidates() const {
    std::lock_guard guard(lock_);
    return peerSources_.Candidates();
}

size_t TDownTask::PeerSourceCount() const {
    std::lock_guard guard(lock_);
    return peerSources_.Count();
}

}  // namespace sorrel
