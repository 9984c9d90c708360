#include "common/HTTPClient.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/HttpHead.h"
#include "common/StrEnCoding.h"
#include "platform/CodePage.h"
#include "platform/DebugLog.h"
#include "platform/Text.h"

namespace sorrel {

namespace {

constexpr size_t kHeadLimit = 64 * 1024;
constexpr int kInterimLimit = 32;  // interim answers read past before the final one

bool HasLineBreak(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
}

// A host as it goes into a Host header or an absolute address: an IPv6 literal in brackets.
std::string HostText(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string Seconds(uint32_t ms) {
    return std::to_string((ms + 999) / 1000);
}

std::string ComputeUserAgent() {
    // No browser or Windows registry values exist here; these are the values used when they are missing.
    const char* browser = "6.0";
    const char* windows = "5.1";
    const char* platforms = ".NET CLR 2.0.50727; .NET CLR 3.5.30729; .NET CLR 3.0.30729";
    return std::string("Mozilla/4.0 (compatible; MSIE ") + browser + "; Windows NT " + windows + "; " +
           platforms + ")";
}

// The reason phrase after "HTTP/1.1 404" in the status line, with a blank before it; empty when none.
std::string PhraseOf(const TResponseHeaderInfo& response) {
    if (response.Header.empty() || response.Header[0].size() <= 12) return {};
    const std::string phrase = TrimBlanks(response.Header[0].substr(12));
    return phrase.empty() ? phrase : " " + phrase;
}

}  // namespace

const std::string& DefaultUserAgent() {
    static const std::string agent = ComputeUserAgent();
    return agent;
}

THeaderInfo::THeaderInfo()
    : Accept("*/*"),
      Pragma("no-cache"),
      UserAgent(DefaultUserAgent()),
      Connection("Keep-Alive"),
      ContentType("application/x-www-form-urlencoded"),
      CacheControl("no-cache"),
      ProxyConnection("Keep-Alive") {}

void THeaderInfo::Clear() {
    Url.clear();
    Host.clear();
    UserName.clear();
    PassWord.clear();
    Authorization.clear();
    RemoteFilePath.clear();
    ProxyAuthorization.clear();
    Port = 80;
}

THTTPClient::THTTPClient() : buffer_(8192) {}

void THTTPClient::SetBufSize(uint32_t size) {
    bufSize_ = std::max<uint32_t>(size, 1);
}

char* THTTPClient::readBuffer() {
    if (buffer_.size() != bufSize_) buffer_.assign(bufSize_, 0);
    return buffer_.data();
}

bool THTTPClient::ThroughHttpProxy() const {
    return ProxyParams.ProxyType == ptHTTP && !ProxyParams.ProxyServer.empty();
}

bool THTTPClient::Tunnelled() const {
    return ThroughHttpProxy() && Request.Scheme == 4;
}

void THTTPClient::SwitchCookies(const std::string& host) {
    const std::string key = AsciiLower(host);
    if (key == cookieHost_) return;
    if (Request.Cookie == cookieLeft_) {
        if (!cookieHost_.empty()) cookies_[cookieHost_] = Request.Cookie;
        const auto kept = cookies_.find(key);
        Request.Cookie = kept == cookies_.end() ? std::string() : kept->second;
    } else if (!cookieHost_.empty()) {
        // The caller set a cookie text for this request; the previous host keeps its own.
        cookies_[cookieHost_] = cookieLeft_;
    }
    cookieHost_ = key;
}

bool THTTPClient::Fail(std::string reason) {
    lastError_ = std::move(reason);
    return false;
}

std::string THTTPClient::StatusText() const {
    return "The server answered " + std::to_string(status_) + PhraseOf(Response) + ".";
}

std::string THTTPClient::StatusLine() const {
    return status_ == 0 ? std::string() : "HTTP " + std::to_string(status_) + PhraseOf(Response);
}

bool THTTPClient::Connect(const std::string& given) {
    // A copy: the caller may pass a field of this client (Response.Location), which is cleared below.
    const std::string address = given;
    status_ = 0;
    lastError_.clear();
    pending_.clear();
    Response.Clear();
    Request.Clear();
    socket_.Disconnect();
    const std::string lower = AsciiLower(address);
    const std::string url =
        lower.find("http://") == std::string::npos && lower.find("https://") == std::string::npos
            ? "http://" + address
            : address;
    TUrlCrack crack(url, false);
    if (crack.Host.empty() || (crack.Scheme != 3 && crack.Scheme != 4))
        return Fail("The address is not a web address.");
    Request.Url = url;
    Request.Port = crack.Port;
    Request.Host = crack.Host;
    Request.Scheme = crack.Scheme;
    // Credentials in an address are written percent-encoded ("pa%40ss" for "pa@ss").
    Request.UserName = PercentDecode(crack.UserName);
    Request.PassWord = PercentDecode(crack.Password);
    // The fragment belongs to the reader, not to the server.
    const std::string extra = crack.ExtraInfo.substr(0, crack.ExtraInfo.find('#'));
    const std::string target = (crack.Path.empty() ? std::string("/") : crack.Path) + extra;
    if (HasLineBreak(target) || HasLineBreak(Request.Host)) return Fail("The address contains a line break.");
    // Servers expect a target in UTF-8, percent-encoded, as browsers send it.
    Request.RemoteFilePath = EncodeRequestTarget(target);
    SwitchCookies(Request.Host);
    jars_[cookieHost_].DropExpired(TCookieClock::now(), Request.Cookie);

    socket_.Host = Request.Host;
    socket_.Port = Request.Port;
    socket_.RecvTimeOut = RecvTimeOut;
    socket_.SendTimeOut = SendTimeOut;
    socket_.Proxy = &ProxyParams;
    socket_.Secure = Request.Scheme == 4 ? 1 : 0;
    socket_.CaFile = CaFile;
    socket_.Stopped = Stopped;
    if (!socket_.Connect(ConnectTimeout)) {
        // The socket names the step that failed: refused, no answer in time, TLS, the proxy.
        const std::string reason = socket_.LastError();
        return Fail("Could not connect to " + HostText(Request.Host) + ":" + std::to_string(Request.Port) +
                    (reason.empty() ? std::string() : ": " + reason) + ".");
    }
    if (OnConnected) OnConnected(this);
    return true;
}

std::string THTTPClient::BuildRequest(THTTPMethod method) const {
    static const char* const kMethods[] = {"HEAD", "GET", "POST"};
    const std::string name = kMethods[method];
    std::vector<std::string> lines;
    if (ThroughHttpProxy() && !Tunnelled()) {
        lines.push_back(name + " http://" + HostText(Request.Host) + ":" + std::to_string(Request.Port) +
                        Request.RemoteFilePath + " HTTP/1.1");
        lines.push_back("Proxy-Connection: " + Request.ProxyConnection);
        if (ProxyParams.BasicAuthentication)
            lines.push_back("Proxy-Authorization: Basic " +
                            Base64EncodeString(ProxyParams.ProxyUsername + ":" + ProxyParams.ProxyPassword));
    } else {
        lines.push_back(name + " " + Request.RemoteFilePath + " HTTP/1.1");
        if (method != hmHead && !Request.Connection.empty())
            lines.push_back("Connection: " + Request.Connection);
    }
    if (!Request.UserName.empty())
        lines.push_back("Authorization: Basic " +
                        Base64EncodeString(Request.UserName + ":" + Request.PassWord));
    // The port is part of the host the server builds its own addresses from (redirects).
    const uint16_t defaultPort = Request.Scheme == kSchemeHttps ? 443 : 80;
    if (!Request.Host.empty())
        lines.push_back("Host: " + HostText(Request.Host) +
                        (Request.Port != defaultPort ? ":" + std::to_string(Request.Port) : std::string()));
    if (!Request.Accept.empty()) lines.push_back("Accept: " + Request.Accept);
    if (!Request.Pragma.empty()) lines.push_back("Pragma: " + Request.Pragma);
    if (!Request.CacheControl.empty()) lines.push_back("Cache-Control: " + Request.CacheControl);
    if (method != hmPost && (Request.ContentRangeStart > 0 || Request.ContentRangeEnd > 0)) {
        std::string range = "Range: bytes=" + std::to_string(Request.ContentRangeStart) + "-";
        if (Request.ContentRangeEnd != 0)
            range += std::to_string(Request.ContentRangeEnd);
        else if (Response.FileTotalSize > 0)
            range += std::to_string(Response.FileTotalSize - 1);
        lines.push_back(range);
        if (!Request.IfRange.empty()) lines.push_back("If-Range: " + Request.IfRange);
    }
    if (method == hmPost) {
        if (Request.ContentLength >= 0)
            lines.push_back("Content-Length: " + std::to_string(Request.ContentLength));
        if (!Request.ContentType.empty()) lines.push_back("Content-Type: " + Request.ContentType);
    }
    if (!Request.Other.empty()) lines.push_back(Request.Other);
    // Cookies go as the browser or the server stored them, bytes unchanged (the other lines are sent in
    // the system's code page), and in a bounded header: one that would make the head too large for the
    // server is left out.
    const size_t cookieLine = lines.size();
    if (!Request.Cookie.empty()) {
        std::string left;
        const std::string cookie = Request.Cookie.size() <= kMaxCookieHeaderBytes
                                       ? Request.Cookie
                                       : BoundedCookieHeader(Request.Cookie, kMaxCookieHeaderBytes, &left);
        if (!left.empty())
            OutputDebugString("[Sorrel] Cookies left out of the request to " + HostText(Request.Host) +
                              " (the header would pass " + std::to_string(kMaxCookieHeaderBytes) +
                              " bytes): " + left);
        if (!cookie.empty()) lines.push_back("Cookie: " + cookie);
    }
    if (!Request.Referer.empty()) lines.push_back("Referer: " + Request.Referer);
    if (!Request.UserAgent.empty()) lines.push_back("User-Agent: " + Request.UserAgent);
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        // A line break inside a value would let it write headers of its own.
        if (HasLineBreak(lines[i])) return {};
        const bool cookie = i == cookieLine && !Request.Cookie.empty() && lines[i].starts_with("Cookie: ");
        text += cookie ? lines[i] : Utf8ToOem(lines[i]);
        text += "\r\n";
    }
    return text + "\r\n";
}

bool THTTPClient::SendRequest(THTTPMethod method) {
    const std::string bytes = BuildRequest(method);
    if (bytes.empty()) return Fail("A request value contains a line break.");
    if (!socket_.SendAll(bytes.data(), bytes.size()))
        return Fail("Could not send the request to " + HostText(Request.Host) + ".");
    return true;
}

bool THTTPClient::ReadHead() {
    std::string raw;
    // Interim answers (100 Continue, 103 Early Hints...) are read past to the final one; a server that
    // sends nothing else is not waited for without end.
    for (int interim = 0;; ++interim) {
        if (interim > kInterimLimit) return Fail("The server sent only interim answers.");
        size_t end = FindHeadEnd(raw);
        int n = 0;
        while (end == std::string::npos) {
            if (raw.size() >= kHeadLimit) return Fail("The server's answer head is too large.");
            char* into = readBuffer();
            n = socket_.Receive(into, static_cast<int>(std::min(buffer_.size(), kHeadLimit)));
            if (n <= 0) break;
            const size_t scanFrom = raw.size() >= 3 ? raw.size() - 3 : 0;
            raw.append(into, static_cast<size_t>(n));
            end = FindHeadEnd(raw, scanFrom);
        }
        if (end == std::string::npos) {
            if (raw.empty()) return FailRead(n, "The server did not answer");
            end = raw.size();  // a head cut short is read as far as it goes
        }
        if (end > kHeadLimit) return Fail("The server's answer head is too large.");
        if (IsInterimHead(std::string_view(raw).substr(0, end))) {
            raw.erase(0, end);
            continue;
        }
        pending_ = raw.substr(end);
        raw.resize(end);
        std::string error;
        status_ = ParseResponseHead(raw, Response, error);
        if (status_ == 0) return Fail(error);
        TakeCookies();
        return true;
    }
}

void THTTPClient::TakeCookies() {
    // The answer's cookies replace those of the same name and stay for the host's next requests.
    const auto now = TCookieClock::now();
    TCookieJar& jar = jars_[cookieHost_];
    for (const std::string& value : HeaderValues(Response.Header, "Set-Cookie")) {
        TSetCookie cookie;
        if (ParseSetCookie(value, now, cookie)) jar.Apply(cookie, Request.Cookie);
    }
    cookieLeft_ = Request.Cookie;
}

bool THTTPClient::FailRead(int result, const std::string& what) {
    if (!socket_.Connected()) return Fail("The transfer was stopped.");
    if (result == 0) return Fail(what + ": the server closed the connection.");
    return Fail(what + " within " + Seconds(RecvTimeOut) + " seconds.");
}

bool THTTPClient::Exchange(const std::string& address, THTTPMethod method) {
    return Connect(address) && SendRequest(method) && ReadHead();
}

int THTTPClient::ReadSome(char* into, int count, const char*& data) {
    data = into;
    // A disconnect (from an event handler or another thread) ends the body, even with bytes in hand.
    if (!socket_.Connected()) return -1;
    if (!pending_.empty()) {
        const int n = static_cast<int>(std::min<size_t>(pending_.size(), static_cast<size_t>(count)));
        std::memcpy(into, pending_.data(), static_cast<size_t>(n));
        pending_.erase(0, static_cast<size_t>(n));
        return n;
    }
    return socket_.Receive(into, count, data);
}

bool THTTPClient::Get(const std::string& address, TStream* stream) {
    if (!stream) return false;
    bool ok = false;
    if (Exchange(address, hmGet)) {
        const bool rangeAsked = Request.ContentRangeStart > 0 || Request.ContentRangeEnd > 0;
        if ((status_ == 200 || status_ == 206) && OnAnswerHead && !OnAnswerHead(this))
            ok = Fail("The answer was refused: it is of another version of the file.");
        else
            ok = ReadBody(*stream, rangeAsked);
    }
    Disconnect();
    cookieLeft_ = Request.Cookie;
    return ok;
}

bool THTTPClient::ReadBody(TStream& stream, bool rangeAsked) {
    const int64_t start = Request.ContentRangeStart;
    const int64_t end = Request.ContentRangeEnd;
    const int64_t total = Response.FileTotalSize;
    const bool chunked = AsciiLower(TrimBlanks(Response.TransferEncoding)) == "chunked";
    // A range from the start answered with the whole file is what was asked when the file is no longer
    // than the range.
    const bool wholeForRange = rangeAsked && status_ == 200 && start == 0 && end > 0 && !chunked &&
                               Response.HasContentLength && Response.ContentLength <= end + 1;
    if (rangeAsked && status_ != 206 && !wholeForRange)
        return Fail(status_ == 200 ? "The server sends only the whole file, not the part asked."
                                   : StatusText());
    if (total > 0 && start > total) {
        if (OnWorkBegin) OnWorkBegin(this, wmWrite, total);
        if (OnWork) OnWork(this, wmWrite, total);
        if (OnWorkEnd) OnWorkEnd(this, wmWrite);
        return Fail("The part asked starts past the end of the file.");
    }
    if (status_ != 200 && status_ != 206) return Fail(StatusText());

    // How much body may come: a part that starts elsewhere than asked is not ours to write.
    bool bounded = Response.HasContentLength;
    int64_t limit = Response.ContentLength;
    if (status_ == 206) {
        TContentRange part;
        if (!ParseContentRange(Response.ContentRange, part) || part.Start < 0)
            return Fail("The server's answer does not say which part of the file it holds.");
        if (part.Start != start) return Fail("The server sent another part of the file than the one asked.");
        limit = bounded ? std::min(limit, part.Length()) : part.Length();
        bounded = true;
        // Both are at least `start`, so neither difference overflows.
        if (end > 0 && end >= start && end - start < limit) limit = end - start + 1;
    }
    if (chunked) bounded = false;

    if (OnWorkBegin) OnWorkBegin(this, wmRead, rangeAsked ? Response.ContentLength : total);
    if (total < start) {
        if (OnWork) OnWork(this, wmRead, total);
        if (OnWorkEnd) OnWorkEnd(this, wmRead);
        return Fail("The server did not say how large the file is.");
    }
    int64_t position = status_ == 206 && start > 0 ? start - 1 : 0;
    int64_t received = 0;
    if (OnWork) OnWork(this, wmRead, rangeAsked ? position : 0);
    THttpChunkDecoder decoder;
    std::string decoded;
    bool complete = false;
    int last = 0;
    for (;;) {
        if (bounded && received >= limit) {
            complete = true;
            break;
        }
        if (chunked && decoder.state() != THttpChunkDecoder::State::Reading) {
            complete = decoder.state() == THttpChunkDecoder::State::Done;
            break;
        }
        char* const readInto = readBuffer();
        int want = static_cast<int>(buffer_.size());
        if (bounded) want = static_cast<int>(std::min<int64_t>(want, limit - received));
        const char* data = nullptr;
        // A stream that lends room gets the bytes straight from the socket, in large reads.
        int64_t room = bounded ? std::min(limit - received, kStreamRoomBytes) : kStreamRoomBytes;
        uint8_t* into = chunked || !pending_.empty() ? nullptr : stream.Room(room);
        if (into)
            last = socket_.Connected() ? socket_.ReceiveInto(into, static_cast<int>(room)) : -1;
        else
            last = ReadSome(readInto, want, data);
        if (last < 1) {
            // Without a length or chunks only the close of the connection ends the body.
            complete = last == 0 && !bounded && !chunked && socket_.Connected();
            break;
        }
        received += last;
        int64_t count = last;
        if (chunked) {
            decoded.clear();
            decoder.Feed(std::string_view(data, static_cast<size_t>(last)), decoded);
            data = decoded.data();
            count = static_cast<int64_t>(decoded.size());
        }
        if (count > 0) {
            const int64_t written = into ? stream.Commit(count) : stream.Write(data, count);
            position += written;
            if (written != count) {
                if (OnWorkEnd) OnWorkEnd(this, wmRead);
                return Fail("The received data could not be stored.");
            }
        }
        // No yield between blocks: the scheduler preempts, and a yield per block costs a quarter of the
        // throughput on a busy machine.
        if (OnWork) OnWork(this, wmWrite, rangeAsked ? position : received);
    }
    if (OnWorkEnd) OnWorkEnd(this, wmRead);
    if (complete) return true;
    if (chunked && decoder.state() == THttpChunkDecoder::State::Malformed)
        return Fail("The server's chunked answer is malformed.");
    std::string what = "The answer ended early (" + std::to_string(received) + " bytes";
    if (bounded) what += " of " + std::to_string(limit);
    what += " received)";
    if (last == 0 && socket_.Connected()) return Fail(what + ": the server closed the connection.");
    if (!socket_.Connected()) return Fail("The transfer was stopped.");
    return Fail(what + ": no data arrived within " + Seconds(RecvTimeOut) + " seconds.");
}

bool THTTPClient::Head(const std::string& address) {
    bool ok = Exchange(address, hmHead);
    if (ok && status_ != 200) ok = Fail(StatusText());
    Disconnect();
    cookieLeft_ = Request.Cookie;
    return ok;
}

std::string THTTPClient::BodyText(const TMemoryStream& body) const {
    // The body has already been taken apart when it came chunked.
    if (AsciiLower(Response.ContentType).find("charset=utf-8") != std::string::npos) return body.Bytes();
    return AnsiToUtf8(body.Bytes());
}

std::string THTTPClient::GetText(const std::string& address) {
    TMemoryStream body;
    // A text cut short would be read as a whole one (half a JSON answer): none is better.
    if (!Get(address, &body) || body.Size() == 0) return {};
    return BodyText(body);
}

bool THTTPClient::Post(const std::string& address, const std::string& body, std::string& answer) {
    answer.clear();
    Request.ContentLength = static_cast<int64_t>(body.size());
    TMemoryStream received;
    bool ok = Connect(address) && SendRequest(hmPost);
    if (ok && !body.empty() && !socket_.SendAll(body.data(), body.size()))
        ok = Fail("Could not send the request to " + HostText(Request.Host) + ".");
    // Only a whole 200 answer is an answer: an error page or half a text is a failure with its reason.
    ok = ok && ReadHead() && ReadBody(received, false);
    if (ok && status_ != 200) ok = Fail(StatusText());
    Disconnect();
    cookieLeft_ = Request.Cookie;
    if (ok) answer = BodyText(received);
    return ok;
}

bool THTTPClient::PostStrings(const std::string& address, const std::vector<std::string>& items,
                              const std::string& delimiter, std::string& answer) {
    std::string body;
    for (size_t i = 0; i < items.size(); ++i)
        body += (i == 0 ? "" : delimiter) + items[i];
    return Post(address, body, answer);
}

bool THTTPClient::SupportsRange(const std::string& address) {
    Request.ContentRangeStart = 1;
    Request.ContentRangeEnd = 2;
    TMemoryStream scratch;
    Get(address, &scratch);
    // A 206 that does not say which part it holds cannot be trusted with parts.
    TContentRange part;
    return status_ == 206 && ParseContentRange(Response.ContentRange, part) && part.Start >= 0;
}

}  // namespace sorrel
