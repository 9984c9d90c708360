// Link resolution of a download task and the file name it takes from the result.
#include <optional>

#include "common/ResolveUrlClass.h"
#include "common/UrlLinkClass.h"
#include "platform/CrashPoint.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "service/task/DownTask.h"
#include "service/task/TaskFileNames.h"

namespace sorrel {

namespace {

// Extensions of pages that stand for a download script rather than the file itself.
const char* const kPageExtensions = ".asp.aspx.jsp.jspx.php.cfm.xml.cgi.asx.html";

std::string extensionOf(const std::string& name) {
    const size_t dot = name.find_last_of('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

bool isPageExtension(const std::string& extension) {
    return std::string(kPageExtensions).find(AsciiLower(extension)) != std::string::npos;
}

// Runs its action when the scope ends, on every path out.
template <typename F>
struct TScopeExit {
    explicit TScopeExit(F f) : f(std::move(f)) {}
    ~TScopeExit() { f(); }
    TScopeExit(const TScopeExit&) = delete;
    TScopeExit& operator=(const TScopeExit&) = delete;
    F f;
};

}  // namespace

void TDownTask::BeginResolve(const std::string& referrer, const std::string& url) {
    auto resolver = std::make_shared<TResolveUrl>(referrer, url);
    resolver->OnGetProxy = host_.GetProxyEvent();
    resolver->CaFile = host_.TlsCaFile();
    std::weak_ptr<TDownTask> task = weak_from_this();
    std::weak_ptr<TResolveUrl> weak = resolver;
    TDownTaskHost* host = &host_;
    resolver->OnTerminate = [task, weak, host](TResolveUrl&) {
        // A resolver being freed has expired here, and then nothing is handed on. Otherwise the one
        // reference taken moves into the queued work, so the last release never falls on this thread.
        std::shared_ptr<TResolveUrl> self = weak.lock();
        if (!self) return;
        host->PostToMainThread([task, resolver = std::move(self)] {
            if (std::shared_ptr<TDownTask> t = task.lock()) t->ResolveDone(resolver);
        });
    };
    std::lock_guard guard(lock_);
    resolvers_.push_back(resolver);
    resolver->Start();
}

bool TDownTask::BeginResolveIfDue(uint32_t retryMs) {
    std::string referrer;
    std::string url;
    {
        std::lock_guard guard(lock_);
        const uint32_t now = tick();
        // Read again under the lock: a stop that came after the scheduler read the state stands.
        if (state_ != tsInit) return false;
        if (resolving_ || (resolveStarted_ && now - lastResolveTick_ <= retryMs)) return false;
        resolving_ = true;
        resolveStarted_ = true;
        lastResolveTick_ = now;
        referrer = fm_->Param.RefererUrl;
        url = fm_->Param.MainUrl;
    }
    BeginResolve(referrer, url);
    return true;
}

void TDownTask::ResolveDone(const std::shared_ptr<TResolveUrl>& resolver) {
    if (complete_) {
        resolving_ = false;
        return;
    }
    std::optional<std::string> saveReplacing;
    {
        std::lock_guard guard(lock_);
        bool listed = false;
        for (const auto& r : resolvers_)
            listed = listed || r == resolver;
        if (!listed || !resolver) return;
        TScopeExit epilogue([this] {
            resolving_ = false;
            FindFileByUrl();
        });
        resolveDoneLocked(*resolver, saveReplacing);
    }
    // New files' index and line are saved (synced) without the task's lock, unless the index saved at
    // the add leads a restart to them already.
    if (!saveReplacing) return;
    CrashPoint("files-made-before-save");
    if (CreationSaveNeeded(*saveReplacing)) UpdateTaskList(false, false, *saveReplacing);
}

void TDownTask::resolveDoneLocked(TResolveUrl& r, std::optional<std::string>& saveReplacing) {
    TTaskIndexHeader& p = fm_->Param;
    const uint8_t result = r.State();
    // The probe of an address whose server refused a part inside the known size: the same size there
    // (or no answer) refuses the address with the server's words; another size goes the way of any
    // probe that finds one.
    if (const auto refusal = refused_.find(AsciiLower(r.Url())); refusal != refused_.end()) {
        if (refusal->second.Probing && result == TResolveUrl::rsResolved && r.Size() > 0 &&
            r.Size() != p.FileSize) {
            refused_.erase(refusal);
        } else {
            if (refusal->second.Probing) dropRefusedAddress(r.Url(), refusal->second.Reason);
            return;
        }
    }
    if (result != TResolveUrl::rsResolved) {
        RemoveSourceInfo(r.Url());
        if (state_ == tsDownloading || p.TaskType != 1) return;
        // Kept also while the task still tries again: a person sees why it does not start.
        if (!r.FailReason().empty()) setFailReason(r.FailReason());
        const bool nothingLeft = servers_.empty() && pendingInfos_.empty() && peerSources_.Empty() &&
                                 !peerSources_.HasCandidates();
        if (nothingLeft) {
            if (result == TResolveUrl::rsNotResolved) {
                // Asked again after the resolve spacing, waiting without a download slot meanwhile; after
                // a few such answers the task fails with the reason.
                if (--restartBudget_ < 15) {
                    restartBudget_ = kRestartBudget;
                    Move(TTaskEvent::Fail);
                    return;
                }
                waitingUntil_ = tick() + kNoSizeRetryMs;
                Move(TTaskEvent::Queue);
                return;
            }
            Move(TTaskEvent::Fail);
        }
        if (!r.Refusal().empty() && nothingLeft) setError(r.Refusal());
        if (r.Kind() == 4) {
            Move(TTaskEvent::Fail);
            setError(r.NetDisk().Message);
            if (r.NetDisk().Message.find("登") != std::string::npos) host_.ResolvePickCodeError(*this);
        }
        if (state_ == tsInit) Move(TTaskEvent::Queue);
        return;
    }
    setFailReason("");

    if (r.Kind() == 4) {
        TSHA1Digest sha1{};
        HexToSHA1Digest(r.NetDisk().Sha1, sha1);
        p.SHA1Hash = sha1;
        TakeFileName(r.FileName());
        const std::vector<std::string>& urls = r.NetDisk().DownloadUrls;
        for (auto it = urls.rbegin(); it != urls.rend(); ++it) {
            TP2SSourceInfo info;
            info.Referer = r.Referrer();
            info.Url = info.EffectiveUrl = *it;
            info.Resume = r.Resume() ? 1 : 0;
            info.Origin = 0;
            AddSourceInfo(info, false);
        }
        if (state_ < tsConnecting) Move(TTaskEvent::Seek);
        FindPeers();
        return;
    }

    if (r.Size() > 0) {
        if (!filesCreated_) {
            if (p.FileSize > 0 && p.FileSize != r.Size()) {
                p.BrenmoorHash = TSHA1Digest{};
                p.TaskType = 1;
            }
            p.FileSize = r.Size();
            fm_->RangeSupported = r.Resume() ? 1 : 0;
            TakeFileName(r.FileName());
            std::string previousIndex;
            bool created = false;
            if (!createFilesLocked(previousIndex, created)) return;
            saveReplacing = previousIndex;
            if (!created) return;
        }
        // Republished with another size: said at once, and the next start takes the file as it is then.
        if (p.FileSize != r.Size()) {
            sizeChangedLocked(r.Size());
            return;
        }
        TP2SSourceInfo info;
        info.Referer = r.Referrer();
        info.Url = r.Url();
        info.EffectiveUrl = r.FinalUrl();
        info.Resume = r.Resume() ? 1 : 0;
        info.Origin = 1;
        StartServerSource(info);
        if (state_ < tsConnecting) Move(TTaskEvent::Seek);
        return;
    }
    if (state_ != tsInit) return;
    // Found without a size: the reason is shown, the source is asked again only after the resolve
    // spacing (the task waits without holding a download slot), and after a few such answers the task
    // fails, as one whose address does not resolve.
    setFailReason(r.FailReason());
    if (--restartBudget_ < 15) {
        restartBudget_ = kRestartBudget;
        Move(TTaskEvent::Fail);
        return;
    }
    waitingUntil_ = tick() + kNoSizeRetryMs;
    Move(TTaskEvent::Queue);
}

void TDownTask::TakeFileName(const std::string& resolvedName) {
    // A name from outside becomes a path component only once it is made safe.
    const std::string name = CleanExternalFileName(resolvedName);
    if (name.empty()) return;
    std::lock_guard guard(lock_);
    TTaskIndexHeader& p = fm_->Param;
    const std::string ours = extensionOf(p.FileName);
    const std::string theirs = extensionOf(name);
    const bool keep =
        !ours.empty() && !isPageExtension(ours) && !isPageExtension(theirs) && ours.size() == theirs.size();
    if (!keep) p.FileName = name;
    if (AsciiLower(extensionOf(p.FileName)) != AsciiLower(theirs)) p.FileName += theirs;
    p.DestFileName = FolderOf(p.DestFileName) + p.FileName;
}

}  // namespace sorrel
