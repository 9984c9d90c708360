// Pending server-source infos and server sources of a download task: which addresses wait, when one
// becomes a range worker, and when a server source is dropped.
#include "common/Common.h"
#include "common/ResolveUrlClass.h"
#include "platform/Text.h"
#include "service/task/DownTask.h"

namespace sorrel {

namespace {

// A new info is refused while more than this many wait, so at most kMaxServerSources (31) wait.
constexpr size_t kMaxPendingInfos = kMaxServerSources - 1;
constexpr uint32_t kWorkerSpacingMs = 1000;
constexpr int32_t kMaxAttempts = 3;

}  // namespace

void TDownTask::AddSourceInfo(const TP2SSourceInfo& info, bool lock) {
    const std::string key = AsciiLower(info.Url);
    if (key.empty() || key.rfind(AsciiLower(host_.UrlProtocolHead()), 0) == 0) return;
    if (!GetPickCodeFromUrl(info.Url, false).empty()) return;
    std::unique_lock<TSharedRecursiveMutex> guard;
    if (lock) guard = std::unique_lock(lock_);
    if (pendingInfos_.size() > kMaxPendingInfos || refusedAddress(info.Url)) return;
    if (!AddServerSource(pendingInfos_, info)) return;
    if (state_ == tsWaiting && host_.RunningCount() < host_.MaxDownTaskCount()) Move(TTaskEvent::Seek);
}

void TDownTask::putBackInfo(const TP2SSourceInfo& info) {
    if (pendingInfos_.size() > kMaxPendingInfos) return;
    AddServerSource(pendingInfos_, info);
}

void TDownTask::RemoveSourceInfo(const std::string& keyUrl) {
    const std::string key = AsciiLower(keyUrl);
    if (key.rfind(AsciiLower(host_.UrlProtocolHead()), 0) == 0) return;
    for (auto it = pendingInfos_.begin(); it != pendingInfos_.end(); ++it) {
        if (AsciiLower(it->Url) == key) {
            pendingInfos_.erase(it);
            return;
        }
    }
}

void TDownTask::StartServerSource(const TP2SSourceInfo& info) {
    if (info.EffectiveUrl.empty() || complete_ || GetUrlKind(info.EffectiveUrl) == 0) return;
    std::lock_guard guard(lock_);
    if (refusedAddress(info.Url)) return;
    TP2SSourceInfo current = info;
    const int32_t segments = fm_->SegmentCount();
    for (int round = 0; round < int(kMaxServerWorkers); ++round) {
        const uint32_t now = tick();
        // A further worker on the same address starts at least a second after the task's last one.
        if (current.Counter > 0 && now - lastWorkerStart_ < kWorkerSpacingMs) {
            putBackInfo(current);
            return;
        }
        // The net-disk's download hosts take two connections per address at most.
        if (current.Counter >= 2 && IsNetDiskDownloadAddress(current.EffectiveUrl)) return;
        // A source without ranges is read by one connection from its first byte to its last: a second
        // one could only ask for a range it will not serve, and the first would lose its place. Its
        // info stays pending for the read again once that connection breaks.
        if (current.Resume == 0 && !servers_.empty()) {
            putBackInfo(current);
            return;
        }
        if (current.Resume == 0) {
            // What came before cannot be taken up where it ended: read again from the start, a few
            // times at most, counted whatever restarts came between.
            if (++wholeReads_ > kMaxWholeRestarts + 1) {
                // Dropped; the task fails unless peers carry it on.
                setFailReason(kWholeCutText);
                if (peerSources_.Empty() && !peerSources_.HasCandidates()) {
                    Move(TTaskEvent::Fail);
                    setError(kWholeCutText);
                }
                return;
            }
            if (doneBytes_ > 0 && peerSources_.Empty()) ResetProgress();
        }
        // Only the segment after the complete leading run is left: one worker is enough.
        const int32_t leading = fm_->Segment(0).State == ssComplete ? fm_->LastLeadingSegment() : 0;
        if (segments == leading + 2 && !servers_.empty()) {
            if (current.Counter < 2) putBackInfo(current);
            return;
        }
        if (servers_.size() >= size_t(maxServerWorkers_) || int64_t(servers_.size()) >= segments) {
            if (current.Counter < 2) putBackInfo(current);
            return;
        }
        if (fm_->Param.DownType == 1 && !servers_.empty()) return;

        auto source = std::make_unique<TP2SDownSource>();
        source->Id = sourceIdCounter_.fetch_add(1) % 1000;
        source->State = 3;
        source->RangeSupport = current.Resume;
        if (current.Resume == 0) wholeOnly_ = true;
        source->Referer = current.Referer;
        source->KeyUrl = current.Url;
        source->FetchUrl = current.EffectiveUrl;
        source->Deadline = now + kStallMs;
        source->Stats.FirstDataTick = now;
        lastWorkerStart_ = now;
        source->Worker = host_.NewServerWorker(*this, *source);
        if (!source->Worker) return;
        TServerWorker* worker = source->Worker.get();
        servers_.push_back(std::move(source));
        worker->Start(fm_->Param.FileSize);
        ++current.Counter;
        if (current.Counter < 2) putBackInfo(current);
    }
}

bool TDownTask::refusedAddress(const std::string& keyUrl) const {
    const auto it = refused_.find(AsciiLower(keyUrl));
    return it != refused_.end() && !it->second.Probing;
}

void TDownTask::refuseSource(const TP2SDownSource& source, int status, const std::string& reason) {
    const std::string key = AsciiLower(source.KeyUrl);
    if (key.empty()) return;
    if (const auto it = refused_.find(key); it != refused_.end()) {
        // Another worker of an address refused already, or being probed.
        if (!it->second.Probing) failIfNothingLeft();
        return;
    }
    // Its other workers ask nothing more from there meanwhile.
    for (auto it = pendingInfos_.begin(); it != pendingInfos_.end();)
        it = AsciiLower(it->Url) == key ? pendingInfos_.erase(it) : it + 1;
    if (status != 416) {
        dropRefusedAddress(source.KeyUrl, reason);
        return;
    }
    // A part inside the known size refused: the file may have another size now. The probe tells.
    refused_[key] = TRefusal{reason, true};
    BeginResolve(source.Referer, source.KeyUrl);
}

void TDownTask::dropRefusedAddress(const std::string& keyUrl, const std::string& reason) {
    refused_[AsciiLower(keyUrl)] = TRefusal{reason, false};
    for (auto it = pendingInfos_.begin(); it != pendingInfos_.end();)
        it = AsciiLower(it->Url) == AsciiLower(keyUrl) ? pendingInfos_.erase(it) : it + 1;
    if (!reason.empty()) setFailReason(reason);
    // Its other workers would only hear the same.
    for (const auto& source : servers_)
        if (source->Worker && AsciiLower(source->KeyUrl) == AsciiLower(keyUrl)) source->Worker->Stop();
    failIfNothingLeft();
}

void TDownTask::failIfNothingLeft() {
    bool refused = false;
    for (const auto& [address, refusal] : refused_) {
        if (refusal.Probing) return;
        refused = true;
    }
    for (const auto& source : servers_)
        if (source->Worker && !source->Worker->Stopped()) return;
    if (!refused || !pendingInfos_.empty() || !peerSources_.Empty() || peerSources_.HasCandidates()) return;
    // Nothing else to fetch from: the servers' words (the fail reason) are the task's.
    Move(TTaskEvent::Fail);
}

bool TDownTask::checkServerSource(TP2SDownSource& source, uint32_t now) {
    if (!source.Worker || source.Worker->Stopped()) return false;
    if (int32_t(now - source.Deadline) < 0) return true;
    ++source.Attempts;
    if (source.State != 3) return source.Attempts < 4;
    if (source.Attempts > kMaxAttempts) return false;
    source.Deadline = now + kStallMs;
    return true;
}

}  // namespace sorrel
