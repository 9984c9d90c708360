#include "common/HTTPClient.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "common/StrEnCoding.h"
#include "platform/CodePage.h"
#include "platform/Text.h"

namespace sorrel {

namespace {

constexpr size_t kHeadLimit = 64 * 1024;
constexpr size_t kChunkLineLimit = 4096;

bool HasLineBreak(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
}

bool ParseInt64(std::string_view text, int64_t& value) {
    const std::string t = TrimBlanks(text);
    const char* end = t.data() + t.size();
    auto [ptr, ec] = std::from_chars(t.data(), end, value);
    return ec == std::errc() && ptr == end && !t.empty();
}

// "bytes S-E/T": the start S, and the end E when given.
bool ParseContentRange(std::string_view text, int64_t& start, int64_t& end) {
    std::string t = TrimBlanks(text);
    if (AsciiLower(t.substr(0, 6)) == "bytes ") t = TrimBlanks(t.substr(6));
    const auto dash = t.find('-'), slash = t.find('/');
    if (dash == std::string::npos || slash == std::string::npos || slash < dash) return false;
    return ParseInt64(std::string_view(t).substr(0, dash), start) &&
           ParseInt64(std::string_view(t).substr(dash + 1, slash - dash - 1), end) && end >= start;
}

// De-chunks a body as it arrives; chunk sizes only say how much of what arrives is data.
class ChunkDecoder {
public:
    // Appends the data bytes of `in` to `out`; false once the body is complete or malformed.
    bool Feed(std::string_view in, std::string& out) {
        size_t i = 0;
        while (i < in.size() && !done_) {
            if (inData_) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, in.size() - i));
                out.append(in.data() + i, n);
                i += n;
                left_ -= n;
                if (left_ == 0) {
                    inData_ = false;
                    skipLine_ = true;
                }
                continue;
            }
            const char c = in[i++];
            if (c != '\n') {
                if (!skipLine_) line_ += c;
                if (line_.size() > kChunkLineLimit) done_ = true;
                continue;
            }
            if (skipLine_) {
                skipLine_ = false;
                continue;
            }
            StartChunk();
        }
        return !done_;
    }
    bool done() const { return done_; }

private:
    void StartChunk() {
        std::string size = TrimBlanks(line_.substr(0, line_.find(';')));
        line_.clear();
        uint64_t value = 0;
        const char* end = size.data() + size.size();
        auto [ptr, ec] = std::from_chars(size.data(), end, value, 16);
        if (ec != std::errc() || ptr != end || size.empty() || value == 0) {
            done_ = true;
            return;
        }
        left_ = value;
        inData_ = true;
    }

    std::string line_;
    uint64_t left_ = 0;
    bool inData_ = false;
    bool skipLine_ = false;
    bool done_ = false;
};

std::string ComputeUserAgent() {
    // No browser or Windows registry values exist here; these are the values used when they are missing.
    const char* browser = "6.0";
    const char* windows = "5.1";
    const char* platforms = ".NET CLR 2.0.50727; .NET CLR 3.5.30729; .NET CLR 3.0.30729";
    return std::string("Mozilla/4.0 (compatible; MSIE ") + browser + "; Windows NT " + windows + "; " +
           platforms + ")";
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
    buffer_.assign(std::max<uint32_t>(size, 1), 0);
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

bool THTTPClient::Connect(const std::string& address) {
    status_ = 0;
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
    if (crack.Host.empty() || (crack.Scheme != 3 && crack.Scheme != 4)) return false;
    Request.Url = url;
    Request.Port = crack.Port;
    Request.Host = crack.Host;
    Request.Scheme = crack.Scheme;
    Request.UserName = crack.UserName;
    Request.PassWord = crack.Password;
    // The fragment belongs to the reader, not to the server.
    const std::string extra = crack.ExtraInfo.substr(0, crack.ExtraInfo.find('#'));
    Request.RemoteFilePath = (crack.Path.empty() ? std::string("/") : crack.Path) + extra;
    if (HasLineBreak(Request.RemoteFilePath) || HasLineBreak(Request.Host)) return false;
    SwitchCookies(Request.Host);

    socket_.Host = Request.Host;
    socket_.Port = Request.Port;
    socket_.RecvTimeOut = RecvTimeOut;
    socket_.SendTimeOut = SendTimeOut;
    socket_.Proxy = &ProxyParams;
    socket_.Secure = Request.Scheme == 4 ? 1 : 0;
    socket_.CaFile = CaFile;
    if (!socket_.Connect(ConnectTimeout)) return false;
    if (OnConnected) OnConnected(this);
    return true;
}

std::string THTTPClient::BuildRequest(THTTPMethod method) const {
    static const char* const kMethods[] = {"HEAD", "GET", "POST"};
    const std::string name = kMethods[method];
    std::vector<std::string> lines;
    if (ThroughHttpProxy() && !Tunnelled()) {
        lines.push_back(name + " http://" + Request.Host + ":" + std::to_string(Request.Port) +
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
    if (!Request.Host.empty()) lines.push_back("Host: " + Request.Host);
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
    }
    if (method == hmPost) {
        if (Request.ContentLength >= 0)
            lines.push_back("Content-Length: " + std::to_string(Request.ContentLength));
        if (!Request.ContentType.empty()) lines.push_back("Content-Type: " + Request.ContentType);
    }
    if (!Request.Other.empty()) lines.push_back(Request.Other);
    if (!Request.Cookie.empty()) lines.push_back("Cookie: " + Request.Cookie);
    if (!Request.Referer.empty()) lines.push_back("Referer: " + Request.Referer);
    if (!Request.UserAgent.empty()) lines.push_back("User-Agent: " + Request.UserAgent);
    std::string text;
    for (const auto& line : lines) {
        // A line break inside a value would let it write headers of its own.
        if (HasLineBreak(line)) return {};
        text += line;
        text += "\r\n";
    }
    return text + "\r\n";
}

bool THTTPClient::SendRequest(THTTPMethod method) {
    const std::string text = BuildRequest(method);
    if (text.empty()) return false;
    const std::string bytes = Utf8ToOem(text);
    return socket_.SendAll(bytes.data(), bytes.size());
}

bool THTTPClient::ReadHead() {
    std::string raw;
    size_t end = std::string::npos, scanFrom = 0;
    while (end == std::string::npos) {
        if (raw.size() >= kHeadLimit) return false;
        const int n = socket_.Receive(buffer_.data(), static_cast<int>(std::min(buffer_.size(), kHeadLimit)));
        if (n <= 0) break;
        raw.append(buffer_.data(), static_cast<size_t>(n));
        // The head ends at an empty line, with or without CR.
        for (size_t i = scanFrom; i < raw.size(); ++i) {
            if (raw[i] != '\n') continue;
            if (i + 1 < raw.size() && raw[i + 1] == '\n')
                end = i + 2;
            else if (i + 2 < raw.size() && raw[i + 1] == '\r' && raw[i + 2] == '\n')
                end = i + 3;
            if (end != std::string::npos) break;
        }
        scanFrom = raw.size() >= 2 ? raw.size() - 2 : 0;
    }
    if (end == std::string::npos) end = raw.size();
    if (end > kHeadLimit) return false;
    pending_ = raw.substr(end);
    raw.resize(end);
    ParseHead(AnsiToUtf8(raw));
    return status_ != 0;
}

void THTTPClient::ParseHead(const std::string& head) {
    if (head.size() >= 12) {
        int code = 0;
        auto [ptr, ec] = std::from_chars(head.data() + 9, head.data() + 12, code);
        if (ec == std::errc() && ptr == head.data() + 12) status_ = code;
    }
    size_t start = 0;
    while (start < head.size()) {
        size_t nl = head.find('\n', start);
        if (nl == std::string::npos) nl = head.size();
        std::string line = head.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) Response.Header.push_back(line);
        start = nl + 1;
    }
    if (status_ == 0) return;
    auto field = [&](const char* name) -> std::string {
        const std::string want = AsciiLower(name);
        for (size_t i = 1; i < Response.Header.size(); ++i) {
            const std::string& line = Response.Header[i];
            const auto colon = line.find(':');
            if (colon != std::string::npos && AsciiLower(TrimBlanks(line.substr(0, colon))) == want)
                return TrimBlanks(line.substr(colon + 1));
        }
        return {};
    };
    Response.Date = field("Date");
    Response.Server = field("Server");
    Response.Location = field("Location");
    Response.Connection = field("Connection");
    Response.ContentType = field("Content-Type");
    Response.X_Powered_By = field("X-Powered-By");
    Response.LastModified = field("Last-Modified");
    Response.AcceptRanges = field("Accept-Ranges");
    Response.ContentRange = field("Content-Range");
    Response.ContentEncoding = field("Content-Encoding");
    Response.TransferEncoding = field("Transfer-Encoding");
    Response.ContentDisposition = field("Content-Disposition");
    int64_t length = 0;
    Response.HasContentLength = ParseInt64(field("Content-Length"), length) && length >= 0;
    Response.ContentLength = Response.HasContentLength ? length : 0;
    if (status_ == 200) {
        Response.FileTotalSize = Response.ContentLength;
    } else if (status_ == 206 || status_ == 416) {
        const auto slash = Response.ContentRange.find('/');
        int64_t total = 0;
        if (slash != std::string::npos && ParseInt64(Response.ContentRange.substr(slash + 1), total))
            Response.FileTotalSize = total;
    }
    // Answer cookies go in front of the host's cookie text and stay for its next requests.
    const std::string tag = "Set-Cookie:";
    for (size_t at = head.find(tag); at != std::string::npos; at = head.find(tag, at + tag.size())) {
        const size_t from = at + tag.size();
        const size_t eol = head.find('\n', from);
        std::string cookie =
            TrimBlanks(head.substr(from, eol == std::string::npos ? std::string::npos : eol - from));
        cookie = cookie.substr(0, cookie.find(';'));
        Request.Cookie = cookie + ";" + Request.Cookie;
    }
    cookieLeft_ = Request.Cookie;
}

bool THTTPClient::Exchange(const std::string& address, THTTPMethod method) {
    return Connect(address) && SendRequest(method) && ReadHead();
}

int THTTPClient::ReadSome(char* into, int count) {
    // A disconnect (from an event handler or another thread) ends the body, even with bytes in hand.
    if (!socket_.Connected()) return -1;
    if (!pending_.empty()) {
        const int n = static_cast<int>(std::min<size_t>(pending_.size(), static_cast<size_t>(count)));
        std::memcpy(into, pending_.data(), static_cast<size_t>(n));
        pending_.erase(0, static_cast<size_t>(n));
        return n;
    }
    return socket_.Receive(into, count);
}

void THTTPClient::Get(const std::string& address, TStream* stream) {
    if (!stream) return;
    if (Exchange(address, hmGet)) {
        const bool rangeAsked = Request.ContentRangeStart > 0 || Request.ContentRangeEnd > 0;
        ReadBody(*stream, rangeAsked);
    }
    Disconnect();
    cookieLeft_ = Request.Cookie;
}

void THTTPClient::ReadBody(TStream& stream, bool rangeAsked) {
    const int64_t start = Request.ContentRangeStart;
    const int64_t total = Response.FileTotalSize;
    if (rangeAsked && status_ != 206) return;
    if (total > 0 && start > total) {
        if (OnWorkBegin) OnWorkBegin(this, wmWrite, total);
        if (OnWork) OnWork(this, wmWrite, total);
        if (OnWorkEnd) OnWorkEnd(this, wmWrite);
        return;
    }
    if (status_ != 200 && status_ != 206) return;

    // How much body may come: a part that starts elsewhere than asked is not ours to write.
    bool bounded = Response.HasContentLength;
    int64_t limit = Response.ContentLength;
    if (status_ == 206) {
        int64_t partStart = 0, partEnd = 0;
        const bool parsed = ParseContentRange(Response.ContentRange, partStart, partEnd);
        if (!parsed || partStart != start) return;
        const int64_t partLength = partEnd - partStart + 1;
        limit = bounded ? std::min(limit, partLength) : partLength;
        bounded = true;
        if (Request.ContentRangeEnd > 0) limit = std::min(limit, Request.ContentRangeEnd - start + 1);
    }
    const bool chunked = AsciiLower(TrimBlanks(Response.TransferEncoding)) == "chunked";
    if (chunked) bounded = false;

    if (OnWorkBegin) OnWorkBegin(this, wmRead, rangeAsked ? Response.ContentLength : total);
    if (total < start) {
        if (OnWork) OnWork(this, wmRead, total);
        if (OnWorkEnd) OnWorkEnd(this, wmRead);
        return;
    }
    int64_t position = status_ == 206 && start > 0 ? start - 1 : 0;
    int64_t received = 0;
    if (OnWork) OnWork(this, wmRead, rangeAsked ? position : 0);
    ChunkDecoder decoder;
    std::string decoded;
    for (;;) {
        if (bounded && received >= limit) break;
        if (chunked && decoder.done()) break;
        int want = static_cast<int>(buffer_.size());
        if (bounded) want = static_cast<int>(std::min<int64_t>(want, limit - received));
        const int n = ReadSome(buffer_.data(), want);
        if (n < 1) break;
        received += n;
        const char* data = buffer_.data();
        int64_t count = n;
        if (chunked) {
            decoded.clear();
            decoder.Feed(std::string_view(buffer_.data(), static_cast<size_t>(n)), decoded);
            data = decoded.data();
            count = static_cast<int64_t>(decoded.size());
        }
        if (count > 0) position += stream.Write(data, count);
        // No yield between blocks: the scheduler preempts, and a yield per block costs a quarter of the
        // throughput on a busy machine.
        if (OnWork) OnWork(this, wmWrite, rangeAsked ? position : received);
    }
    if (OnWorkEnd) OnWorkEnd(this, wmRead);
}

bool THTTPClient::Head(const std::string& address) {
    const bool ok = Exchange(address, hmHead) && status_ == 200;
    Disconnect();
    cookieLeft_ = Request.Cookie;
    return ok;
}

std::string THTTPClient::GetText(const std::string& address) {
    TMemoryStream body;
    Get(address, &body);
    if (body.Size() == 0) return {};
    // Get has already taken a chunked body apart.
    if (AsciiLower(Response.ContentType).find("charset=utf-8") != std::string::npos) return body.Bytes();
    return AnsiToUtf8(body.Bytes());
}

bool THTTPClient::SupportsRange(const std::string& address) {
    Request.ContentRangeStart = 1;
    Request.ContentRangeEnd = 2;
    TMemoryStream scratch;
    Get(address, &scratch);
    return status_ == 206;
}

}  // namespace sorrel
