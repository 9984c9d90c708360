// The version of the file a task's range workers fetch from its servers, and starting over when the file
// is replaced there while it downloads: parts of two versions are never put together.
#include "common/HTTPClient.h"
#include "service/DownTask.h"

namespace sorrel {

namespace {

const char* const kFileChangedText = "The file changed on the server; it is downloaded again from the start.";
const char* const kSizeChangedText = "The file changed on the server and has another size now.";
const char* const kKeepsChangingText = "The file keeps changing on the server.";

enum class TVersionMatch { Same, Other, Unknown };

// Tags are compared when both sides have one, else dates when both have one.
TVersionMatch matchVersion(const std::string& etag, const std::string& lastModified,
                           const TResponseHeaderInfo& answer) {
    if (!etag.empty() && !answer.ETag.empty())
        return etag == answer.ETag ? TVersionMatch::Same : TVersionMatch::Other;
    if (!lastModified.empty() && !answer.LastModified.empty())
        return lastModified == answer.LastModified ? TVersionMatch::Same : TVersionMatch::Other;
    return TVersionMatch::Unknown;
}

// The whole file's size as the answer gives it; 0 when it does not.
int64_t answerFileSize(const THTTPClient& client) {
    const TResponseHeaderInfo& r = client.Response;
    if (client.ResponseCode() == 206) return r.FileTotalSize;
    return r.HasContentLength && r.ContentEncoding.empty() ? r.FileTotalSize : 0;
}

}  // namespace

bool TDownTask::sameVersion(const THTTPClient& client) const {
    return !version_.Known ||
           matchVersion(version_.ETag, version_.LastModified, client.Response) != TVersionMatch::Other;
}

std::string TDownTask::IfRangeValue(uint32_t& generation) const {
    std::lock_guard guard(lock_);
    generation = uint32_t(versionChanges_);
    if (!version_.Known) return {};
    TResponseHeaderInfo first;
    first.ETag = version_.ETag;
    first.LastModified = version_.LastModified;
    return IfRangeValidator(first);
}

int32_t TDownTask::VersionChanges() const {
    std::lock_guard guard(lock_);
    return versionChanges_;
}

bool TDownTask::TakeAnswerVersion(TServerWorker&, const THTTPClient& client, uint32_t generation) {
    const TResponseHeaderInfo& answer = client.Response;
    bool failed = false;
    bool otherSize = false;
    {
        std::lock_guard guard(lock_);
        if (state_ >= tsVerifying) return true;
        const int64_t size = answerFileSize(client);
        const TVersionMatch match = version_.Known
                                        ? matchVersion(version_.ETag, version_.LastModified, answer)
                                        : TVersionMatch::Unknown;
        const bool rangeAsked = client.Request.ContentRangeStart > 0 || client.Request.ContentRangeEnd > 0;
        // The server answers a whole 200 to an If-Range request only when the version named is gone;
        // one that shows the same version just ignored the condition (its body is refused as before).
        const bool wholeForCondition = client.ResponseCode() == 200 && rangeAsked &&
                                       !client.Request.IfRange.empty() && match != TVersionMatch::Same;
        const bool otherSizeNow = size > 0 && fm_->Param.FileSize > 0 && size != fm_->Param.FileSize;
        if (match != TVersionMatch::Other && !wholeForCondition && !otherSizeNow) {
            if (!version_.Known) version_ = TFileVersion{true, answer.ETag, answer.LastModified};
            return true;
        }
        // An answer asked for before the last start-over may still show the version before it.
        if (generation != uint32_t(versionChanges_)) return false;
        // From here on no part of the old version is taken, from any worker, and none counts.
        version_ = TFileVersion{true, answer.ETag, answer.LastModified};
        ++versionChanges_;
        otherSize = otherSizeNow;
        failed = otherSize || versionChanges_ > kMaxVersionChanges;
        fm_->ResetAllSegments();
        doneBytes_ = 0;
        complete_ = false;
        // The content hash named the old version.
        fm_->Param.BrenmoorHash = TSHA1Digest{};
        // Failed at once: every later answer would show the other size too.
        if (failed) {
            SetState(tsFailed);
            setError(otherSize ? kSizeChangedText : kKeepsChangingText);
        }
    }
    // The old version's parts still waiting in the write cache go to disk now; they mark their blocks
    // on disk as they go, which the second reset takes back unless the new version's data came
    // meanwhile (then those marks stay until the blocks are written again).
    {
        std::shared_lock cacheGuard(cacheLock_);
        if (cache_) cache_->Flush(-1);
    }
    {
        std::lock_guard guard(lock_);
        if (doneBytes_ == 0) fm_->ResetAllSegments();
        // Data came, of the old version: the reason stays while the new one flows.
        if (!failed) advanceState(tsDownloading, tsVerifying);
        setFailReason(otherSize ? kSizeChangedText : failed ? kKeepsChangingText : kFileChangedText);
    }
    // A kill from here on must not bring the old parts back as done.
    if (filesCreated_) saveIndex();
    return false;
}

}  // namespace sorrel
