// The HTTP/1.1 client: one request per connection (HEAD, GET or a form POST), the answer head parsed into
// TResponseHeaderInfo, the body streamed into the caller's stream with work events. Byte ranges, Basic
// authorisation, cookies kept per host, HTTP and SOCKS5 proxies, TLS for https. Redirects are left to
// the callers (Location is kept).
// Failures are results: Get and Head say whether the whole answer arrived, and LastError says why not
// in words for a user, until the next request.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/HttpCookie.h"
#include "common/HttpHead.h"
#include "common/ProxyUnit.h"
#include "common/SocketClient.h"
#include "common/Streams.h"
#include "common/UrlCrack.h"

namespace sorrel {

enum THTTPMethod : int { hmHead = 0, hmGet = 1, hmPost = 2 };

// The User-Agent every new request head carries, computed once per process.
const std::string& DefaultUserAgent();

class THeaderInfo {
public:
    THeaderInfo();
    // Forgets what belongs to one address; cookies, referrer, range and user agent stay.
    void Clear();

    int32_t Scheme = 0;
    uint16_t Port = 80;
    std::string Url, Host, Other, Accept, Cookie, Pragma, Referer, PostData, UserName, PassWord, UserAgent,
        Connection, ContentType, CacheControl, Authorization, RemoteFilePath, ProxyConnection,
        ProxyAuthorization;
    // Sent with a Range line only: the part is wanted only from this version of the file (a strong
    // ETag or a Last-Modified date); another version answers 200 with the whole file.
    std::string IfRange;
    int64_t ContentLength = 0;
    int64_t ContentRangeEnd = 0;
    int64_t ContentRangeStart = 0;
};

class THTTPClient {
public:
    THTTPClient();
    THTTPClient(const THTTPClient&) = delete;
    THTTPClient& operator=(const THTTPClient&) = delete;

    uint32_t BufSize() const { return bufSize_; }
    // Takes effect at the next read: a handler may ask while the bytes of the current one are still
    // being taken out of the buffer.
    void SetBufSize(uint32_t size);
    uint32_t RedirectMaximum = 15;
    bool HandleRedirects = false;
    THeaderInfo Request;
    TResponseHeaderInfo Response;
    TProxyConnectionInfo ProxyParams;
    uint32_t SendTimeOut = 60000;
    uint32_t RecvTimeOut = 60000;
    uint32_t ConnectTimeout = 30000;
    std::string CaFile;  // trusted for https in addition to the system store
    // Asked as each connection is made: true means the request was given up (see TClientSocket).
    std::function<bool()> Stopped;

    std::function<void(THTTPClient*)> OnConnected;
    // Get: runs once a 200 or 206 answer's head is read, before any of its body is taken; false refuses
    // the body, and the request fails.
    std::function<bool(THTTPClient*)> OnAnswerHead;
    TWorkBeginEvent OnWorkBegin;
    TWorkEvent OnWork;
    TWorkEndEvent OnWorkEnd;

    bool Connect(const std::string& address);
    // GET into the stream; the caller reads ResponseCode, Response and the stream. True only when a 200
    // or 206 answer's body arrived whole (a body cut short keeps what arrived but is a failure).
    bool Get(const std::string& address, TStream* stream);
    // True when the answer is 200.
    bool Head(const std::string& address);
    // The body as UTF-8 text; empty when Get failed.
    std::string GetText(const std::string& address);
    // One POST of the body (form-encoded, so ASCII) with Request.ContentType. The answer is the body of
    // a whole 200 answer as UTF-8 text; anything else (no connection, another status, a body cut short,
    // a time-out) leaves it empty, returns false and says why in LastError. No redirect is followed.
    bool Post(const std::string& address, const std::string& body, std::string& answer);
    // Post with the items joined by the delimiter as the body.
    bool PostStrings(const std::string& address, const std::vector<std::string>& items,
                     const std::string& delimiter, std::string& answer);
    // Asks for bytes 1 to 2; true on a 206 that says which part it holds.
    bool SupportsRange(const std::string& address);
    // Safe from another thread: breaks a transfer in progress.
    void Disconnect() { socket_.Disconnect(); }
    bool Connected() const { return socket_.Connected(); }
    int ResponseCode() const { return status_; }
    // Why the last request failed (connection, time-out, TLS, HTTP status, a bad answer); empty after
    // a success.
    const std::string& LastError() const { return lastError_; }
    // The answer's status as "HTTP 404 Not Found" (the code and the server's reason phrase); empty before
    // any answer.
    std::string StatusLine() const;
    // True when the last request's answer stalled: no data for RecvTimeOut.
    bool ReceiveTimedOut() const { return socket_.ReceiveTimedOut(); }

    // The request head for a method, the bytes as they would be sent; empty when a value cannot be sent.
    std::string BuildRequest(THTTPMethod method) const;

private:
    bool ThroughHttpProxy() const;
    bool Tunnelled() const;
    void SwitchCookies(const std::string& host);
    bool SendRequest(THTTPMethod method);
    bool ReadHead();
    void TakeCookies();
    bool Exchange(const std::string& address, THTTPMethod method);
    bool ReadBody(TStream& stream, bool rangeAsked);
    std::string BodyText(const TMemoryStream& body) const;
    // At most count bytes of the body; data points at them, in into or in the socket's own buffer (valid
    // until the next read).
    int ReadSome(char* into, int count, const char*& data);
    bool Fail(std::string reason);
    bool FailRead(int result, const std::string& what);
    std::string StatusText() const;
    // The read buffer, at the size last asked for.
    char* readBuffer();

    int status_ = 0;
    std::string lastError_;
    std::vector<char> buffer_;
    uint32_t bufSize_ = 8192;
    std::string pending_;  // body bytes that arrived with the head
    TClientSocket socket_;
    // Cookies by host; Request.Cookie is the current host's, swapped when the host changes.
    std::map<std::string, std::string> cookies_;
    std::map<std::string, TCookieJar> jars_;  // expiries, by host
    std::string cookieHost_;
    std::string cookieLeft_;  // Request.Cookie as the last request left it
};

}  // namespace sorrel
