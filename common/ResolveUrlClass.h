// TResolveUrl probes one download source on a thread of its own: whether it answers, the file's size
// and name, range or REST support, the address after redirects, and for net-disk pages the mirror
// addresses. GetUrlKind classifies any address.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/Common.h"
#include "common/ContentDisposition.h"
#include "common/ProxyUnit.h"
#include "common/ThreadEventClass.h"

namespace sorrel {

class THTTPClient;
class TFtpClient;

// 1 http, 2 https, 3 ftp, 4 net-disk file page, 5 file link, 6 to 8 other download managers' links,
// 0 anything else.
uint8_t GetUrlKind(const std::string& url);

class TResolveUrl {
public:
    enum : uint8_t { rsNotResolved = 0, rsNoFile = 1, rsResolved = 3 };

    TResolveUrl(const std::string& referrer, const std::string& url);
    // Asks the probe to stop, breaks its connections and waits for its thread: the object is freed only
    // when the probe is done.
    ~TResolveUrl();
    TResolveUrl(const TResolveUrl&) = delete;
    TResolveUrl& operator=(const TResolveUrl&) = delete;

    // Assigned before Start.
    TGetProxyEvent OnGetProxy;
    std::string CaFile;  // trusted for https in addition to the system store
    // A server that sends nothing for this long (ms; 0: the clients' own time-out) has failed the try.
    uint32_t RecvTimeOut = 0;
    // Assigned before Start: runs on the resolver's thread once the probe has ended (also when it was
    // stopped); the results are readable from then on. It must not free the resolver.
    std::function<void(TResolveUrl& sender)> OnTerminate;

    bool Start() { return thread_.Start(); }
    bool Finished() const { return thread_.Finished(); }
    void WaitFor() { thread_.WaitFor(); }

    // Readable at any time.
    uint8_t State() const { return state_.load(std::memory_order_acquire); }
    uint8_t Kind() const { return kind_; }
    const std::string& Referrer() const { return referrer_; }
    const std::string& Url() const { return url_; }

    // Readable once the thread has finished.
    const std::string& FinalUrl() const { return finalUrl_; }
    const std::string& FileName() const { return fileName_; }
    bool Resume() const { return resume_; }
    int64_t Size() const { return size_; }
    const std::string& LastModified() const { return lastModified_; }
    const TNewDown& NetDisk() const { return netDisk_; }
    // Why the source was refused for good (a redirect to an address that is not http, https or ftp);
    // empty otherwise.
    const std::string& Refusal() const { return refusal_; }
    // Why the probe found no file, in short ("HTTP 404 Not Found", a refused connection, a time-out, a
    // TLS refusal, the FTP server's reply line), never with a password; empty when resolved or stopped.
    const std::string& FailReason() const { return failReason_; }

private:
    void Execute(TThreadEvent& thread);
    void ResolveHttp(const std::string& referrer, std::string address);
    void ResolveFtp(const std::string& referrer, const std::string& address);
    void ResolveNetDisk(const std::string& address, const std::string& referrer);
    TProxyType DoGetProxy(int32_t kind, TProxyConnectionInfo& info) const;
    bool Stopping() const { return thread_.StopRequested(); }
    // Sleeps, waking early when the resolver is being freed; false then.
    bool Pause(int milliseconds);
    THTTPClient* NewHttp();
    void FreeClients();

    TThreadEvent thread_;
    std::mutex clientLock_;  // the clients exist only while a probe runs; the destructor breaks them
    std::unique_ptr<THTTPClient> http_;
    std::unique_ptr<TFtpClient> ftp_;
    THTTPClient* orderHttp_ = nullptr;  // the web API request's client while one runs
    std::mutex pauseLock_;
    std::condition_variable pauseWake_;

    std::string referrer_;
    std::string url_;
    uint8_t kind_ = 0;
    std::string finalUrl_;
    std::string fileName_;
    bool resume_ = true;
    int64_t size_ = 0;
    std::string lastModified_;
    std::string refusal_;
    std::string failReason_;
    std::atomic<uint8_t> state_{rsNotResolved};
    TNewDown netDisk_;
};

}  // namespace sorrel
