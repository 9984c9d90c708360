#include "common/HTTPClient.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "common/ContentDisposition.h"
#include "common/StrEnCoding.h"
#include "platform/CodePage.h"
#include "platform/Text.h"
#include "support/BitingStream.h"
#include "support/TestServers.h"

namespace sorrel {
namespace {

using test::HttpProxyServer;
using test::NginxServer;
using test::PatternSlice;
using test::ScriptedServer;
using test::SocksServer;
using test::TempFolder;
using test::TestCa;

constexpr uint64_t kFileSize = 300 * 1024 + 7;
const std::string kGbkName = "\xe4\xb8\xad\xe6\x96\x87\xe6\x96\x87\xe4\xbb\xb6.zip";  // a Chinese file name

struct Event {
    char kind;  // 'b'egin, 'w'ork, 'e'nd
    int mode;
    int64_t count;
    bool operator==(const Event&) const = default;
};

// Records the work events of a client.
struct Events {
    std::vector<Event> list;
    void Attach(THTTPClient& client) {
        client.OnWorkBegin = [this](void*, int mode, int64_t max) { list.push_back({'b', mode, max}); };
        client.OnWork = [this](void*, int mode, int64_t count) { list.push_back({'w', mode, count}); };
        client.OnWorkEnd = [this](void*, int mode) { list.push_back({'e', mode, 0}); };
    }
    std::string Kinds() const {
        std::string s;
        for (const auto& e : list)
            s += e.kind;
        return s;
    }
};

// One nginx (http and https) and its files for the whole suite.
class Http : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        certs_ = new TempFolder;
        ca_ = new TestCa(certs_->path());
        nginx_ =
            new NginxServer(ca_, {{"named.bin", "attachment; filename=\"" + Utf8ToAnsi(kGbkName) + "\""}});
        test::WritePatternFile(nginx_->www() / "file.bin", kFileSize);
        test::WritePatternFile(nginx_->www() / "named.bin", 100);
        test::WriteFile(nginx_->www() / "empty.bin", "");
        std::string text;
        for (int i = 0; i < 3000; ++i)
            text += "line " + std::to_string(i) + "\n";
        test::WriteFile(nginx_->www() / "text.txt", text);
    }
    static void TearDownTestSuite() {
        delete nginx_;
        delete ca_;
        delete certs_;
    }

    THTTPClient& Client() {
        client_.RecvTimeOut = 10000;
        client_.CaFile = ca_->caCert.string();
        return client_;
    }
    std::string Fetch(const std::string& url) {
        TMemoryStream body;
        Client().Get(url, &body);
        return body.Bytes();
    }

    static TempFolder* certs_;
    static TestCa* ca_;
    static NginxServer* nginx_;
    THTTPClient client_;
};

TempFolder* Http::certs_ = nullptr;
TestCa* Http::ca_ = nullptr;
NginxServer* Http::nginx_ = nullptr;

TEST_F(Http, WholeFileWithEvents) {
    Events events;
    events.Attach(Client());
    EXPECT_EQ(Fetch(nginx_->Url("/files/file.bin")), PatternSlice(0, kFileSize));
    EXPECT_EQ(client_.ResponseCode(), 200);
    EXPECT_EQ(client_.Response.FileTotalSize, static_cast<int64_t>(kFileSize));
    EXPECT_FALSE(client_.Connected());
    ASSERT_GE(events.list.size(), 4u);
    EXPECT_EQ(events.list.front(), (Event{'b', 0, static_cast<int64_t>(kFileSize)}));
    EXPECT_EQ(events.list[1], (Event{'w', 0, 0}));
    EXPECT_EQ(events.list[events.list.size() - 2], (Event{'w', 1, static_cast<int64_t>(kFileSize)}));
    EXPECT_EQ(events.list.back(), (Event{'e', 0, 0}));
}

// The speed limit's handler changes the client's buffer size between the pieces it is handed, while
// the rest of a read may still be in that buffer: what the stream takes is still what arrived.
TEST_F(Http, ABufferSizeChangedWhileAReadIsTakenKeepsItsBytes) {
    for (const bool lend : {false, true}) {
        SCOPED_TRACE(lend ? "room lent" : "written");
        THTTPClient& client = Client();
        test::TBitingStream body(700, lend);
        uint32_t step = 0;
        body.AfterBite = [&] { client.SetBufSize(step++ % 2 ? 8192 : 16384); };
        ASSERT_TRUE(client.Get(nginx_->Url("/files/file.bin"), &body)) << client.LastError();
        EXPECT_EQ(body.Bytes(), PatternSlice(0, kFileSize));
    }
}

TEST_F(Http, RangesAndTheirLimits) {
    struct Case {
        int64_t start, end;
        int status;
        std::string body;
    } cases[] = {
        {1000, 0, 206, PatternSlice(1000, kFileSize - 1000)},
        {1000, 1999, 206, PatternSlice(1000, 1000)},
        {static_cast<int64_t>(kFileSize) - 1, 0, 206, PatternSlice(kFileSize - 1, 1)},
        {static_cast<int64_t>(kFileSize) + 10, 0, 416, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        THTTPClient& client = Client();
        client.Request.ContentRangeStart = c.start;
        client.Request.ContentRangeEnd = c.end;
        EXPECT_EQ(Fetch(nginx_->Url("/files/file.bin")), c.body);
        EXPECT_EQ(client.ResponseCode(), c.status);
        EXPECT_EQ(client.Response.FileTotalSize, static_cast<int64_t>(kFileSize));
    }
}

TEST_F(Http, RangeSetWhenConnectedIsAskedAndDisconnectInAHandlerStops) {
    THTTPClient& client = Client();
    client.OnConnected = [](THTTPClient* c) { c->Request.ContentRangeStart = 100; };
    EXPECT_EQ(Fetch(nginx_->Url("/files/file.bin")), PatternSlice(100, kFileSize - 100));
    EXPECT_EQ(client.ResponseCode(), 206);

    // A handler that breaks the connection ends the body at once, also with bytes already in hand.
    client.OnWork = [&](void*, int mode, int64_t) {
        if (mode == 1) client.Disconnect();
    };
    const std::string part = Fetch(nginx_->Url("/files/file.bin"));
    EXPECT_LE(part.size(), client.BufSize());
    EXPECT_EQ(part, PatternSlice(100, part.size()));
}

TEST_F(Http, EmptyFileEndsAtOnce) {
    Events events;
    events.Attach(Client());
    client_.RecvTimeOut = 60000;  // the connection stays open: only the length ends the body
    EXPECT_EQ(Fetch(nginx_->Url("/files/empty.bin")), "");
    EXPECT_EQ(client_.ResponseCode(), 200);
    EXPECT_EQ(events.Kinds(), "bwe");
}

TEST_F(Http, HeadRedirectAndMissing) {
    THTTPClient& client = Client();
    EXPECT_TRUE(client.Head(nginx_->Url("/files/file.bin")));
    EXPECT_EQ(client.Response.ContentLength, static_cast<int64_t>(kFileSize));
    EXPECT_EQ(client.Response.AcceptRanges, "bytes");
    EXPECT_FALSE(client.Head(nginx_->Url("/files/none.bin")));
    EXPECT_EQ(client.ResponseCode(), 404);
    Events events;
    events.Attach(client);
    EXPECT_EQ(Fetch(nginx_->Url("/moved/file.bin")), "");
    EXPECT_EQ(client.ResponseCode(), 302);
    EXPECT_NE(client.Response.Location.find("/files/file.bin"), std::string::npos);
    EXPECT_TRUE(events.list.empty());
}

TEST_F(Http, ChunkedBodyIsDechunkedInGetAndGetText) {
    const std::string text = test::ReadFile(nginx_->www() / "text.txt");
    EXPECT_EQ(Fetch(nginx_->Url("/chunked/text.txt")), text);
    EXPECT_EQ(client_.Response.TransferEncoding, "chunked");
    EXPECT_EQ(Client().GetText(nginx_->Url("/chunked/text.txt")), text);
}

TEST_F(Http, GbkFileNameInContentDispositionSurvives) {
    EXPECT_TRUE(Client().Head(nginx_->Url("/attach/named.bin")));
    EXPECT_EQ(client_.Response.ContentDisposition, "attachment; filename=\"" + kGbkName + "\"");
}

TEST_F(Http, SupportsRangeLeavesTheProbeRangeSet) {
    THTTPClient& client = Client();
    EXPECT_TRUE(client.SupportsRange(nginx_->Url("/files/file.bin")));
    EXPECT_EQ(client.Request.ContentRangeStart, 1);
    EXPECT_EQ(client.Request.ContentRangeEnd, 2);
    EXPECT_EQ(Fetch(nginx_->Url("/files/file.bin")), PatternSlice(1, 2));
}

TEST_F(Http, TlsChecksTheCertificateAndTheName) {
    EXPECT_EQ(Fetch(nginx_->TlsUrl("/files/file.bin")), PatternSlice(0, kFileSize));
    EXPECT_EQ(client_.ResponseCode(), 200);
    Client().Request.ContentRangeStart = 5000;
    EXPECT_EQ(Fetch(nginx_->TlsUrl("/files/file.bin")), PatternSlice(5000, kFileSize - 5000));
    client_.Request.ContentRangeStart = 0;

    // Not trusted without the test authority; not valid for a name the certificate does not carry.
    THTTPClient untrusted;
    TMemoryStream body;
    EXPECT_FALSE(untrusted.Get(nginx_->TlsUrl("/files/file.bin"), &body));
    EXPECT_EQ(untrusted.ResponseCode(), 0);
    EXPECT_NE(untrusted.LastError().find("TLS handshake with localhost failed"), std::string::npos)
        << untrusted.LastError();
    const std::string byAddress =
        "https://127.0.0.1:" + std::to_string(nginx_->tlsPort()) + "/files/file.bin";
    EXPECT_EQ(Fetch(byAddress), "");
    EXPECT_EQ(client_.ResponseCode(), 0);
}

TEST_F(Http, DisconnectFromAnotherThreadEndsTheTransfer) {
    constexpr int64_t kBig = 16 << 20;  // four seconds at the slow location's rate
    test::WritePatternFile(nginx_->www() / "big.bin", kBig);
    THTTPClient& client = Client();
    std::promise<void> started;
    std::atomic<bool> once{false};
    client.OnWork = [&](void*, int mode, int64_t) {
        if (mode == 1 && !once.exchange(true)) started.set_value();
    };
    TMemoryStream body;
    auto running = std::async(std::launch::async, [&] { client.Get(nginx_->Url("/slow/big.bin"), &body); });
    started.get_future().wait();
    client.Disconnect();
    ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_LT(body.Size(), kBig);
    EXPECT_EQ(body.Bytes(), PatternSlice(0, static_cast<size_t>(body.Size())));
}

TEST_F(Http, ThroughHttpProxyWithBasicAuthentication) {
    HttpProxyServer proxy("bob", "pa55", {nginx_->tlsPort()});
    THTTPClient& client = Client();
    client.ProxyParams.ProxyType = ptHTTP;
    client.ProxyParams.ProxyServer = "127.0.0.1";
    client.ProxyParams.ProxyPort = proxy.port();
    client.ProxyParams.ProxyUsername = "bob";
    client.ProxyParams.ProxyPassword = "pa55";
    client.ProxyParams.BasicAuthentication = true;
    EXPECT_EQ(Fetch(nginx_->Url("/files/file.bin")), PatternSlice(0, kFileSize));
    client.Request.ContentRangeStart = 300;
    EXPECT_EQ(Fetch(nginx_->TlsUrl("/files/file.bin")), PatternSlice(300, kFileSize - 300));
    EXPECT_EQ(client.ResponseCode(), 206);
    client.Request.ContentRangeStart = 0;

    client.ProxyParams.ProxyPassword = "wrong";
    EXPECT_EQ(Fetch(nginx_->Url("/files/file.bin")), "");
    EXPECT_TRUE(client.ResponseCode() == 401 || client.ResponseCode() == 407) << client.ResponseCode();
    EXPECT_EQ(Fetch(nginx_->TlsUrl("/files/file.bin")), "");
    EXPECT_EQ(client.ResponseCode(), 0);
}

TEST_F(Http, ThroughSocks5) {
    SocksServer proxy("carol", "pw");
    THTTPClient& client = Client();
    client.ProxyParams.ProxyType = ptSocket5;
    client.ProxyParams.ProxyServer = "127.0.0.1";
    client.ProxyParams.ProxyPort = proxy.port();
    client.ProxyParams.ProxyUsername = "carol";
    client.ProxyParams.ProxyPassword = "pw";
    client.ProxyParams.BasicAuthentication = true;
    client.Request.ContentRangeStart = 10;
    EXPECT_EQ(Fetch(nginx_->Url("/files/file.bin")), PatternSlice(10, kFileSize - 10));
    EXPECT_EQ(Fetch(nginx_->TlsUrl("/files/file.bin")), PatternSlice(10, kFileSize - 10));
}

TEST(HttpRequest, LinesInOrderDirectAndThroughProxy) {
    THTTPClient client;
    client.Request.Host = "h";
    client.Request.Port = 80;
    client.Request.Scheme = 3;
    client.Request.RemoteFilePath = "/a/b.zip?x=1";
    client.Request.UserAgent = "UA";
    client.Request.Referer = "http://r/";
    client.Request.Cookie = "k=v;";
    client.Request.ContentRangeStart = 100;
    EXPECT_EQ(client.BuildRequest(hmGet),
              "GET /a/b.zip?x=1 HTTP/1.1\r\nConnection: Keep-Alive\r\nHost: h\r\nAccept: */*\r\n"
              "Pragma: no-cache\r\nCache-Control: no-cache\r\nRange: bytes=100-\r\nCookie: k=v;\r\n"
              "Referer: http://r/\r\nUser-Agent: UA\r\n\r\n");

    client.Response.FileTotalSize = 1000;  // an earlier answer's total closes an open range
    client.Request.Scheme = 4;
    client.Request.Port = 443;
    client.Request.UserName = "u";
    client.Request.PassWord = "p";
    client.ProxyParams.ProxyType = ptHTTP;
    client.ProxyParams.ProxyServer = "127.0.0.1";
    client.ProxyParams.BasicAuthentication = true;
    client.ProxyParams.ProxyUsername = "pu";
    client.ProxyParams.ProxyPassword = "pp";
    // An https request goes through the proxy's tunnel, so it keeps the origin form.
    const std::string tunnelled = client.BuildRequest(hmHead);
    EXPECT_EQ(tunnelled.substr(0, tunnelled.find("\r\n")), "HEAD /a/b.zip?x=1 HTTP/1.1");
    EXPECT_NE(tunnelled.find("Authorization: Basic dTpw\r\n"), std::string::npos);
    EXPECT_NE(tunnelled.find("Range: bytes=100-999\r\n"), std::string::npos);
    EXPECT_EQ(tunnelled.find("Proxy-Authorization"), std::string::npos);

    client.Request.Scheme = 3;
    client.Request.Port = 8080;
    const std::string proxied = client.BuildRequest(hmGet);
    EXPECT_TRUE(proxied.starts_with(
        "GET http://h:8080/a/b.zip?x=1 HTTP/1.1\r\nProxy-Connection: Keep-Alive\r\n"
        "Proxy-Authorization: Basic cHU6cHA=\r\nAuthorization: Basic dTpw\r\nHost: h:8080\r\n"))
        << proxied;
}

TEST(HttpRequest, HostCarriesAPortThatIsNotTheSchemesOwn) {
    struct Case {
        int32_t scheme;
        uint16_t port;
        const char* host;
        const char* line;
    } cases[] = {
        {3, 80, "h", "Host: h\r\n"},      {3, 8080, "h", "Host: h:8080\r\n"},
        {3, 443, "h", "Host: h:443\r\n"}, {4, 443, "h", "Host: h\r\n"},
        {4, 80, "h", "Host: h:80\r\n"},   {3, 81, "::1", "Host: [::1]:81\r\n"},
    };
    for (const auto& c : cases) {
        THTTPClient client;
        client.Request.Scheme = c.scheme;
        client.Request.Port = c.port;
        client.Request.Host = c.host;
        client.Request.RemoteFilePath = "/";
        EXPECT_NE(client.BuildRequest(hmGet).find(c.line), std::string::npos) << c.line;
    }
}

TEST(HttpRequest, TargetInUtf8AndCredentialsDecoded) {
    std::vector<std::string> heads;
    std::mutex lock;
    ScriptedServer server([&](int fd) {
        std::string head = ScriptedServer::ReadHead(fd);
        {
            std::lock_guard guard(lock);
            heads.push_back(head);
        }
        if (!head.empty()) ScriptedServer::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    const std::string base = "http://us%20er:pa%40ss@127.0.0.1:" + std::to_string(server.port());
    THTTPClient client;
    EXPECT_EQ(client.GetText(base + "/\xe4\xb8\xad \xe6\x96\x87.zip?q=\xe4\xb8\xad\"<>#frag"), "ok");
    EXPECT_EQ(client.Request.UserName, "us er");
    EXPECT_EQ(client.Request.PassWord, "pa@ss");
    EXPECT_EQ(client.GetText(base + "/%E4%B8%AD%20x.zip?a=%26"), "ok");
    std::lock_guard guard(lock);
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(heads[0].substr(0, heads[0].find("\r\n")),
              "GET /%E4%B8%AD%20%E6%96%87.zip?q=%E4%B8%AD%22%3C%3E HTTP/1.1");
    EXPECT_NE(heads[0].find("Authorization: Basic " + Base64EncodeString("us er:pa@ss") + "\r\n"),
              std::string::npos);
    EXPECT_EQ(heads[1].substr(0, heads[1].find("\r\n")), "GET /%E4%B8%AD%20x.zip?a=%26 HTTP/1.1");
}

TEST(HttpRequest, LineBreaksInValuesAreNeverSent) {
    std::vector<std::string> heads;
    std::mutex lock;
    ScriptedServer server([&](int fd) {
        std::string head = ScriptedServer::ReadHead(fd);
        {
            std::lock_guard guard(lock);
            heads.push_back(head);
        }
        if (!head.empty()) ScriptedServer::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    using Setter = void (*)(THTTPClient&);
    const Setter setters[] = {
        [](THTTPClient& c) { c.Request.Referer = "http://r/\r\nX-Evil: 1"; },
        [](THTTPClient& c) { c.Request.Cookie = "a=1\nX-Evil: 1"; },
        [](THTTPClient& c) { c.Request.UserAgent = "UA\rX-Evil: 1"; },
        [](THTTPClient& c) { c.Request.Other = "X-A: 1\r\nX-Evil: 1"; },
    };
    for (Setter set : setters) {
        THTTPClient client;
        client.RecvTimeOut = 3000;
        set(client);
        EXPECT_EQ(client.GetText(server.Url("/a")), "");
        EXPECT_EQ(client.ResponseCode(), 0);
    }
    THTTPClient client;
    client.RecvTimeOut = 3000;
    EXPECT_EQ(client.GetText(server.Url("/a\r\nX-Evil: 1")), "");
    EXPECT_EQ(client.GetText(server.Url("/a?q=1#part")), "ok");
    std::lock_guard guard(lock);
    for (const auto& head : heads)
        EXPECT_EQ(head.find("X-Evil"), std::string::npos);
    ASSERT_FALSE(heads.empty());
    EXPECT_EQ(heads.back().substr(0, heads.back().find("\r\n")), "GET /a?q=1 HTTP/1.1");
}

// Answers every request with a fixed text and keeps the connection open until the client closes.
ScriptedServer::Script Answer(std::string answer) {
    return [answer](int fd) {
        if (ScriptedServer::ReadHead(fd).empty()) return;
        ScriptedServer::SendAll(fd, answer);
        char c;
        while (recv(fd, &c, 1, 0) > 0) {
        }
    };
}

TEST(HttpAnswers, MisbehavingServers) {
    const std::string endless =
        "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(200 * 1024, 'a') + "\r\n\r\nbody";
    std::string interims;
    for (int i = 0; i < 40; ++i)
        interims += "HTTP/1.1 102 Processing\r\n\r\n";
    interims += "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    struct Case {
        const char* what;
        std::string answer;
        int64_t rangeStart, rangeEnd;
        int status;
        std::string body;
        bool ok;
        const char* reason;  // a part of LastError when it failed
    } cases[] = {
        {"body longer than its length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n0123456789", 0, 0, 200,
         "01234", true, ""},
        {"zero length with bytes after it", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nXYZ", 0, 0, 200, "",
         true, ""},
        {"endless head", endless, 0, 0, 0, "", false, "too large"},
        {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 3\n\nabcdef", 0, 0, 200, "abc", true, ""},
        {"part that starts elsewhere",
         "HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-9/100\r\n\r\n0123456789", 50, 0, 206, "", false,
         "another part"},
        {"part longer than its range",
         "HTTP/1.1 206 Partial\r\nContent-Range: bytes 50-52/100\r\n\r\n0123456789", 50, 0, 206, "012", true,
         ""},
        {"range answered in whole", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", 5, 0, 200, "",
         false, "whole file"},
        {"short status line", "HTTP/1.1 20\r\n\r\n", 0, 0, 0, "", false, "not an HTTP answer"},
        {"status not a number", "HTTP/1.1 2x0 OK\r\nContent-Length: 2\r\n\r\nhi", 0, 0, 0, "", false,
         "not an HTTP answer"},
        {"chunk sizes of different lengths",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
         "chunked\r\n\r\n1a\r\nabcdefghijklmnopqrstuvwxyz\r\n3\r\n123\r\n0\r\n\r\n",
         0, 0, 200, "abcdefghijklmnopqrstuvwxyz123", true, ""},
        {"chunk claiming more than arrives",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7fffffffffffffff\r\nshort", 0, 0, 200, "short",
         false, "no data arrived within 1 seconds"},
        {"malformed chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\nzz\r\n", 0, 0,
         200, "ab", false, "malformed"},
        {"body cut short by the receive time-out", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nx", 0, 0, 200,
         "x", false, "1 bytes of 2"},
        {"two different lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", 0,
         0, 0, "", false, "two different lengths"},
        {"part without Content-Range", "HTTP/1.1 206 Partial\r\nContent-Length: 2\r\n\r\nab", 50, 0, 206, "",
         false, "which part"},
        {"part whose length overflows",
         "HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-9223372036854775807/5\r\n\r\n01234", 0, 4, 206, "",
         false, "which part"},
        {"range from 0 answered with exactly the bytes asked",
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", 0, 9, 200, "0123456789", true, ""},
        {"range from 0 covering the whole file", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", 0,
         99, 200, "0123456789", true, ""},
        {"range from 0 answered with more than asked",
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", 0, 4, 200, "", false, "whole file"},
        {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno", 0, 0, 404, "", false,
         "answered 404 Not Found"},
        {"interim answers before the final one",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: "
         "</s.css>; rel=preload\r\n\r\nHTTP/1.1 206 Partial\r\nContent-Range: bytes 5-6/10\r\n\r\n56",
         5, 6, 206, "56", true, ""},
        {"interim answer and a folded length",
         "HTTP/1.1 103 Early Hints\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length:\r\n\t2\r\n\r\nokmore", 0, 0, 200,
         "ok", true, ""},
        {"nothing but interim answers", interims, 0, 0, 0, "", false, "only interim answers"},
        {"a switch of protocols never asked for", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", 0,
         0, 101, "", false, "101"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server(Answer(c.answer));
        THTTPClient client;
        client.RecvTimeOut = 1000;  // for the cases where only the close of the connection ends the body
        client.Request.ContentRangeStart = c.rangeStart;
        client.Request.ContentRangeEnd = c.rangeEnd;
        TMemoryStream body;
        EXPECT_EQ(client.Get(server.Url("/x"), &body), c.ok);
        EXPECT_EQ(client.ResponseCode(), c.status);
        EXPECT_EQ(body.Bytes(), c.body);
        if (c.ok)
            EXPECT_EQ(client.LastError(), "");
        else
            EXPECT_NE(client.LastError().find(c.reason), std::string::npos) << client.LastError();
    }
}

TEST(HttpAnswers, RangeBeyondTheTotalReportsTheTotalInWriteMode) {
    ScriptedServer server(
        Answer("HTTP/1.1 206 Partial\r\nContent-Range: bytes 100-109/50\r\n\r\n0123456789"));
    THTTPClient client;
    client.Request.ContentRangeStart = 100;
    Events events;
    events.Attach(client);
    TMemoryStream body;
    client.Get(server.Url("/x"), &body);
    EXPECT_EQ(body.Size(), 0);
    EXPECT_EQ(events.list, (std::vector<Event>{{'b', 1, 50}, {'w', 1, 50}, {'e', 1, 0}}));
}

TEST(HttpAnswers, EarlyCloseKeepsWhatArrived) {
    ScriptedServer server([](int fd) {
        ScriptedServer::ReadHead(fd);
        ScriptedServer::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    });
    THTTPClient client;
    Events events;
    events.Attach(client);
    TMemoryStream body;
    EXPECT_FALSE(client.Get(server.Url("/x"), &body));
    EXPECT_EQ(body.Bytes(), "0123456789");
    EXPECT_EQ(events.list.back(), (Event{'e', 0, 0}));
    EXPECT_EQ(client.LastError(),
              "The answer ended early (10 bytes of 100 received): the server closed the connection.");
    EXPECT_EQ(client.GetText(server.Url("/x")), "");
}

TEST(HttpAnswers, TextInTheDeclaredCharset) {
    const std::string chinese = "\xe4\xb8\xad\xe6\x96\x87";
    for (bool utf8 : {true, false}) {
        const std::string body = utf8 ? chinese : Utf8ToAnsi(chinese);
        ScriptedServer server(Answer(
            std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain") + (utf8 ? "; charset=UTF-8" : "") +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
        THTTPClient client;
        EXPECT_EQ(client.GetText(server.Url("/t")), chinese);
    }
}

// A form post: its head and body as sent, the answer read like a GET's (chunks, charset, cookies), and
// only a whole 200 answer taken as one.
TEST(HttpPost, FormBodyGoesOutAndOnlyAWhole200AnswerCounts) {
    std::string request;
    ScriptedServer server([&](int fd) {
        request = ScriptedServer::ReadHead(fd);
        char body[11];
        const ssize_t n = recv(fd, body, sizeof body, MSG_WAITALL);
        if (n > 0) request.append(body, static_cast<size_t>(n));
        ScriptedServer::SendAll(
            fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nSet-Cookie: SID=s1; path=/\r\n\r\n" +
                    std::string("4\r\n") + Utf8ToAnsi("\xe4\xb8\xad\xe6\x96\x87") + "\r\n0\r\n\r\n");
    });
    THTTPClient client;
    client.Request.Cookie = "old=1";
    std::string answer;
    EXPECT_TRUE(client.PostStrings(server.Url("/login?x=1"), {"a=1+2", "b=%e4"}, "&", answer));
    EXPECT_EQ(answer, "\xe4\xb8\xad\xe6\x96\x87");
    EXPECT_EQ(request.rfind("POST /login?x=1 HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("\r\nContent-Length: 11\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("\r\nContent-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
    EXPECT_NE(request.find("\r\nCookie: old=1\r\n"), std::string::npos);
    EXPECT_EQ(request.substr(request.size() - 11), "a=1+2&b=%e4");
    EXPECT_NE(client.Request.Cookie.find("SID=s1"), std::string::npos) << client.Request.Cookie;

    for (const std::string& bad : {std::string("HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n\r\npage"),
                                   std::string("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:9/\r\n\r\n"),
                                   std::string("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n{\"a\":")}) {
        ScriptedServer failing(Answer(bad));
        THTTPClient other;
        other.RecvTimeOut = 1000;
        answer = "stale";
        EXPECT_FALSE(other.Post(failing.Url("/login"), "a=1", answer)) << bad;
        EXPECT_EQ(answer, "");
        EXPECT_FALSE(other.LastError().empty());
    }
}

// Records the Cookie line of each request and sets a cookie named after the host it was asked for.
TEST(HttpCookies, KeptPerHost) {
    std::vector<std::string> sent;
    std::mutex lock;
    ScriptedServer server([&](int fd) {
        const std::string head = ScriptedServer::ReadHead(fd);
        const auto at = head.find("\r\nCookie: ");
        {
            std::lock_guard guard(lock);
            sent.push_back(
                at == std::string::npos ? "" : head.substr(at + 10, head.find("\r\n", at + 2) - at - 10));
        }
        const std::string name = head.find("Host: localhost") != std::string::npos ? "l" : "n";
        ScriptedServer::SendAll(
            fd, "HTTP/1.1 200 OK\r\nSet-Cookie: " + name + "=1; Path=/\r\nContent-Length: 0\r\n\r\n");
    });
    const std::string byNumber = server.Url("/"),
                      byName = "http://localhost:" + std::to_string(server.port()) + "/";
    THTTPClient client;
    client.Request.Cookie = "session=s";  // the caller's cookie, for the host it first asks
    for (const auto& url : {byNumber, byNumber, byName, byName, byNumber}) {
        TMemoryStream body;
        client.Get(url, &body);
    }
    std::lock_guard guard(lock);
    EXPECT_EQ(sent, (std::vector<std::string>{"session=s", "n=1;session=s;", "", "l=1;", "n=1;session=s;"}));
}

// Sets, replaces and deletes cookies by a script and records the Cookie line of each request.
TEST(HttpCookies, ReplacedDeletedAndFoundByExactName) {
    const std::vector<std::string> answers = {
        "Set-Cookie: a=1\r\nX-Set-Cookie: x=1\r\nset-cookie: b=2; Max-Age=100\r\n",
        "Set-Cookie: a=2\r\n",
        "SET-COOKIE: b=; Max-Age=0\r\n",
        "Set-Cookie: a=3; Expires=Thu, 01 Jan 1970 00:00:00 GMT\r\n",
        "",
    };
    std::vector<std::string> sent;
    std::mutex lock;
    std::atomic<size_t> next{0};
    ScriptedServer server([&](int fd) {
        const std::string head = ScriptedServer::ReadHead(fd);
        const auto at = head.find("\r\nCookie: ");
        {
            std::lock_guard guard(lock);
            sent.push_back(
                at == std::string::npos ? "" : head.substr(at + 10, head.find("\r\n", at + 2) - at - 10));
        }
        ScriptedServer::SendAll(
            fd, "HTTP/1.1 200 OK\r\n" + answers[next++ % answers.size()] + "Content-Length: 0\r\n\r\n");
    });
    THTTPClient client;
    for (size_t i = 0; i < answers.size(); ++i)
        EXPECT_TRUE(client.Head(server.Url("/"))) << client.LastError();
    std::lock_guard guard(lock);
    EXPECT_EQ(sent, (std::vector<std::string>{"", "b=2;a=1;", "a=2;b=2;", "a=2;", ""}));
}

TEST(HttpErrors, ReasonsAUserUnderstands) {
    THTTPClient client;
    TMemoryStream body;
    // Nothing listens on a port that was just free.
    const std::string closed = "127.0.0.1:" + std::to_string(test::FreePort());
    EXPECT_FALSE(client.Get("http://" + closed + "/x", &body));
    EXPECT_EQ(client.ResponseCode(), 0);
    EXPECT_EQ(client.LastError(),
              "Could not connect to " + closed + ": connection refused by " + closed + ".");

    ScriptedServer silent([](int fd) {
        ScriptedServer::ReadHead(fd);
        char c;
        while (recv(fd, &c, 1, 0) > 0) {
        }
    });
    client.RecvTimeOut = 500;
    EXPECT_FALSE(client.Head(silent.Url("/x")));
    EXPECT_EQ(client.LastError(), "The server did not answer within 1 seconds.");

    ScriptedServer closing([](int fd) { ScriptedServer::ReadHead(fd); });
    EXPECT_FALSE(client.Head(closing.Url("/x")));
    EXPECT_EQ(client.LastError(), "The server did not answer: the server closed the connection.");

    EXPECT_FALSE(client.Head("ftp://127.0.0.1/x"));
    EXPECT_FALSE(client.LastError().empty());
}

// The same requests against nginx and lighttpd.
class TwoServers : public ::testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite() {
        const std::map<std::string, std::string> dispositions = {
            {"named.bin", "attachment; filename*=UTF-8''%E4%B8%AD%E6%96%87.bin; filename=\"fallback.bin\""},
            {"evil.bin", "attachment; filename=\"../../etc/evil.sh\""},
        };
        const std::map<std::string, std::vector<std::string>> headers = {
            {"cookie.bin", {"set-cookie: k=v; Path=/", "X-Set-Cookie: x=1"}},
        };
        nginx_ = new NginxServer(nullptr, dispositions, headers);
        lighttpd_ = new test::LighttpdServer(dispositions, headers);
        for (const test::fs::path& www : {nginx_->www(), lighttpd_->www()}) {
            test::WritePatternFile(www / "file.bin", kFileSize);
            for (const char* name : {"named.bin", "evil.bin", "cookie.bin"})
                test::WritePatternFile(www / name, 10);
            test::WritePatternFile(www / kUtf8Name, 100);
            test::WriteFile(www / "text.txt", Text());
        }
    }
    static void TearDownTestSuite() {
        delete nginx_;
        delete lighttpd_;
    }
    static std::string Text() {
        std::string text;
        for (int i = 0; i < 20000; ++i)
            text += "line " + std::to_string(i) + "\n";
        return text;
    }
    static uint16_t Port() { return GetParam() == "nginx" ? nginx_->port() : lighttpd_->port(); }
    static std::string Url(const std::string& path) {
        return GetParam() == "nginx" ? nginx_->Url(path) : lighttpd_->Url(path);
    }
    std::string Fetch(const std::string& path, bool expectOk = true) {
        TMemoryStream body;
        client_.RecvTimeOut = 10000;
        EXPECT_EQ(client_.Get(Url(path), &body), expectOk) << path << ": " << client_.LastError();
        return body.Bytes();
    }

    static inline const std::string kUtf8Name = "\xe4\xb8\xad\xe6\x96\x87 \xe5\x90\x8d.bin";
    static NginxServer* nginx_;
    static test::LighttpdServer* lighttpd_;
    THTTPClient client_;
};

NginxServer* TwoServers::nginx_ = nullptr;
test::LighttpdServer* TwoServers::lighttpd_ = nullptr;

TEST_P(TwoServers, NonAsciiAddressesGoOutInUtf8) {
    EXPECT_EQ(Fetch("/files/" + kUtf8Name), PatternSlice(0, 100));
    EXPECT_EQ(Fetch("/files/%E4%B8%AD%E6%96%87%20%E5%90%8D.bin"), PatternSlice(0, 100));
}

TEST_P(TwoServers, RedirectBuiltFromTheHostHeaderKeepsThePort) {
    EXPECT_EQ(Fetch("/hostmoved/file.bin", false), "");
    EXPECT_EQ(client_.ResponseCode(), 302);
    EXPECT_EQ(client_.Response.Location, "http://127.0.0.1:" + std::to_string(Port()) + "/files/file.bin");
    TMemoryStream body;
    EXPECT_TRUE(client_.Get(client_.Response.Location, &body));
    EXPECT_EQ(body.Size(), static_cast<int64_t>(kFileSize));
}

TEST_P(TwoServers, DispositionNames) {
    EXPECT_TRUE(client_.Head(Url("/attach/named.bin")));
    EXPECT_EQ(GetDispositionFileName(client_.Response.ContentDisposition), "\xe4\xb8\xad\xe6\x96\x87.bin");
    EXPECT_TRUE(client_.Head(Url("/attach/evil.bin")));
    EXPECT_EQ(GetDispositionFileName(client_.Response.ContentDisposition), "evil.sh");
}

TEST_P(TwoServers, CookieOfAnyCaseIsTakenOnceAndReplaced) {
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Fetch("/attach/cookie.bin"), PatternSlice(0, 10));
    EXPECT_EQ(client_.Request.Cookie, "k=v;");
}

TEST_P(TwoServers, ChunkedBody) {
    EXPECT_EQ(Fetch("/chunked/text.txt"), Text());
    EXPECT_EQ(AsciiLower(client_.Response.TransferEncoding), "chunked");
}

TEST_P(TwoServers, RangeFromTheStartAnsweredWhole) {
    const int64_t size = static_cast<int64_t>(kFileSize);
    client_.Request.ContentRangeEnd = size - 1;
    EXPECT_EQ(Fetch("/noranges/file.bin"), PatternSlice(0, kFileSize));
    EXPECT_EQ(client_.ResponseCode(), 200);
    client_.Request.ContentRangeEnd = size + 100;
    EXPECT_EQ(Fetch("/noranges/file.bin"), PatternSlice(0, kFileSize));
    client_.Request.ContentRangeEnd = 9;
    EXPECT_EQ(Fetch("/noranges/file.bin", false), "");
    EXPECT_NE(client_.LastError().find("whole file"), std::string::npos);
    EXPECT_EQ(Fetch("/files/file.bin"), PatternSlice(0, 10));
    EXPECT_EQ(client_.ResponseCode(), 206);

    EXPECT_FALSE(client_.SupportsRange(Url("/noranges/file.bin")));
    EXPECT_TRUE(client_.SupportsRange(Url("/files/file.bin")));
}

TEST_P(TwoServers, MissingFileSaysSo) {
    EXPECT_EQ(Fetch("/files/none.bin", false), "");
    EXPECT_EQ(client_.LastError(), "The server answered 404 Not Found.");
}

// If-Range goes out with a range: the server answers the part for the version named and the whole file for
// any other. The answer head is offered before the body, which a refusal keeps out of the stream.
TEST_P(TwoServers, IfRangeTiesThePartToItsVersion) {
    EXPECT_EQ(Fetch("/files/file.bin").size(), kFileSize);
    const std::string validator = IfRangeValidator(client_.Response);
    const std::string lastModified = client_.Response.LastModified;
    ASSERT_FALSE(validator.empty());
    ASSERT_FALSE(lastModified.empty());
    const struct {
        std::string ifRange;
        int status;
    } cases[] = {
        {validator, 206}, {lastModified, 206}, {"\"other\"", 200}, {"Thu, 01 Jan 1970 00:00:00 GMT", 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ifRange);
        int seen = 0;
        client_.OnAnswerHead = [&](THTTPClient* client) {
            seen = client->ResponseCode();
            return true;
        };
        client_.Request.ContentRangeStart = 1000;
        client_.Request.IfRange = c.ifRange;
        const std::string body = Fetch("/files/file.bin", c.status == 206);
        EXPECT_EQ(client_.ResponseCode(), c.status);
        EXPECT_EQ(seen, c.status);
        if (c.status == 206) {
            EXPECT_EQ(body, PatternSlice(1000, kFileSize - 1000));
        }
    }
    // Without a range there is no condition; a refused head leaves the stream empty.
    client_.Request.ContentRangeStart = 0;
    EXPECT_EQ(client_.BuildRequest(hmGet).find("If-Range"), std::string::npos);
    client_.OnAnswerHead = [](THTTPClient*) { return false; };
    EXPECT_EQ(Fetch("/files/file.bin", false), "");
    EXPECT_FALSE(client_.LastError().empty());
}

INSTANTIATE_TEST_SUITE_P(Servers, TwoServers, ::testing::Values("nginx", "lighttpd"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace sorrel
