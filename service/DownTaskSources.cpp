// Server sources and pending server-source infos of a download task. The source discovery (lookups at
// the product's servers, worker limits, dropping failing sources) builds on these.
#include "common/Common.h"
#include "common/ResolveUrlClass.h"
#include "platform/Text.h"
#include "service/DownTask.h"

namespace sorrel {

namespace {

constexpr size_t kMaxPendingInfos = 30;

}  // namespace

void TDownTask::AddSourceInfo(const TP2SSourceInfo& info, bool lock) {
    const std::string key = AsciiLower(info.Url);
    if (key.empty() || key.rfind(AsciiLower(host_.UrlProtocolHead()), 0) == 0) return;
    if (!GetPickCodeFromUrl(info.Url, false).empty()) return;
    std::unique_lock<std::recursive_mutex> guard;
    if (lock) guard = std::unique_lock(lock_);
    if (pendingInfos_.size() > kMaxPendingInfos) return;
    const std::string fetch = AsciiLower(info.EffectiveUrl);
    for (const TP2SSourceInfo& pending : pendingInfos_)
        if (AsciiLower(pending.EffectiveUrl) == fetch) return;
    pendingInfos_.insert(pendingInfos_.begin(), info);
    if (state_ == tsWaiting && host_.RunningCount() < host_.MaxDownTaskCount()) state_ = tsConnecting;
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
    if (servers_.size() >= size_t(maxServerWorkers_)) return;
    const uint32_t now = tick();
    auto source = std::make_unique<TP2SDownSource>();
    source->Id = sourceIdCounter_.fetch_add(1) % 1000;
    source->State = 3;
    source->Referer = info.Referer;
    source->KeyUrl = info.Url;
    source->FetchUrl = info.EffectiveUrl;
    source->Deadline = now + kStallMs;
    source->Stats.FirstDataTick = now;
    search_.LastWorkerStart = now;
    source->Worker = host_.NewServerWorker(*this, *source);
    if (!source->Worker) return;
    TServerWorker* worker = source->Worker.get();
    servers_.push_back(std::move(source));
    worker->Start(fm_->Param.FileSize);
}

// The lookups go to the product's servers through the server session; until that exists nothing is
// sent, and the bookkeeping stays as it is.
void TDownTask::FindPeers() {}
void TDownTask::FindFileByUrl() {}
void TDownTask::RequestSegmentHashes() {}

}  // namespace sorrel
