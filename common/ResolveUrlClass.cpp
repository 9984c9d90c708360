/*
 * Probes a download address on the resolver's own thread and records what a download will need.
 * Execute picks the path by the address kind computed in the constructor. HTTP(S) follows
 * redirects one request at a time and asks for a range, FTP logs in and asks for the size, and a
 * net-disk pick code is looked up through the order service, with its mirrors tried by HEAD. Every
 * network client is created and freed under clientLock_, so the destructor can break a blocked
 * call from another thread. Stopping() is checked between steps, so a stop ends the probe early.
 */
#include "common/ResolveUrlClass.h"

#include <algorithm>
#include <cctype>

#include "common/FailReason.h"
#include "common/FailReasonTable.h"
#include "common/FtpClient.h"
#include "common/HTTPClient.h"
#include "common/HttpCookie.h"
#include "common/Order.h"
#include "common/UrlCrack.h"
#include "platform/DebugLog.h"
#include "platform/Text.h"

namespace sorrel {

namespace {

// At most three requests are sent; a third redirect is recorded in FinalUrl but not followed.
constexpr int kRounds = 3;
// Tries per request when no answer arrives, and logins per FTP probe, with kTryPauseMs between
// them.
constexpr int kResolveTries = 5;
constexpr int kTryPauseMs = 1000;
const char* const kRedirectRefusedText = "下载地址被重定向到不支持的协议";
const char* const kNetDiskUserAgent = "VarroSorrelClient 2.1";
// Built once from the failure table and shared by every resolver.
const std::string kNoSizeText = CleanFailReason(FailReasonText(TFailReason::NoSize));
const std::string kNetDiskSilentText = FailReasonText(TFailReason::NetDiskSilent);

bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

void applyProxy(const TProxyConnectionInfo& answer, TProxyConnectionInfo& into) {
    into = answer;
    // Authentication is turned on when either the user name or the password is set, so a proxy
    // with only a user name still gets it.
    into.BasicAuthentication = !answer.ProxyUsername.empty() || !answer.ProxyPassword.empty();
}

}  // namespace

uint8_t GetUrlKind(const std::string& url) {
    // A value that GetPickCodeFromUrl returns unchanged is itself a pick code, which makes it kind
    // 4.
    if (!url.empty() && GetPickCodeFromUrl(url, false) == url) return 4;
    const std::string text = AsciiLower(url);
    static const std::pair<const char*, uint8_t> prefixes[] = {
        {"http://", 1},    {"https://", 2},    {"ftp://", 3},  {"sorrel://", 5},
        {"thunder://", 6}, {"flashget://", 7}, {"qqdl://", 8},
    };
    for (const auto& [prefix, kind] : prefixes)
        if (startsWith(text, prefix)) return kind;
    return 0;
}

TResolveUrl::TResolveUrl(const std::string& referrer, const std::string& url)
    : referrer_(referrer), url_(url), kind_(GetUrlKind(url)), finalUrl_(url) {
    // Both callbacks capture this; the destructor keeps the object alive for them by waiting for
    // the thread.
    thread_.OnExecute = [this](TThreadEvent& thread) { Execute(thread); };
    thread_.OnTerminate = [this](TThreadEvent&) {
        if (OnTerminate) OnTerminate(*this);
    };
}

TResolveUrl::~TResolveUrl() {
    thread_.RequestStop();
    { std::lock_guard guard(pauseLock_); }
    pauseWake_.notify_all();
    {
        // Clients are created and freed under this same lock, so each one is either absent or
        // whole here. Disconnecting breaks a blocked connect or read on the probe thread.
        std::lock_guard guard(clientLock_);
        if (http_) http_->Disconnect();
        if (orderHttp_) orderHttp_->Disconnect();
        if (ftp_) ftp_->Disconnect();
    }
    thread_.WaitFor();
}

TProxyType TResolveUrl::DoGetProxy(int32_t kind, TProxyConnectionInfo& info) const {
    return AskProxy(OnGetProxy, kind, info);
}

bool TResolveUrl::Pause(int milliseconds) {
    std::unique_lock lock(pauseLock_);
    // With a predicate, wait_for returns true when Stopping() became true, so the result is true
    // only after the full pause. For example, 1000 ms without a stop gives true, while a stop
    // after 200 ms gives false.
    return !pauseWake_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return Stopping(); });
}

THTTPClient* TResolveUrl::NewHttp() {
    std::lock_guard guard(clientLock_);
    // Replaces any previous client; the lock keeps the destructor from disconnecting a client
    // while it is being freed.
    http_ = std::make_unique<THTTPClient>();
    http_->CaFile = CaFile;
    if (RecvTimeOut != 0) http_->RecvTimeOut = RecvTimeOut;
    // A stop that comes before the connection exists is seen as it is made.
    http_->Stopped = [this] { return Stopping(); };
    return http_.get();
}

void TResolveUrl::FreeClients() {
    std::lock_guard guard(clientLock_);
    http_.reset();
    ftp_.reset();
}

void TResolveUrl::Execute(TThreadEvent&) {
    try {
        // Kinds 0 and 5 to 8 are not probed: the state stays rsNotResolved with no reason, and
        // FinalUrl is the address itself.
        switch (kind_) {
            case 4:
                ResolveNetDisk(url_, referrer_);
                break;
            case 1:
            case 2:
                ResolveHttp(referrer_, finalUrl_);
                break;
            case 3:
                ResolveFtp(referrer_, finalUrl_.empty() ? url_ : finalUrl_);
                break;
            default:
                break;
        }
    } catch (const std::exception& e) {
        // An error thrown by any client ends the probe as not resolved, with the error's text as
        // the reason.
        state_ = rsNotResolved;
        failReason_ = CleanFailReason(FailReasonText(TFailReason::ProbeFailed, {e.what()}));
    }
    FreeClients();
    // FinalUrl is never blank when the original address was not.
    if (finalUrl_.empty()) finalUrl_ = url_;
}

void TResolveUrl::ResolveHttp(const std::string& referrer, std::string address) {
    THTTPClient& http = *NewHttp();
    http.Request.Referer = referrer;
    TProxyConnectionInfo proxy;
    if (DoGetProxy(pkHttp, proxy) != ptNone) applyProxy(proxy, http.ProxyParams);

    uint8_t kind = GetUrlKind(address);
    for (int round = 0; round < kRounds; ++round) {
        if (Stopping()) return;
        kind = GetUrlKind(address);
        // Leaves the loop once a redirect has led to ftp; the checks after the loop then see that
        // kind.
        if (kind != 1 && kind != 2) break;
        // The browser's cookies for this request's own address (never the referring page's) join those
        // the client holds: a cookie that a redirect answer set goes on with the next request.
        const std::string browser = TrimBlanks(TUrlCrack::GetCookie(address, ""));
        http.Request.Cookie = round == 0 ? browser : MergeCookies(http.Request.Cookie, browser);
        for (int attempt = 0; attempt < kResolveTries; ++attempt) {
            // Each retry waits kTryPauseMs first; a stop during the wait ends the probe.
            if (attempt > 0 && !Pause(kTryPauseMs)) return;
            resume_ = http.SupportsRange(address);
            // A response code of 0 means no answer came; any real code, even an error, ends the
            // retries.
            if (http.ResponseCode() != 0) break;
        }
        const int status = http.ResponseCode();
        // Only 301 to 308 are followed; any other answer, such as 200 or 404, ends the rounds.
        if (status < 301 || status > 308) break;
        // Location may be relative, so it is resolved against the address that sent it.
        address = TUrlCrack::CombineUrl(address, http.Response.Location);
        finalUrl_ = address;
        const uint8_t next = GetUrlKind(address);
        if (next != 1 && next != 2 && next != 3) {
            // A redirect to file:// or any other scheme can never be fetched: refused at once, with
            // the reason, instead of being tried again for minutes.
            state_ = rsNoFile;
            refusal_ = kRedirectRefusedText;
            failReason_ = refusal_;
            return;
        }
    }
    // Reached after a redirect to ftp. The redirect answer becomes the reason, the state is left
    // as it was, and FinalUrl holds the ftp address.
    if (kind != 1 && kind != 2) {
        failReason_ = CleanFailReason(HttpFailReason(http));
        return;
    }
    const int status = http.ResponseCode();
    // The status is read before the HEAD below, so the branches that follow still see 416 and
    // choose by whatever size the HEAD filled in.
    if (status == 416 && http.Response.FileTotalSize <= 0 && !Stopping()) {
        // Some servers refuse bytes 1 to 2 of a one-byte file without saying how large it is; the
        // refusal still shows they read ranges, and a plain HEAD tells the size.
        http.Request.ContentRangeStart = 0;
        http.Request.ContentRangeEnd = 0;
        // A failed HEAD leaves the size at 0, so the 416 branch below does not count the file as
        // resolved.
        if (!http.Head(address)) http.Response.FileTotalSize = 0;
    }
    if (status == 200 || status == 206) {
        state_ = rsResolved;
        lastModified_ = http.Response.LastModified;
        size_ = http.Response.FileTotalSize;
        // Found, but a download needs the size: the reason goes with the answer.
        if (size_ <= 0) failReason_ = kNoSizeText;
        // A name from Content-Disposition wins over the last path part of the final address.
        fileName_ = GetDispositionFileName(http.Response.ContentDisposition);
        if (fileName_.empty()) fileName_ = TUrlCrack(address, true).FileName;
    } else if (status == 416 && http.Response.FileTotalSize > 0) {
        // A file of one byte has no bytes 1 to 2; the refusal still gives its size.
        state_ = rsResolved;
        resume_ = true;
        lastModified_ = http.Response.LastModified;
        size_ = http.Response.FileTotalSize;
        fileName_ = GetDispositionFileName(http.Response.ContentDisposition);
        if (fileName_.empty()) fileName_ = TUrlCrack(address, true).FileName;
    } else if (status >= 500 && status <= 505) {
        state_ = rsNotResolved;
    } else if ((status >= 400 && status <= 405) || http.Response.FileTotalSize <= 0) {
        state_ = rsNoFile;
    }
    // After a stop no reason is written.
    if (state_ != rsResolved && !Stopping()) {
        failReason_ = CleanFailReason(HttpFailReason(http));
        if (failReason_.empty()) failReason_ = kNoSizeText;
    }
}

void TResolveUrl::ResolveFtp(const std::string&, const std::string& address) {
    // size_ ends as -1 when the login or size request failed, 0 for a file without a known size,
    // and the size otherwise.
    size_ = 0;
    TFtpClient* ftp;
    {
        std::lock_guard guard(clientLock_);
        ftp_ = std::make_unique<TFtpClient>();
        ftp = ftp_.get();
        if (RecvTimeOut != 0) ftp->RecvTimeOut = RecvTimeOut;
        ftp->Stopped = [this] { return Stopping(); };
    }
    TProxyConnectionInfo proxy;
    const bool proxied = DoGetProxy(pkFtp, proxy) != ptNone;
    const TUrlCrack url(address, true);
    fileName_ = url.FileName;
    ftp->Host = url.Host;
    ftp->Port = url.Port;
    ftp->UserName = url.UserName;
    ftp->PassWord = url.Password;
    const std::string remotePath = url.Path + url.ExtraInfo;
    if (proxied) applyProxy(proxy, ftp->ProxyParams);
    // Tried a few times, as an HTTP address is: a server may refuse a login while it is full. One
    // that still refuses the login or the file after that has said no.
    for (int attempt = 0; attempt < kResolveTries && !Stopping(); ++attempt) {
        if (attempt > 0 && !Pause(kTryPauseMs)) break;
        int refusal = 0;
        size_ = -1;
        if (ftp->Connect()) {
            size_ = ftp->GetFileSize(remotePath);
            if (size_ > 0) state_ = rsResolved;
            // Read before the resume probe replaces them.
            const std::string sizeError = ftp->LastError();
            if (size_ < 0) refusal = ftp->LastReplyCode();
            resume_ = ftp->SupportsResume();
            failReason_ =
                size_ > 0 ? std::string() : CleanFailReason(sizeError.empty() ? kNoSizeText : sizeError);
        } else {
            refusal = ftp->LastReplyCode();
            failReason_ = CleanFailReason(ftp->LastError());
        }
        ftp->Disconnect();
        // Found, or found without a size (the task decides about that one).
        if (size_ >= 0) break;
        // Not logged in, or no such file to read.
        if ((refusal == 530 || refusal == 550) && attempt + 1 == kResolveTries) state_ = rsNoFile;
    }
    // A stopped probe reports no reason, as FailReason promises.
    if (Stopping()) failReason_.clear();
}

void TResolveUrl::ResolveNetDisk(const std::string& address, const std::string&) {
    const std::string code = GetPickCodeFromUrl(address, true);
    TOrderBreak breaker;
    // The order request's client is reported through Track, so the destructor can disconnect it
    // while the lookup blocks.
    breaker.Track = [this](THTTPClient* client) {
        std::lock_guard guard(clientLock_);
        orderHttp_ = client;
    };
    breaker.Stopped = [this] { return Stopping(); };
    if (!VarroDiskOrder().GetPickCodeInfo(code, netDisk_, breaker)) {
        // A lookup that failed because of a stop leaves the state and reason untouched.
        if (Stopping()) return;
        state_ = rsNoFile;
        // Uses the service's own message when it gave one, otherwise the fixed reason for a silent
        // answer.
        failReason_ = CleanFailReason(netDisk_.Message.empty() ? kNetDiskSilentText : netDisk_.Message);
        return;
    }
    resume_ = true;
    fileName_ = netDisk_.FileName;
    // Mirrors only fill in the size; the file counts as resolved even if no mirror answers.
    if (!netDisk_.DownloadUrls.empty()) {
        THTTPClient& http = *NewHttp();
        http.HandleRedirects = true;
        // Here HEAD follows up to three redirects itself, unlike the HTTP probe, which follows
        // them one round at a time.
        http.RedirectMaximum = 3;
        http.Request.UserAgent = kNetDiskUserAgent;
        TProxyConnectionInfo proxy;
        if (DoGetProxy(pkHttp, proxy) != ptNone) {
            // Logs only the proxy host and port, never its user name or password.
            OutputDebugString(proxy.ProxyServer + " " + std::to_string(proxy.ProxyPort));
            applyProxy(proxy, http.ProxyParams);
        }
        for (const std::string& mirror : netDisk_.DownloadUrls) {
            if (Stopping()) return;
            // The first mirror that gives a positive size wins, and the rest are not asked.
            if (http.Head(mirror) && http.Response.FileTotalSize > 0) {
                netDisk_.FileSize = http.Response.FileTotalSize;
                break;
            }
        }
    }
    // The service's own size stands when no mirror gave one.
    size_ = netDisk_.FileSize;
    state_ = rsResolved;
}

}  // namespace sorrel
