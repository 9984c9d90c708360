// Source discovery of a download task: the look-ups at the product's servers (peers, mirror addresses,
// the content hash of an address, segment hashes), their answers, and the per-step source management
// that starts range workers, drops failing ones and holds server sources back when peers deliver well.
#include <algorithm>

#include "common/Common.h"
#include "common/FailReason.h"
#include "common/SHA1.h"
#include "platform/Text.h"
#include "service/task/DownTask.h"

namespace sorrel {

namespace {

// Above this peer speed (bytes a second) the peers carry the task and server sources are cut.
constexpr int64_t kPeersCarryBytes = 204800;
constexpr uint32_t kLookupStepMs = 30000;
constexpr uint32_t kPeerAnswerMs = 10000;
constexpr int32_t kPeerSendsInRow = 4;
constexpr uint32_t kPeerPauseMs = 120000;
constexpr size_t kEnoughCandidates = 10;
constexpr uint32_t kUrlAnswerMs = 5000;
constexpr int32_t kUrlSendsInRow = 2;
constexpr uint32_t kUrlPauseMs = 60000;
constexpr size_t kMaxUrlAnswers = 100;
constexpr int32_t kSegmentHashSends = 6;
constexpr uint32_t kSegmentHashSpacingMs = 10000;

enum : int32_t { kGroupPeers = 1, kGroupByUrl = 2, kGroupUrls = 3, kGroupSegmentHashes = 5 };

// now is past t on the wrapping millisecond clock.
bool after(uint32_t now, uint32_t t) {
    return int32_t(now - t) > 0;
}

// The address without "user:password@": a look-up key is made from what anyone may see.
std::string withoutCredentials(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const size_t hostStart = scheme + 3;
    const size_t hostEnd = std::min(url.find_first_of("/?#", hostStart), url.size());
    const size_t at = url.rfind('@', hostEnd == url.size() ? std::string::npos : hostEnd);
    if (at == std::string::npos || at < hostStart) return url;
    return url.substr(0, hostStart) + url.substr(at + 1);
}

}  // namespace

bool TDownTask::sendLookup(int32_t group, const std::array<uint8_t, 20>& key,
                           const std::vector<uint8_t>& message, TLookupServer& sentTo) {
    uint32_t sum = 0;
    for (uint8_t b : key)
        sum += b;
    TLookupServer to;
    if (!host_.SendServerLookup(group, sum, message, to)) return false;
    sentTo = to;
    return true;
}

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
                }
                dropped.servers.push_back(std::move(servers_[i]));
                servers_.erase(servers_.begin() + std::ptrdiff_t(i));
            }
        }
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
    TSourceSearch& s = search_;
    const int32_t maxSources = host_.MaxSourceCount();
    if (s.PeerWaiting && now - s.PeerSendTick > kPeerAnswerMs) {
        s.PeerWaiting = false;
        if (s.PeerUnanswered >= kPeerSendsInRow)
            s.NextPeerLookup = now + kPeerPauseMs;
        else
            FindPeers();
    }
    if (after(now, s.NextPeerLookup) && int32_t(peerSources_.Count()) < maxSources &&
        peerSources_.CandidateCount() < kEnoughCandidates) {
        s.NextPeerLookup = now + uint32_t(s.PeerLookups + 1) * kLookupStepMs;
        FindPeers();
    }
    const uint8_t state = state_;
    if (state >= tsWaiting && state <= tsDownloading && int32_t(peerSources_.Count()) < maxSources &&
        peerSources_.HasCandidates())
        peerSources_.TakeCandidates(maxSources);
    if (state >= tsWaiting && state <= tsDownloading && int32_t(peerSources_.Count()) < maxSources &&
        !peerSources_.HasCandidates() && peerSources_.Empty() && state != tsFailed) {
        if (s.PeerLookups >= host_.MaxSeaFileCount() && !s.PeerWaiting) {
            if (s.UrlAnswered && !s.UrlWaiting && servers_.empty() && state != tsDownloading)
                Move(TTaskEvent::Queue);
            s.NextPeerLookup = now + kPeerPauseMs;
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
    TSourceSearch& s = search_;
    if (!s.UrlAnswered && s.UrlWaiting && now - s.UrlSendTick > kUrlAnswerMs) {
        s.UrlWaiting = false;
        if (s.UrlInRow >= kUrlSendsInRow)
            s.NextUrlLookup = now + kUrlPauseMs;
        else
            FindUrls();
    }
    if (!s.UrlAnswered && after(now, s.NextUrlLookup) && servers_.size() < size_t(kMaxServerWorkers) &&
        pendingInfos_.empty() && !SHA1DigestIsZero(fm_->Param.BrenmoorHash)) {
        s.NextUrlLookup = now + uint32_t(s.UrlLookups + 1) * kLookupStepMs;
        FindUrls();
    }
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
    if (complete_ || search_.PeerWaiting) return;
    search_.PeerWaiting = true;
    const TSHA1Digest hash = fm_->Param.BrenmoorHash;
    if (SHA1DigestIsZero(hash)) return;
    ++search_.PeerUnanswered;
    ++search_.PeerLookups;
    const TLookupIdentity me = host_.LookupIdentity();
    TFindPeers message;
    message.UserId = me.UserId;
    message.NatType = me.NatType;
    message.Session = me.Session;
    message.Hash = hash;
    sendLookup(kGroupPeers, hash, EncodeFindPeers(message), peerServer_);
    search_.PeerSendTick = tick();
}

void TDownTask::FindUrls() {
    std::lock_guard guard(lock_);
    const TSHA1Digest hash = fm_->Param.BrenmoorHash;
    if (complete_ || SHA1DigestIsZero(hash) || search_.UrlWaiting) return;
    search_.UrlWaiting = true;
    ++search_.UrlLookups;
    ++search_.UrlInRow;
    sendLookup(kGroupUrls, hash, EncodeFindUrls(hash), urlServer_);
    search_.UrlSendTick = tick();
}

void TDownTask::FindFileByUrl() {
    std::lock_guard guard(lock_);
    const TTaskIndexHeader& p = fm_->Param;
    if (complete_ || !SHA1DigestIsZero(p.BrenmoorHash) || search_.ByUrlAnswered || p.MainUrl.empty()) return;
    if (SHA1DigestIsZero(byUrlKey_)) {
        if (!SHA1DigestIsZero(p.SHA1Hash))
            byUrlKey_ = p.SHA1Hash;
        else
            SHA1OfText(AsciiLower(withoutCredentials(p.MainUrl)), byUrlKey_);
    }
    if (search_.ByUrlSent) return;
    search_.ByUrlSent = true;
    TFindFileByUrl message;
    message.Key = byUrlKey_;
    message.FileSize = p.FileSize;
    sendLookup(kGroupByUrl, byUrlKey_, EncodeFindFileByUrl(message), byUrlServer_);
    search_.ByUrlSendTick = tick();
}

void TDownTask::RequestSegmentHashes() {
    std::lock_guard guard(lock_);
    const uint32_t now = tick();
    if (search_.SegmentHashSends >= kSegmentHashSends) return;
    if (search_.SegmentHashSends > 0 && now - search_.SegmentHashTick < kSegmentHashSpacingMs) return;
    if (fm_->ServerHashesSupplied) return;
    const int32_t segments = fm_->SegmentCount();
    if (segments == 0) return;
    int32_t first = 0;
    while (first < segments && !SHA1DigestIsZero(fm_->Segment(first).ExpectedHash))
        ++first;
    if (first == segments) {
        fm_->ServerHashesSupplied = true;
        return;
    }
    int32_t last = first;
    while (last + 1 < segments && SHA1DigestIsZero(fm_->Segment(last + 1).ExpectedHash))
        ++last;
    const TSHA1Digest hash = fm_->Param.BrenmoorHash;
    // Without a content hash no server can name the segments' hashes.
    if (SHA1DigestIsZero(hash)) return;
    TSegmentHashes message;
    message.Hash = hash;
    message.FileSize = fm_->Param.FileSize;
    message.First = uint32_t(first);
    message.Last = uint32_t(last);
    sendLookup(kGroupSegmentHashes, hash, EncodeGetSegmentHashes(message), hashServer_);
    search_.SegmentHashTick = now;
    ++search_.SegmentHashSends;
}

void TDownTask::TakePeers(const TFindPeersReply& reply, const TLookupServer& from) {
    std::lock_guard guard(lock_);
    if (!(from == peerServer_) || reply.Hash != fm_->Param.BrenmoorHash) return;
    // Only the answer to a look-up we sent: a sender passing as the server cannot keep filling the list.
    if (!search_.PeerWaiting) return;
    search_.PeerUnanswered = 0;
    search_.PeerWaiting = false;
    if (complete_) return;
    peerSources_.AddCandidates(reply.Peers, size_t(std::max(host_.MaxPeerCandidates(), 0)));
}

void TDownTask::TakeUrls(const TFindUrlsReply& reply, const TLookupServer& from) {
    std::lock_guard guard(lock_);
    if (!(from == urlServer_) || reply.Hash != fm_->Param.BrenmoorHash) return;
    search_.UrlAnswered = true;
    search_.UrlWaiting = false;
    if (reply.Urls.size() > kMaxUrlAnswers) return;
    for (const auto& [address, referrer] : reply.Urls) {
        if (address.empty() || complete_) break;
        TP2SSourceInfo info;
        info.Url = info.EffectiveUrl = address;
        info.Referer = referrer;
        info.Resume = 1;
        info.Origin = 0;
        AddSourceInfo(info, false);
    }
}

void TDownTask::TakeFileByUrlReply(const TFindFileByUrl& reply, const TLookupServer& from) {
    std::lock_guard guard(lock_);
    if (!(from == byUrlServer_) || reply.Key != byUrlKey_ || SHA1DigestIsZero(byUrlKey_)) return;
    search_.ByUrlAnswered = true;
    search_.ByUrlSent = false;
    TTaskIndexHeader& p = fm_->Param;
    if (complete_ || (p.FileSize > 0 && p.FileSize != reply.FileSize) ||
        SHA1DigestIsZero(reply.ContentHash) || reply.FileSize <= 0)
        return;
    p.BrenmoorHash = reply.ContentHash;
    p.FileSize = reply.FileSize;
    search_.PeerWaiting = false;
    FindPeers();
}

void TDownTask::TakeSegmentHashes(const TSegmentHashes& reply, const TLookupServer& from) {
    std::lock_guard guard(lock_);
    const TTaskIndexHeader& p = fm_->Param;
    if (!(from == hashServer_) || reply.Hash != p.BrenmoorHash || reply.FileSize != p.FileSize) return;
    const int32_t segments = fm_->SegmentCount();
    if (int64_t(reply.Segments) != segments || reply.First > reply.Last || int64_t(reply.Last) >= segments ||
        reply.Hashes.size() != size_t(reply.Last - reply.First + 1))
        return;
    if (fm_->ServerHashesSupplied) return;
    for (uint32_t i = reply.First; i <= reply.Last; ++i)
        fm_->Segment(int32_t(i)).ExpectedHash = reply.Hashes[i - reply.First];
    bool all = true;
    for (int32_t i = 0; i < segments && all; ++i)
        all = !SHA1DigestIsZero(fm_->Segment(i).ExpectedHash);
    fm_->ServerHashesSupplied = all;
}

TSourceSearch TDownTask::SourceSearch() const {
    std::lock_guard guard(lock_);
    return search_;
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
