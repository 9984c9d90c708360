// The version of the file a task's range workers fetch from its servers, and starting over when the file
// is replaced there while it downloads: parts of two versions are never put together.
#include "common/FailReasonTable.h"
#include "common/HTTPClient.h"
#include "common/UrlCrack.h"
#include "platform/Text.h"
#include "service/task/DownTask.h"

namespace sorrel {

namespace {

const std::string kFileChangedText = FailReasonText(TFailReason::FileChanged);
const std::string kKeepsChangingText = FailReasonText(TFailReason::KeepsChanging);

enum class TVersionMatch { Same, Other, Unknown };

// The kept version: a mark, then the address, tag, date and size, one a line.
constexpr const char* kKeptVersionMark = "version1";

// Tags are compared when both sides have one, else dates when both have one. An answer from the server
// a redirect sent the request to is compared by date first: a tag names a version within its own server
// only, a date also on a mirror that kept the file's time.
TVersionMatch matchVersion(const std::string& etag, const std::string& lastModified,
                           const TResponseHeaderInfo& answer, bool redirected) {
    const bool dates = !lastModified.empty() && !answer.LastModified.empty();
    if (!etag.empty() && !answer.ETag.empty() && !(redirected && dates))
        return etag == answer.ETag ? TVersionMatch::Same : TVersionMatch::Other;
    if (dates) return lastModified == answer.LastModified ? TVersionMatch::Same : TVersionMatch::Other;
    return TVersionMatch::Unknown;
}

// Scheme, host and port of an address, in lower case.
std::string serverOf(const std::string& address) {
    const TUrlCrack url(address);
    return AsciiLower(url.SchemeName) + "://" + AsciiLower(url.Host) + ":" + std::to_string(url.Port);
}

// The whole file's size as the answer gives it; 0 when it does not.
int64_t answerFileSize(const THTTPClient& client) {
    const TResponseHeaderInfo& r = client.Response;
    if (client.ResponseCode() == 206) return r.FileTotalSize;
    return r.HasContentLength && r.ContentEncoding.empty() ? r.FileTotalSize : 0;
}

}  // namespace

std::string TDownTask::workerAddress(const TServerWorker& worker) const {
    // One server names one file alike under all its paths; another server has tags of its own. What a
    // redirect's target sends is taken for the source's own server, which sent the request there: its
    // answers must be of the version the task holds from that server, or the file would be a mix.
    for (const auto& source : servers_)
        if (source->Id == worker.SourceId()) return serverOf(source->FetchUrl);
    return {};
}

bool TDownTask::workerRedirected(const TServerWorker& worker) const {
    const std::string now = worker.Address();
    if (now.empty()) return false;
    for (const auto& source : servers_)
        if (source->Id == worker.SourceId()) return serverOf(now) != serverOf(source->FetchUrl);
    return false;
}

bool TDownTask::sameVersion(const TServerWorker& worker, const THTTPClient& client) const {
    const auto it = versions_.find(workerAddress(worker));
    if (it == versions_.end()) return true;
    // Named before the last start-over: what comes from there now was asked for before it.
    if (it->second.Generation != versionChanges_) return false;
    return matchVersion(it->second.ETag, it->second.LastModified, client.Response,
                        workerRedirected(worker)) != TVersionMatch::Other;
}

std::string TDownTask::IfRangeValue(const TServerWorker& worker, uint32_t& generation) const {
    std::lock_guard guard(lock_);
    generation = uint32_t(versionChanges_);
    const auto it = versions_.find(workerAddress(worker));
    // After a start-over an address is asked without a condition until it names its version again.
    if (it == versions_.end() || it->second.Generation != versionChanges_) return {};
    // A redirect's target is asked for the version held too, by its date where there is one (see
    // matchVersion): another version there answers whole, and the task starts over or fails.
    if (workerRedirected(worker) && !it->second.LastModified.empty()) return it->second.LastModified;
    TResponseHeaderInfo first;
    first.ETag = it->second.ETag;
    first.LastModified = it->second.LastModified;
    return IfRangeValidator(first);
}

int32_t TDownTask::VersionChanges() const {
    std::lock_guard guard(lock_);
    return versionChanges_;
}

void TDownTask::keepVersionLocked(const std::string& address, const TFileVersion& version, int64_t size) {
    std::string& kept = fm_->Param.KeptText1084;
    // The first server's version is the one kept; none without a tag or date to ask for.
    if (!kept.empty() || address.empty() || (version.ETag.empty() && version.LastModified.empty())) return;
    const std::string text = std::string(kKeptVersionMark) + "\n" + address + "\n" + version.ETag + "\n" +
                             version.LastModified + "\n" + std::to_string(size);
    // A text that does not fit whole is not kept (a cut tag would name no version).
    if (text.size() <= size_t(kIndexStringBytes) && text.find('\0') == std::string::npos) kept = text;
}

void TDownTask::takeKeptVersionLocked() {
    const std::string& kept = fm_->Param.KeptText1084;
    std::vector<std::string> lines;
    size_t at = 0;
    while (at <= kept.size()) {
        const size_t end = std::min(kept.find('\n', at), kept.size());
        lines.push_back(kept.substr(at, end - at));
        at = end + 1;
    }
    if (lines.size() != 5 || lines[0] != kKeptVersionMark || lines[1].empty()) return;
    // A size other than the layout's is a version of another file: not asked for.
    if (lines[4] != std::to_string(fm_->Param.FileSize)) return;
    versions_[lines[1]] = TFileVersion{lines[2], lines[3], versionChanges_};
}

bool TDownTask::TakeAnswerVersion(TServerWorker& worker, const THTTPClient& client, uint32_t generation) {
    const bool rangeAsked = client.Request.ContentRangeStart > 0 || client.Request.ContentRangeEnd > 0;
    // The server answers a whole 200 to an If-Range request only when the version named is gone.
    const bool wholeForCondition =
        client.ResponseCode() == 200 && rangeAsked && !client.Request.IfRange.empty();
    return takeVersion(worker, client.Response, answerFileSize(client), wholeForCondition, generation);
}

bool TDownTask::TakeFtpVersion(TServerWorker& worker, int64_t size, const std::string& modified,
                               uint32_t generation) {
    // MDTM is the FTP server's only validator: it stands where Last-Modified does.
    TResponseHeaderInfo answer;
    answer.LastModified = modified;
    return takeVersion(worker, answer, std::max<int64_t>(size, 0), false, generation);
}

bool TDownTask::takeVersion(TServerWorker& worker, const TResponseHeaderInfo& answer, int64_t size,
                            bool wholeForIfRange, uint32_t generation) {
    bool failed = false;
    bool otherSize = false;
    {
        std::lock_guard guard(lock_);
        if (state_ >= tsVerifying) return true;
        const std::string address = workerAddress(worker);
        auto known = versions_.find(address);
        // An address named before the last start-over names its version anew with its first answer to
        // a request sent after it; an older request's answer is not taken.
        if (known != versions_.end() && known->second.Generation != versionChanges_) {
            if (generation != uint32_t(versionChanges_)) return false;
            versions_.erase(known);
            known = versions_.end();
        }
        // Only one server's answers are compared: mirrors name the same file with tags of their own.
        const TVersionMatch match = known != versions_.end()
                                        ? matchVersion(known->second.ETag, known->second.LastModified, answer,
                                                       workerRedirected(worker))
                                        : TVersionMatch::Unknown;
        // One that shows the same version just ignored the condition (its body is refused as before).
        const bool wholeForCondition = wholeForIfRange && match != TVersionMatch::Same;
        // A new size counts only from an address that named the task's size before.
        const bool otherSizeNow =
            known != versions_.end() && size > 0 && fm_->Param.FileSize > 0 && size != fm_->Param.FileSize;
        if (match != TVersionMatch::Other && !wholeForCondition && !otherSizeNow) {
            if (known == versions_.end() && !address.empty()) {
                versions_[address] = TFileVersion{answer.ETag, answer.LastModified, versionChanges_};
                keepVersionLocked(address, versions_[address], size);
            }
            return true;
        }
        // An answer asked for before the last start-over may still show the version before it.
        if (generation != uint32_t(versionChanges_)) return false;
        // From here on no part of the old version is taken, from any worker, and none counts.
        // The other addresses name their new versions with their next answers.
        ++versionChanges_;
        // A source without ranges counts its broken reads anew for the new version.
        wholeReads_ = 0;
        versions_[address] = TFileVersion{answer.ETag, answer.LastModified, versionChanges_};
        fm_->Param.KeptText1084.clear();
        if (!otherSizeNow) keepVersionLocked(address, versions_[address], size);
        otherSize = otherSizeNow;
        failed = otherSize || versionChanges_ > kMaxVersionChanges;
        fm_->ResetAllSegments();
        doneBytes_ = 0;
        complete_ = false;
        // The content hash named the old version.
        fm_->Param.BrenmoorHash = TSHA1Digest{};
        // Failed at once: every later answer would show the other size too.
        if (otherSize) {
            sizeChangedLocked(size);
        } else if (failed) {
            Move(TTaskEvent::Fail);
            setError(kKeepsChangingText);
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
        if (!failed) Move(TTaskEvent::Data);
        setFailReason(otherSize ? kSizeChangedText : failed ? kKeepsChangingText : kFileChangedText);
    }
    // A kill from here on must not bring the old parts back as done.
    if (filesCreated_) saveIndex();
    return false;
}

}  // namespace sorrel
