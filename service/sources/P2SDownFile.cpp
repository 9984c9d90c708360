// Range workers and their stream.
#include "service/sources/P2SDownFile.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/FailReason.h"
#include "common/FtpClient.h"
#include "common/HTTPClient.h"
#include "common/ResolveUrlClass.h"
#include "common/UrlCrack.h"
#include "platform/Text.h"
#include "platform/ThreadName.h"
#include "service/storage/DiskCacheClass.h"
#include "service/task/DownTask.h"

namespace sorrel {

// ---- TP2SStream ----

TP2SStream::TP2SStream() = default;

bool TP2SStream::makeRoom() {
    if (base_ && filled_ < kBufferBytes) return true;
    const int64_t waiting = filled_ - handed_;
    if (!OnTakeBuffer) {
        // The handler copied what it kept: the buffer's start is free again.
        if (own_.empty()) own_.resize(size_t(kBufferBytes));
        if (waiting > 0 && handed_ > 0) std::memmove(own_.data(), own_.data() + handed_, size_t(waiting));
        base_ = own_.data();
    } else {
        // Handed-on bytes may still be held: a fresh buffer, with the few waiting bytes (a part of a
        // piece left by an earlier reset or an odd read) carried over.
        TReceiveBuffer fresh = OnTakeBuffer();
        if (!fresh) return false;
        if (waiting > 0) std::memcpy(fresh.get(), base_ + handed_, size_t(waiting));
        shared_ = std::move(fresh);
        base_ = shared_.get();
    }
    handed_ = 0;
    filled_ = waiting;
    return true;
}

uint8_t* TP2SStream::Room(int64_t& count) {
    if (count <= 0 || !makeRoom()) {
        count = 0;
        return nullptr;
    }
    count = std::min(count, kBufferBytes - filled_);
    // Large reads, but not far past a speed limit: several workers each taking a whole buffer at once
    // would run a download well past it.
    if (OnReadAllowance) count = std::clamp<int64_t>(OnReadAllowance(count), 1, count);
    return base_ + filled_;
}

int64_t TP2SStream::Commit(int64_t n) {
    if (n <= 0) return 0;
    totalWritten_ += n;
    filled_ += n;
    accepted_ += n;
    size_ += n;
    position_ = size_;
    const int64_t waiting = filled_ - handed_;
    if (waiting >= kPieceBytes) flush(waiting - waiting % kPieceBytes);
    return n;
}

int64_t TP2SStream::Write(const void* data, int64_t count) {
    const uint8_t* from = static_cast<const uint8_t*>(data);
    int64_t done = 0;
    while (done < count) {
        int64_t room = count - done;
        uint8_t* into = Room(room);
        if (!into) break;
        std::memcpy(into, from + done, size_t(room));
        const uint64_t resets = resets_;
        Commit(room);
        done += room;
        // The handler moved the worker elsewhere: the rest of this piece belongs to no range.
        if (resets_ != resets) return count;
    }
    return done;
}

void TP2SStream::flush(int64_t count) {
    const int64_t offset = accepted_ - (filled_ - handed_);
    const uint64_t resets = resets_;
    if (OnFlush) OnFlush(base_ + handed_, count, offset);
    if (resets_ != resets) return;
    handed_ += count;
}

int64_t TP2SStream::Read(void*, int64_t count) {
    return count;
}

int64_t TP2SStream::Seek(int64_t offset, TSeekOrigin origin) {
    switch (origin) {
        case TSeekOrigin::Beginning:
            position_ = offset;
            break;
        case TSeekOrigin::Current:
            position_ += offset;
            break;
        case TSeekOrigin::End:
            position_ = size_ + offset;
            break;
    }
    return position_;
}

void TP2SStream::SetSize(int64_t size) {
    size_ = size;
    if (position_ > size_) position_ = size_;
}

void TP2SStream::Reset() {
    // The buffer's bytes so far are dropped; with a shared buffer they are skipped, never written over.
    if (OnTakeBuffer)
        handed_ = filled_;
    else
        handed_ = filled_ = 0;
    accepted_ = 0;
    size_ = 0;
    position_ = 0;
    ++resets_;
}

void TP2SStream::FlushRest() {
    if (filled_ > handed_) flush(filled_ - handed_);
}

// ---- TP2SDownFile ----

TP2SDownFile::TP2SDownFile(std::string referrer, uint32_t sourceId, uint8_t kind, std::string address)
    : referrer_(std::move(referrer)), sourceId_(sourceId), kind_(kind), address_(std::move(address)) {
    stream_.OnFlush = [this](const uint8_t* data, int64_t count, int64_t offset) {
        return streamFlush(data, count, offset);
    };
    thread_.OnExecute = [this](TThreadEvent& thread) { execute(thread); };
}

TP2SDownFile::~TP2SDownFile() {
    Stop();
    thread_.WaitFor();
}

void TP2SDownFile::Start(int64_t fileSize) {
    fileSize_ = fileSize;
    thread_.Start();
}

void TP2SDownFile::Stop() {
    stopped_ = true;
    thread_.RequestStop();
    breakConnection();
    std::lock_guard guard(waitLock_);
    wake_.notify_all();
}

std::string TP2SDownFile::StopReason() const {
    std::lock_guard guard(reasonLock_);
    return stopReason_;
}

bool TP2SDownFile::running() const {
    return !stopped_ && !thread_.StopRequested();
}

void TP2SDownFile::stopSelf(const std::string& reason) {
    {
        std::lock_guard guard(reasonLock_);
        if (stopReason_.empty()) stopReason_ = reason;
    }
    stopped_ = true;
    breakConnection();
}

void TP2SDownFile::dropRange() {
    rangeSet_ = false;
    rangeStart_ = -1;
    rangeEnd_ = -1;
    delivered_ = 0;
    stream_.Reset();
}

void TP2SDownFile::breakConnection() {
    std::lock_guard guard(clientLock_);
    if (http_) http_->Disconnect();
    if (ftp_) ftp_->Disconnect();
}

void TP2SDownFile::execute(TThreadEvent&) {
    NameThisThread("range worker");
    if (kind_ == 1 || kind_ == 2)
        runHttp();
    else if (kind_ == 3)
        runFtp();
    else
        stopSelf("the address is neither http, https nor ftp");
    stopped_ = true;
}

void TP2SDownFile::runHttp() {
    THTTPClient http;
    http.SetBufSize(kHttpBufSize);
    http.Request.Referer = referrer_;
    http.CaFile = CaFile;
    if (RecvTimeOut != 0) http.RecvTimeOut = RecvTimeOut;
    http.Stopped = [this] { return !running(); };
    AskProxy(OnGetProxy, pkHttp, http.ProxyParams);
    http.OnConnected = [this](THTTPClient* client) {
        if (!connected()) {
            client->Disconnect();
            return;
        }
        client->Request.ContentRangeStart = rangeStart_;
        client->Request.ContentRangeEnd = 0;
        client->Request.IfRange = OnIfRange ? OnIfRange(generation_) : std::string();
    };
    http.OnAnswerHead = [this](THTTPClient* client) {
        if (!OnAnswer || OnAnswer(*this, *client, generation_)) return true;
        otherVersion_ = true;
        dropRange();
        return false;
    };
    http.OnWorkEnd = [this](void*, TWorkMode) { stream_.FlushRest(); };
    {
        std::lock_guard guard(clientLock_);
        http_ = &http;
    }
    // Every request carries the browser's cookies for its own address, as the probe's did; cookies the
    // server set win over them. A redirect to another host starts from that host's cookies alone, so
    // nothing of the previous host's goes there.
    std::string cookieAddress;
    std::string cookieHost;
    std::string browserCookies;
    while (running()) {
        const int64_t before = stream_.TotalWritten();
        otherVersion_ = false;
        const std::string address = Address();
        if (address != cookieAddress) {
            const std::string host = AsciiLower(TUrlCrack(address, true).Host);
            const bool sameHost = cookieAddress.empty() || host == cookieHost;
            cookieAddress = address;
            cookieHost = host;
            browserCookies = TrimBlanks(TUrlCrack::GetCookie(address, ""));
            if (!sameHost) http.Request.Cookie = browserCookies;
        }
        http.Request.Cookie = MergeCookies(http.Request.Cookie, browserCookies);
        http.Get(address, &stream_);
        // The task started over on the new version: asking again at once is no empty answer. The task
        // bounds how often that may happen.
        if (otherVersion_ && running()) continue;
        const int status = http.ResponseCode();
        if (status >= 301 && status <= 308 && status != 304 && status != 305 && status != 306 && running()) {
            if (!followRedirect(http)) break;
            continue;
        }
        if (!afterAnswer(before, HttpFailReason(http), http.ReceiveTimedOut(), refusal(http))) break;
    }
    std::lock_guard guard(clientLock_);
    http_ = nullptr;
}

void TP2SDownFile::runFtp() {
    TFtpClient ftp;
    if (RecvTimeOut != 0) ftp.RecvTimeOut = RecvTimeOut;
    ftp.Stopped = [this] { return !running(); };
    AskProxy(OnGetProxy, pkFtp, ftp.ProxyParams);
    const TUrlCrack url(address_, true);
    ftp.Host = url.Host;
    ftp.Port = url.Port;
    ftp.UserName = url.UserName;
    ftp.PassWord = url.Password;
    const std::string path = url.Path + url.ExtraInfo;
    ftp.OnConnected = [this](TFtpClient* client) {
        if (!connected()) {
            client->Disconnect();
            return;
        }
        client->ContentRangeStart = rangeStart_;
        client->ContentRangeEnd = 0;
        if (OnIfRange) OnIfRange(generation_);
    };
    if (OnFtpVersion)
        ftp.OnFileInfo = [this](TFtpClient* client) {
            if (OnFtpVersion(*this, client->FileSize(), client->ModifiedTime(), generation_)) {
                answerGeneration_ = generation_;
                return true;
            }
            otherVersion_ = true;
            dropRange();
            return false;
        };
    ftp.OnWorkEnd = [this](void*, TWorkMode) { stream_.FlushRest(); };
    {
        std::lock_guard guard(clientLock_);
        ftp_ = &ftp;
    }
    while (running()) {
        const int64_t before = stream_.TotalWritten();
        otherVersion_ = false;
        ftp.Get(path, &stream_);
        // As for HTTP: the task started over on the new version (or failed), and says how often.
        if (otherVersion_ && running()) continue;
        if (!afterAnswer(before, ftp.LastError(), ftp.ReceiveTimedOut())) break;
    }
    std::lock_guard guard(clientLock_);
    ftp_ = nullptr;
}

bool TP2SDownFile::connected() {
    if (!running()) return false;
    stream_.Reset();
    rangeSet_ = true;
    if (rangeStart_ >= 0) {
        // A reconnection after an interrupted answer goes on from the first byte not handed on yet.
        rangeStart_ += delivered_;
        delivered_ = 0;
    } else {
        int64_t start = rangeStart_;
        int64_t end = rangeEnd_;
        if (OnNextRange) OnNextRange(*this, start, end, rangeEnd_);
        if (start == 0 && end == 0) {
            stopSelf("");
            return false;
        }
        rangeStart_ = start;
        rangeEnd_ = end;
        delivered_ = 0;
    }
    if ((kind_ == 1 || kind_ == 2) && RangeSupport == 0 && rangeStart_ != 0) {
        stopSelf("the server sends only whole files and the range does not start at 0");
        return false;
    }
    requests_.fetch_add(1);
    return true;
}

int64_t TP2SDownFile::streamFlush(const uint8_t* data, int64_t count, int64_t streamOffset) {
    const int64_t start = rangeStart_;
    const int64_t offset = start + streamOffset;
    int64_t usable = count;
    bool tooMuch = false;
    if (fileSize_ > 0 && offset + count > fileSize_) {
        // More than the file holds: what lies past its end is nobody's, and the source is not trusted.
        usable = std::max<int64_t>(fileSize_ - offset, 0);
        tooMuch = true;
    }
    int64_t taken = 0;
    const bool pass = usable >= TP2SStream::kPieceBytes || (usable > 0 && offset + usable == fileSize_);
    if (pass) {
        if (OnData) taken = OnData(*this, data, http_, usable, offset);
        if (taken < 0) {
            // The answer is of a version the task no longer fetches (it started over meanwhile).
            otherVersion_ = true;
            dropRange();
            breakConnection();
            return 0;
        }
        delivered_ = streamOffset + usable;
    }
    if (tooMuch) {
        stopSelf("the server sent more than the file holds");
        stream_.Reset();
        return taken;
    }
    if (rangeSet_ && offset + count >= rangeEnd_.load()) {
        const int64_t position = rangeEnd_;
        int64_t nextStart = 0;
        int64_t nextEnd = 0;
        if (running() && OnNextRange) OnNextRange(*this, nextStart, nextEnd, position);
        // The connection's next byte is at offset + count; the part of this piece past the old end is
        // taken already, so the following range may start anywhere up to there.
        const int64_t reached = offset + count;
        if (nextStart == 0 && nextEnd == 0) {
            stopSelf("");
            stream_.Reset();
        } else if (nextStart >= position && nextStart <= reached && nextEnd > reached) {
            rangeEnd_ = nextEnd;
        } else {
            // Elsewhere: this connection's further bytes belong to no range; a new request goes out.
            rangeSet_ = false;
            rangeStart_ = nextStart;
            rangeEnd_ = nextEnd;
            delivered_ = 0;
            stream_.Reset();
            breakConnection();
        }
    }
    return taken;
}

std::string TP2SDownFile::Address() const {
    std::lock_guard guard(addressLock_);
    return address_;
}

bool TP2SDownFile::followRedirect(const THTTPClient& http) {
    const std::string next = TUrlCrack::CombineUrl(Address(), http.Response.Location);
    const uint8_t kind = GetUrlKind(next);
    const bool web = kind == 1 || kind == 2;
    if (!http.Response.Location.empty() && web && redirectHops_ < kMaxRedirectHops) {
        ++redirectHops_;
        std::lock_guard guard(addressLock_);
        address_ = next;
        return true;
    }
    refusedStatus_ = http.ResponseCode();
    stopSelf(!web ? "下载地址被重定向到不支持的协议" : "下载地址重定向次数过多：" + HttpFailReason(http));
    return false;
}

int TP2SDownFile::refusal(const THTTPClient& http) const {
    const int status = http.ResponseCode();
    if (status == 401 || status == 403 || status == 404 || status == 410) return status;
    // A part inside the file refused: the file may be shorter now, which the task finds out.
    const int64_t start = rangeStart_.load();
    if (status == 416 && fileSize_ > 0 && start >= 0 && start < fileSize_) return status;
    return 0;
}

bool TP2SDownFile::afterAnswer(int64_t writtenBefore, const std::string& error, bool stalled, int refused) {
    if (!running()) return false;
    // A server that stalls mid-answer would stall the next one too: asking again from where it stopped
    // keeps the range from every other worker, so the worker gives it back instead.
    if (stalled) {
        stopSelf(error.empty() ? "the server stopped sending" : error);
        return false;
    }
    if (stream_.TotalWritten() > writtenBefore) {
        emptyAnswers_ = 0;
        redirectHops_ = 0;
        return true;
    }
    // Nothing came (refused, not found, no part where one was asked, closed at once): pause rather than
    // ask again at once, and give up after a few.
    if (++emptyAnswers_ >= kMaxEmptyAnswers) {
        refusedStatus_ = refused;
        stopSelf(error.empty() ? "the server delivered nothing" : error);
        return false;
    }
    std::unique_lock guard(waitLock_);
    wake_.wait_for(guard, std::chrono::milliseconds(kEmptyAnswerPauseMs), [this] { return !running(); });
    return running();
}

std::unique_ptr<TServerWorker> NewRangeWorker(TDownTask& task, const TP2SDownSource& source,
                                              TGetProxyEvent getProxy, const std::string& caFile) {
    const uint8_t kind = GetUrlKind(source.FetchUrl);
    if (kind < 1 || kind > 3) return nullptr;
    auto worker = std::make_unique<TP2SDownFile>(source.Referer, source.Id, kind, source.FetchUrl);
    worker->RangeSupport = source.RangeSupport;
    worker->CaFile = caFile;
    worker->OnGetProxy = std::move(getProxy);
    worker->OnData = [&task](TP2SDownFile& w, const uint8_t* data, THTTPClient* client, int64_t length,
                             int64_t offset) {
        return task.TakeServerData(w, data, client, length, offset, w.DataBuffer());
    };
    if (TWriteCacheMsg* registry = task.WriteCacheRegistry())
        worker->SetBufferSource(
            [registry, w = worker.get()] { return registry->TakeBuffer([w] { return w->Stopped(); }); });
    worker->SetReadAllowance(
        [&task, reader = task.JoinReaders()](int64_t wanted) { return task.ReadAllowance(wanted); });
    worker->OnNextRange = [&task](TP2SDownFile& w, int64_t& start, int64_t& end, int64_t position) {
        task.NextRange(w, start, end, position);
    };
    worker->OnAnswer = [&task](TP2SDownFile& w, const THTTPClient& client, uint32_t generation) {
        return task.TakeAnswerVersion(w, client, generation);
    };
    worker->OnIfRange = [&task, w = worker.get()](uint32_t& generation) {
        return task.IfRangeValue(*w, generation);
    };
    worker->OnFtpVersion = [&task](TP2SDownFile& w, int64_t size, const std::string& modified,
                                   uint32_t generation) {
        return task.TakeFtpVersion(w, size, modified, generation);
    };
    return worker;
}

std::unique_ptr<TServerWorker> TDownTaskHost::NewServerWorker(TDownTask& task, const TP2SDownSource& source) {
    return NewRangeWorker(task, source, GetProxyEvent(), TlsCaFile());
}

}  // namespace sorrel
