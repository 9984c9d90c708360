#include "common/ResolveUrlClass.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "support/Deadline.h"
#include "support/TestServers.h"
#include "tests/support/StandinProcess.h"

namespace sorrel {
namespace {

using test::ScriptedServer;
using namespace std::chrono_literals;

// Probes to the end and hands the finished resolver back.
std::unique_ptr<TResolveUrl> probe(const std::string& url, const std::string& referrer = "") {
    // The referrer comes first in the constructor and the address second.
    auto resolver = std::make_unique<TResolveUrl>(referrer, url);
    EXPECT_TRUE(resolver->Start());
    resolver->WaitFor();
    return resolver;
}

ScriptedServer::Script answerWith(std::string answer) {
    // The reply is copied into the closure; every connection reads a request head, gets the same
    // reply and is then left to close.
    return [answer](int fd) {
        ScriptedServer::ReadHead(fd);
        ScriptedServer::SendAll(fd, answer);
    };
}

TEST(UrlKind, ByFormAndScheme) {
    const TNetDiskHosts saved = NetDiskHosts();
    // Only the first host slot is needed to make the page address below kind 4.
    SetNetDiskHosts({"u.varro.test", "api.varro.test", "varro.test", ""});
    // 4 is a net-disk page on the configured host, 1 http, 2 https, 3 ftp, and 5 to 8 the listed
    // link schemes. Scheme case is ignored, yet the upper-cased page address is kind 1, not 4. A
    // bare code, ed2k and empty text are 0.
    const std::pair<const char*, int> cases[] = {
        {"http://u.varro.test/file/abcd1234", 4},
        {"abcd1234", 0},  // a bare code is not an address until it is normalised
        {"HTTP://U.VARRO.TEST/FILE/ABCD1234", 1},
        {"http://example.test/a.zip", 1},
        {"Https://example.test/a.zip", 2},
        {"ftp://example.test/a.zip", 3},
        {"sorrel://abc", 5},
        {"thunder://abc", 6},
        {"flashget://abc", 7},
        {"QQDL://abc", 8},
        {"ed2k://abc", 0},
        {"", 0},
    };
    for (const auto& [url, kind] : cases)
        EXPECT_EQ(GetUrlKind(url), kind) << url;
    SetNetDiskHosts(saved);
}

class ResolveHttp : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // One server serves the whole suite; the map gives those two files an attachment and an
        // inline Content-Disposition.
        nginx = new test::NginxServer(nullptr, {{"named.bin", "attachment; filename=\"nice name.bin\""},
                                                {"inline.bin", "inline; filename=\"other.bin\""}});
        test::WritePatternFile(nginx->www() / "a%20b.bin", 1000);
        test::WritePatternFile(nginx->www() / "named.bin", 10);
        test::WritePatternFile(nginx->www() / "inline.bin", 10);
    }
    static void TearDownTestSuite() {
        delete nginx;
        nginx = nullptr;
    }
    static test::NginxServer* nginx;
};
test::NginxServer* ResolveHttp::nginx = nullptr;

TEST_F(ResolveHttp, RangeServerGivesSizeNameAndResume) {
    // The server decodes %2520 into the file name a%20b.bin; the resolver decodes the path once
    // for the name, so %25 becomes '%' and %20 stays.
    auto r = probe(nginx->Url("/files/a%2520b.bin"));
    EXPECT_EQ(r->State(), TResolveUrl::rsResolved);
    EXPECT_TRUE(r->Resume());
    EXPECT_EQ(r->Size(), 1000);
    EXPECT_EQ(r->FileName(), "a%20b.bin");  // the path is decoded once
    EXPECT_FALSE(r->LastModified().empty());
    EXPECT_EQ(r->FinalUrl(), nginx->Url("/files/a%2520b.bin"));
}

TEST_F(ResolveHttp, FollowsRedirectsAndNamesFromDisposition) {
    auto moved = probe(nginx->Url("/moved/named.bin"));
    EXPECT_EQ(moved->State(), TResolveUrl::rsResolved);
    // After the redirect, both the final address and the name come from the last hop.
    EXPECT_EQ(moved->FinalUrl(), nginx->Url("/files/named.bin"));
    EXPECT_EQ(moved->FileName(), "named.bin");
    EXPECT_EQ(probe(nginx->Url("/attach/named.bin"))->FileName(), "nice name.bin");
    // Only an attachment disposition names the file; the inline one is ignored and the name comes
    // from the path.
    EXPECT_EQ(probe(nginx->Url("/attach/inline.bin"))->FileName(), "inline.bin");
}

TEST_F(ResolveHttp, MissingFileHasNoFile) {
    auto r = probe(nginx->Url("/files/none.bin"));
    EXPECT_EQ(r->State(), TResolveUrl::rsNoFile);
    EXPECT_EQ(r->Size(), 0);
}

TEST(ResolveHttpScripted, AnswersWithoutRangeSupport) {
    ScriptedServer server(
        answerWith("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"));
    auto r = probe(server.Url("/f.txt"));
    EXPECT_EQ(r->State(), TResolveUrl::rsResolved);
    // A plain 200 gives its size from Content-Length but no resume.
    EXPECT_FALSE(r->Resume());
    EXPECT_EQ(r->Size(), 5);
    EXPECT_EQ(r->FileName(), "f.txt");
}

TEST(ResolveHttpScripted, EndEventFiresOnceWithTheResultsReadable) {
    ScriptedServer server(
        answerWith("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"));
    TResolveUrl resolver("", server.Url("/x.bin"));
    std::atomic<int> calls{0};
    int64_t seenSize = -1;
    // The handler reads Size as it runs, which shows the results are set before the end event
    // fires.
    resolver.OnTerminate = [&](TResolveUrl& sender) {
        ++calls;
        seenSize = sender.Size();
    };
    ASSERT_TRUE(resolver.Start());
    resolver.WaitFor();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(seenSize, 5);
}

TEST(ResolveHttpScripted, ServerErrorsLeaveItUnresolved) {
    ScriptedServer server(answerWith("HTTP/1.1 503 Busy\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
    // A 503 leaves the address unresolved after one connection, without retrying.
    EXPECT_EQ(probe(server.Url("/f"))->State(), TResolveUrl::rsNotResolved);
    EXPECT_EQ(server.connections(), 1);
}

TEST(ResolveHttpScripted, EndlessRedirectsAreFollowedThreeTimes) {
    ScriptedServer server(answerWith("HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n"));
    auto r = probe(server.Url("/first"));
    // Every reply redirects again; after three connections the resolver stops at rsNoFile, with
    // the last Location as its final address.
    EXPECT_EQ(server.connections(), 3);
    EXPECT_EQ(r->State(), TResolveUrl::rsNoFile);
    EXPECT_EQ(r->FinalUrl(), server.Url("/next"));
}

TEST(ResolveHttpScripted, PermanentRedirectAndTheCookieItSetsGoToTheNextHop) {
    ScriptedServer server([](int fd) {
        const std::string head = ScriptedServer::ReadHead(fd);
        // Only a second request carrying the cookie set by the first gets the 206, so success
        // proves the cookie was sent to the next hop.
        if (head.starts_with("GET /first ")) {
            ScriptedServer::SendAll(fd,
                                    "HTTP/1.1 308 Permanent Redirect\r\nSet-Cookie: k=v; Path=/\r\n"
                                    "Location: /next\r\nContent-Length: 0\r\n\r\n");
        } else if (head.find("\r\nCookie: k=v;") != std::string::npos) {
            ScriptedServer::SendAll(fd,
                                    "HTTP/1.1 206 Partial\r\nContent-Range: bytes 1-2/10\r\n"
                                    "Content-Length: 2\r\n\r\nab");
        } else {
            ScriptedServer::SendAll(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
        }
    });
    auto r = probe(server.Url("/first"));
    EXPECT_EQ(r->State(), TResolveUrl::rsResolved);
    // The size is the total after the slash in "bytes 1-2/10", not the 2 bytes sent.
    EXPECT_EQ(r->Size(), 10);
    EXPECT_TRUE(r->Resume());
    EXPECT_EQ(r->FinalUrl(), server.Url("/next"));
}

TEST(ResolveHttpScripted, PartWithoutContentRangeIsNoRangeSupport) {
    ScriptedServer server(answerWith("HTTP/1.1 206 Partial\r\nContent-Length: 2\r\n\r\nab"));
    // A 206 counts as range support only if it carries a Content-Range.
    EXPECT_FALSE(probe(server.Url("/f"))->Resume());
}

// The same probes against nginx and lighttpd.
class ResolveTwoServers : public ::testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite() {
        // named.bin gives a percent-encoded UTF-8 filename* with a plain fallback; evil.bin gives
        // a path in filename, under a capitalised Attachment.
        const std::map<std::string, std::string> dispositions = {
            {"named.bin", "attachment; filename*=UTF-8''%E4%B8%AD%E6%96%87.bin; filename=\"fallback.bin\""},
            {"evil.bin", "Attachment; filename=\"../../etc/evil.sh\""},
        };
        nginx_ = new test::NginxServer(nullptr, dispositions);
        lighttpd_ = new test::LighttpdServer(dispositions);
        for (const test::fs::path& www : {nginx_->www(), lighttpd_->www()}) {
            test::WritePatternFile(www / "one.bin", 1);
            test::WritePatternFile(www / "file.bin", 1000);
            test::WritePatternFile(www / "named.bin", 10);
            test::WritePatternFile(www / "evil.bin", 10);
        }
    }
    static void TearDownTestSuite() {
        delete nginx_;
        delete lighttpd_;
    }
    static std::string Url(const std::string& path) {
        return GetParam() == "nginx" ? nginx_->Url(path) : lighttpd_->Url(path);
    }
    static test::NginxServer* nginx_;
    static test::LighttpdServer* lighttpd_;
};
test::NginxServer* ResolveTwoServers::nginx_ = nullptr;
test::LighttpdServer* ResolveTwoServers::lighttpd_ = nullptr;

// nginx refuses bytes 1 to 2 with "bytes */1"; lighttpd refuses them without a Content-Range.
TEST_P(ResolveTwoServers, OneByteFileHasItsSize) {
    auto r = probe(Url("/files/one.bin"));
    EXPECT_EQ(r->State(), TResolveUrl::rsResolved);
    // Whatever each server sends to refuse the range, the size still comes out as 1 and resume as
    // true.
    EXPECT_EQ(r->Size(), 1);
    EXPECT_TRUE(r->Resume());
    EXPECT_EQ(r->FileName(), "one.bin");
}

TEST_P(ResolveTwoServers, RedirectBuiltFromTheHostHeader) {
    // The server builds Location from the Host header, so the final address keeps the same host
    // and port.
    auto r = probe(Url("/hostmoved/file.bin"));
    EXPECT_EQ(r->State(), TResolveUrl::rsResolved);
    EXPECT_EQ(r->Size(), 1000);
    EXPECT_EQ(r->FinalUrl(), Url("/files/file.bin"));
}

TEST_P(ResolveTwoServers, NamesFromDispositionAreLastComponents) {
    // filename* wins over filename, the case of Attachment is ignored, and the name is cut to its
    // last path component, so "../" parts are dropped.
    EXPECT_EQ(probe(Url("/attach/named.bin"))->FileName(), "\xe4\xb8\xad\xe6\x96\x87.bin");
    EXPECT_EQ(probe(Url("/attach/evil.bin"))->FileName(), "evil.sh");
}

INSTANTIATE_TEST_SUITE_P(Servers, ResolveTwoServers, ::testing::Values("nginx", "lighttpd"),
                         [](const auto& info) { return info.param; });

TEST(ResolveHttpScripted, RedirectToAnotherSchemeEndsTheRounds) {
    ScriptedServer server(answerWith("HTTP/1.1 301 Moved\r\nLocation: ftp://127.0.0.1:1/f.bin\r\n\r\n"));
    auto r = probe(server.Url("/f"));
    // A redirect to another scheme ends probing after one connection, with the new address kept as
    // the final address.
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(r->State(), TResolveUrl::rsNotResolved);
    EXPECT_EQ(r->FinalUrl(), "ftp://127.0.0.1:1/f.bin");
}

TEST(ResolveHttpScripted, SilentServerIsTriedFiveTimes) {
    // Every connection is closed without a reply; the resolver makes five tries and ends at
    // rsNoFile.
    ScriptedServer server([](int) {});  // accepts and closes without a word
    auto r = probe(server.Url("/f"));
    EXPECT_EQ(server.connections(), 5);
    EXPECT_EQ(r->State(), TResolveUrl::rsNoFile);
    EXPECT_EQ(r->Size(), 0);
}

TEST(ResolveHttpScripted, FailuresNameTheirReason) {
    ScriptedServer stall([](int fd) {
        ScriptedServer::ReadHead(fd);
        char c;
        while (recv(fd, &c, 1, 0) > 0) {  // never answers; holds the connection until the client goes
        }
    });
    auto stalled = std::make_unique<TResolveUrl>("", stall.Url("/f.bin"));
    // A short receive time-out ends the stall quickly, and the reason must say that no answer came
    // in time.
    stalled->RecvTimeOut = 200;
    ASSERT_TRUE(stalled->Start());
    stalled->WaitFor();
    EXPECT_NE(stalled->FailReason().find("did not answer within"), std::string::npos)
        << stalled->FailReason();

    ScriptedServer gone(answerWith("HTTP/1.1 410 Gone\r\nContent-Length: 0\r\n\r\n"));
    // The reason is the status code followed by the server's reason text.
    EXPECT_EQ(probe(gone.Url("/f.bin"))->FailReason(), "HTTP 410 Gone");
    // A server error is tried again later, but it still says why this try failed.
    ScriptedServer busy(answerWith("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n"));
    auto unavailable = probe(busy.Url("/f.bin"));
    EXPECT_EQ(unavailable->State(), TResolveUrl::rsNotResolved);
    EXPECT_EQ(unavailable->FailReason(), "HTTP 503 Service Unavailable");

    ScriptedServer ok(
        answerWith("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1-2/10\r\n"
                   "Content-Length: 2\r\n\r\nab"));
    // A successful probe leaves the reason empty.
    EXPECT_EQ(probe(ok.Url("/f.bin"))->FailReason(), "");
}

TEST(ResolveHttpScripted, FreeingBreaksAStalledProbe) {
    ScriptedServer server([](int fd) {
        ScriptedServer::ReadHead(fd);
        char c;
        while (recv(fd, &c, 1, 0) > 0) {  // holds the connection until the client goes
        }
    });
    const auto start = std::chrono::steady_clock::now();
    {
        TResolveUrl r("", server.Url("/stall"));
        ASSERT_TRUE(r.Start());
        // Waiting for the connection makes sure the resolver is destroyed in the middle of its
        // request.
        ASSERT_TRUE(test::PollUntil([&] { return server.connections() > 0; }));
    }
    // far below the client's 60-second receive time-out
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ResolveHttpScripted, FreeingBreaksAStalledWebApiRequest) {
    // The API request opens with TLS, whose writes on a connection broken under it raise SIGPIPE; the
    // programs ignore that signal, and so does this test.
    signal(SIGPIPE, SIG_IGN);
    ScriptedServer web([](int fd) {
        char c;
        while (recv(fd, &c, 1, 0) > 0) {  // takes whatever comes and never answers
        }
    });
    const TNetDiskHosts saved = NetDiskHosts();
    const std::string host = "127.0.0.1:" + std::to_string(web.port());
    SetNetDiskHosts({host, host, "", ""});
    // A page address on the host list is kind 4, so the probe first goes to the web API.
    auto r = std::make_unique<TResolveUrl>("", "http://" + host + "/file/abcd1234");
    ASSERT_EQ(r->Kind(), 4);
    ASSERT_TRUE(r->Start());
    ASSERT_TRUE(test::PollUntil([&] { return web.connections() > 0; }));
    // Freeing must break the request, not wait out its 60-second receive time-out; the bound is loose
    // because a loaded machine is slow, not because freeing may take that long.
    const auto start = std::chrono::steady_clock::now();
    r.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(web.connections(), 1);  // no further tries once it is being freed
    SetNetDiskHosts(saved);
}

class ResolveFtp : public ::testing::TestWithParam<std::string> {};
INSTANTIATE_TEST_SUITE_P(Servers, ResolveFtp, ::testing::Values("vsftpd", "proftpd"),
                         [](const auto& info) { return info.param; });

TEST_P(ResolveFtp, SizeAndRestFromARealServer) {
    // Skips with the reason given when that FTP server cannot run here.
    const std::string why = test::FtpServerUnavailable(GetParam());
    if (!why.empty()) GTEST_SKIP() << why;
    const auto ftp = test::StartFtpServer(GetParam());
    test::WritePatternFile(ftp->root() / "f.bin", 12345);
    const std::string base = "ftp://127.0.0.1:" + std::to_string(ftp->port());
    // ftp->Path gives the path by which the server exposes the file placed in its root.
    auto r = probe(base + ftp->Path("f.bin"));
    EXPECT_EQ(r->State(), TResolveUrl::rsResolved);
    EXPECT_EQ(r->Size(), 12345);
    EXPECT_TRUE(r->Resume());
    EXPECT_EQ(r->FileName(), "f.bin");
    // Refused (550) at every try: the server has said no, as a 404 says it.
    auto missing = probe(base + ftp->Path("none.bin"));
    EXPECT_EQ(missing->State(), TResolveUrl::rsNoFile);
    // Only asserts that the size is not positive.
    EXPECT_LE(missing->Size(), 0);
    // The server's reply line, not the resume probe's that follows it.
    EXPECT_NE(missing->FailReason().find("550"), std::string::npos) << missing->FailReason();
    EXPECT_NE(missing->FailReason().find("the size of"), std::string::npos) << missing->FailReason();
}

TEST(ResolveNetDisk, PickCodeThroughTheWebServiceThenMirrorHeads) {
    signal(SIGPIPE, SIG_IGN);  // see FreeingBreaksAStalledWebApiRequest
    test::NginxServer nginx;
    test::WritePatternFile(nginx.www() / "m.bin", 4321);
    test::TempFolder dir;
    // abcd1234 lists a missing mirror first and the real file second; nomirror has a name but no
    // mirrors; gone5678 is a refusal.
    test::WriteFile(dir / "web.ini",
                    "[pick:abcd1234]\nFileName=m.bin\nSha1=00112233445566778899aabbccddeeff00112233\n"
                    "Url1=" +
                        nginx.Url("/files/gone.bin") + "\nUrl2=" + nginx.Url("/files/m.bin") +
                        "\n[pick:nomirror]\nFileName=x.bin\n[pick:gone5678]\nState=0\nMessage=no\n");
    test::TStandinProcess web(SORREL_STANDIN_WEB, {"--port", "0", "--config", (dir / "web.ini").string()});
    const TNetDiskHosts saved = NetDiskHosts();
    const std::string host = "127.0.0.1:" + std::to_string(web.Port);
    SetNetDiskHosts({host, host, "", ""});

    const std::string page = "http://" + host + "/file/";
    auto r = probe(page + "abcd1234");
    EXPECT_EQ(r->Kind(), 4);
    EXPECT_EQ(r->State(), TResolveUrl::rsResolved);
    EXPECT_EQ(r->FileName(), "m.bin");
    // 4321 is the real file's size, so it was found through the second mirror after the first was
    // missing.
    EXPECT_EQ(r->Size(), 4321);
    EXPECT_EQ(r->NetDisk().Sha1, "00112233445566778899aabbccddeeff00112233");
    EXPECT_EQ(r->NetDisk().DownloadUrls.size(), 2u);

    auto bare = probe(page + "nomirror");
    EXPECT_EQ(bare->State(), TResolveUrl::rsResolved);
    // With no mirror to ask, the address still resolves from the web answer, but the size stays 0.
    EXPECT_EQ(bare->Size(), 0);
    // A refusal from the web service ends at rsNoFile.
    EXPECT_EQ(probe(page + "gone5678")->State(), TResolveUrl::rsNoFile);
    SetNetDiskHosts(saved);
}

}  // namespace
}  // namespace sorrel
