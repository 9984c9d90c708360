#include "service/sources/P2SDownFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/HTTPClient.h"
#include "common/HttpHead.h"
#include "common/SHA1.h"
#include "platform/Tick.h"
#include "tests/service/DownTaskHarness.h"
#include "tests/support/ServedVersion.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestServers.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---- the stream ----

struct TFlushed {
    int64_t offset;
    int64_t count;
};

// Pieces are written as the clients write them; every hand-on but the last is a multiple of 4096,
// they follow each other without a gap, and the last one (FlushRest) carries what is left. With a
// buffer source the bytes are received in place (Room, Commit) into shared buffers, and every slice
// handed on still holds its bytes at the end: the stream never writes over what it handed on.
TEST(P2SStream, HandsOnWholeRunsOf4096AndTheRestAtTheEnd) {
    const std::vector<std::vector<int64_t>> writes{
        {5000}, {1000, 1000, 1000, 1000, 1000}, {8192, 1, 4095, 70000, 3}, {65536 + 4096 + 7},
        {4096}, {65535, 5, 131072, 4093},
    };
    for (const bool shared : {false, true}) {
        for (const auto& pieces : writes) {
            SCOPED_TRACE(std::to_string(pieces.size()) + (shared ? " shared" : " own"));
            TP2SStream stream;
            std::shared_ptr<TReceiveBuffers> buffers = TReceiveBuffers::Create(1 << 20);
            if (shared) stream.OnTakeBuffer = [&] { return buffers->Take(nullptr); };
            struct TKept {
                TReceiveBuffer holder;
                const uint8_t* data;
                int64_t offset, count;
            };
            std::vector<TKept> kept;
            std::vector<TFlushed> flushed;
            std::string received;
            stream.OnFlush = [&](const uint8_t* data, int64_t count, int64_t offset) {
                flushed.push_back({offset, count});
                received.append(reinterpret_cast<const char*>(data), size_t(count));
                EXPECT_EQ(bool(stream.Holder()), shared);
                if (shared) kept.push_back({stream.Holder(), data, offset, count});
                return count;
            };
            int64_t total = 0;
            for (int64_t n : pieces) {
                const std::string bytes = test::PatternSlice(uint64_t(total), size_t(n));
                if (!shared) {
                    EXPECT_EQ(stream.Write(bytes.data(), n), n);
                } else {
                    // As a reader does: into the room lent, as much as fits, then the rest.
                    for (int64_t done = 0; done < n;) {
                        int64_t room = n - done;
                        uint8_t* into = stream.Room(room);
                        ASSERT_NE(into, nullptr);
                        ASSERT_GT(room, 0);
                        std::memcpy(into, bytes.data() + done, size_t(room));
                        EXPECT_EQ(stream.Commit(room), room);
                        done += room;
                    }
                }
                total += n;
            }
            stream.FlushRest();
            ASSERT_FALSE(flushed.empty());
            int64_t next = 0;
            for (size_t i = 0; i < flushed.size(); ++i) {
                EXPECT_EQ(flushed[i].offset, next);
                if (i + 1 < flushed.size()) {
                    EXPECT_EQ(flushed[i].count % 4096, 0) << i;
                }
                next += flushed[i].count;
            }
            EXPECT_EQ(next, total);
            EXPECT_EQ(received, test::PatternSlice(0, size_t(total)));
            EXPECT_EQ(stream.TotalWritten(), total);
            for (const TKept& k : kept)
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(k.data), size_t(k.count)),
                          test::PatternSlice(uint64_t(k.offset), size_t(k.count)))
                    << k.offset;
        }
    }
    // The 5000-byte file: 4096 bytes at once, the last 904 at the end of the answer.
    TP2SStream stream;
    std::vector<TFlushed> flushed;
    stream.OnFlush = [&](const uint8_t*, int64_t count, int64_t offset) {
        flushed.push_back({offset, count});
        return count;
    };
    std::string bytes(5000, 'x');
    stream.Write(bytes.data(), 5000);
    ASSERT_EQ(flushed.size(), 1u);
    EXPECT_EQ(flushed[0].count, 4096);
    stream.FlushRest();
    ASSERT_EQ(flushed.size(), 2u);
    EXPECT_EQ(flushed[1].offset, 4096);
    EXPECT_EQ(flushed[1].count, 904);
}

// A reset inside the handler (the worker moved elsewhere) drops the rest of the piece.
TEST(P2SStream, ResetInTheHandlerDropsTheRestOfThePiece) {
    TP2SStream stream;
    int calls = 0;
    stream.OnFlush = [&](const uint8_t*, int64_t count, int64_t) {
        ++calls;
        stream.Reset();
        return count;
    };
    std::string bytes(200000, 'x');
    EXPECT_EQ(stream.Write(bytes.data(), int64_t(bytes.size())), int64_t(bytes.size()));
    EXPECT_EQ(calls, 1);
    stream.FlushRest();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(stream.Accepted(), 0);
}

// ---- one worker against real servers, with ranges from a script ----

// What a task does for one worker: ranges from a list, data collected by offset.
class TRangeScript {
public:
    TRangeScript(int64_t fileSize, std::vector<std::pair<int64_t, int64_t>> ranges)
        : fileSize_(fileSize), ranges_(std::move(ranges)) {}

    void Wire(TP2SDownFile& worker) {
        worker.OnNextRange = [this](TP2SDownFile&, int64_t& start, int64_t& end, int64_t position) {
            std::lock_guard guard(lock_);
            positions.push_back(position);
            if (next_ < ranges_.size()) {
                start = ranges_[next_].first;
                end = ranges_[next_].second;
                ++next_;
            } else {
                start = end = 0;
            }
        };
        worker.OnData = [this](TP2SDownFile&, const uint8_t* data, THTTPClient*, int64_t length,
                               int64_t offset) {
            std::lock_guard guard(lock_);
            pieces[offset] = std::string(reinterpret_cast<const char*>(data), size_t(length));
            return length;
        };
    }
    // Every byte handed on is the file's own; the ranges given are covered.
    void ExpectCovered() {
        std::lock_guard guard(lock_);
        std::set<int64_t> covered;
        for (const auto& [offset, bytes] : pieces) {
            EXPECT_EQ(bytes, test::PatternSlice(uint64_t(offset), bytes.size())) << offset;
            EXPECT_LE(offset + int64_t(bytes.size()), fileSize_);
            for (int64_t b = offset / 1024; b < (offset + int64_t(bytes.size()) + 1023) / 1024; ++b)
                covered.insert(b);
        }
        for (size_t i = 0; i < next_; ++i)
            for (int64_t b = ranges_[i].first / 1024; b < (ranges_[i].second + 1023) / 1024; ++b)
                EXPECT_TRUE(covered.count(b)) << "block " << b;
    }

    std::vector<int64_t> positions;
    std::map<int64_t, std::string> pieces;

private:
    std::mutex lock_;
    int64_t fileSize_;
    std::vector<std::pair<int64_t, int64_t>> ranges_;
    size_t next_ = 0;
};

bool waitStopped(const TP2SDownFile& worker, int timeoutMs = 20000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!worker.Stopped()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A server of each kind with the pattern file `name` of `size` bytes; the worker's address and kind.
struct TServed {
    std::unique_ptr<test::NginxServer> nginx;
    std::unique_ptr<test::LighttpdServer> lighttpd;
    std::unique_ptr<test::FtpServer> ftp;
    std::string url;
    uint8_t kind = 1;
    std::string url2;  // the same file under another address
};

// A sparse file of `size` bytes whose last MiB holds the pattern.
void writeSparseTail(const fs::path& file, int64_t size) {
    const int64_t from = size - 1048576;
    const std::string tail = test::PatternSlice(uint64_t(from), 1048576);
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_TRUE(f);
    ASSERT_EQ(::ftruncate(fileno(f), size), 0);
    ASSERT_EQ(::pwrite(fileno(f), tail.data(), tail.size(), from), ssize_t(tail.size()));
    std::fclose(f);
}

// Without a size the file is not written.
TServed serve(const std::string& server, const std::string& name, int64_t size) {
    TServed s;
    if (server == "nginx") {
        s.nginx = std::make_unique<test::NginxServer>();
        if (size > 0) test::WritePatternFile(s.nginx->www() / name, uint64_t(size));
        s.url = s.nginx->Url("/files/" + name);
        s.url2 = s.nginx->Url("/" + name);
    } else if (server == "lighttpd") {
        s.lighttpd = std::make_unique<test::LighttpdServer>();
        if (size > 0) test::WritePatternFile(s.lighttpd->www() / name, uint64_t(size));
        s.url = s.lighttpd->Url("/files/" + name);
        s.url2 = s.lighttpd->Url("/" + name);
    } else {
        s.ftp = test::StartFtpServer(server);
        if (size > 0) test::WritePatternFile(s.ftp->root() / name, uint64_t(size));
        s.kind = 3;
        s.url = "ftp://127.0.0.1:" + std::to_string(s.ftp->port()) + s.ftp->Path(name);
        s.url2 = "ftp://anonymous@127.0.0.1:" + std::to_string(s.ftp->port()) + s.ftp->Path(name);
    }
    return s;
}

class RangeWorkerServers : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        if (GetParam() == "vsftpd" || GetParam() == "proftpd") {
            const std::string why = test::FtpServerUnavailable(GetParam());
            if (!why.empty()) GTEST_SKIP() << why;
        }
    }
};

// The following segment flows on the same connection; a segment elsewhere costs a new request from its
// start; no range left stops the worker.
TEST_P(RangeWorkerServers, FollowingRangeKeepsTheConnectionOtherRangesReconnect) {
    const int64_t seg = 524288;
    const int64_t size = 5 * seg + 1234;
    TServed s = serve(GetParam(), "r.bin", size);
    TRangeScript script(size, {{0, seg}, {seg, 2 * seg}, {4 * seg, size}, {2 * seg, 3 * seg}});
    TP2SDownFile worker("", 7, s.kind, s.url);
    script.Wire(worker);
    worker.Start(size);
    ASSERT_TRUE(waitStopped(worker));
    EXPECT_EQ(worker.StopReason(), "");
    EXPECT_EQ(worker.Requests(), 3);
    EXPECT_EQ(script.positions, (std::vector<int64_t>{-1, seg, 2 * seg, size, 3 * seg}));
    script.ExpectCovered();
    // The file's last bytes (not a multiple of 4096) came too, as the end of the file.
    int64_t end = 0;
    for (const auto& [offset, bytes] : script.pieces)
        end = std::max<int64_t>(end, offset + int64_t(bytes.size()));
    EXPECT_EQ(end, size);
}

// Ranges past 4 GiB (a Range header or a REST offset above 32 bits) on a sparse 5 GiB file.
TEST_P(RangeWorkerServers, RangesPastFourGigabytes) {
    const int64_t size = (int64_t(5) << 30) + 777;
    TServed s = serve(GetParam(), "huge.bin", 0);
    const fs::path root = s.nginx ? s.nginx->www() : s.lighttpd ? s.lighttpd->www() : s.ftp->root();
    writeSparseTail(root / "huge.bin", size);
    const int64_t start = (size - 300000) / 1024 * 1024;
    TRangeScript script(size, {{start, size}});
    TP2SDownFile worker("", 3, s.kind, s.url);
    script.Wire(worker);
    worker.Start(size);
    ASSERT_TRUE(waitStopped(worker));
    EXPECT_EQ(worker.StopReason(), "");
    EXPECT_EQ(worker.Requests(), 1);
    script.ExpectCovered();
    ASSERT_FALSE(script.pieces.empty());
    EXPECT_EQ(script.pieces.begin()->first, start);
}

INSTANTIATE_TEST_SUITE_P(Servers, RangeWorkerServers,
                         ::testing::Values("nginx", "lighttpd", "vsftpd", "proftpd"),
                         [](const auto& info) { return info.param; });

// HTTPS with the test CA given to the worker, and workers through an HTTP proxy with a login (plain
// and tunnelled) and through SOCKS5 (HTTP and FTP): each fetches two ranges, the second on a new
// connection.
TEST(RangeWorker, HttpsAndProxies) {
    signal(SIGPIPE, SIG_IGN);
    const int64_t seg = 262144;
    const int64_t size = 6 * seg + 100;
    test::TempFolder caDir;
    test::TestCa ca(caDir.path());
    test::NginxServer nginx(&ca);
    test::WritePatternFile(nginx.www() / "p.bin", uint64_t(size));
    test::VsftpdServer ftp;
    test::WritePatternFile(ftp.root() / "p.bin", uint64_t(size));
    test::HttpProxyServer http("pu", "pp", {nginx.tlsPort()});
    test::SocksServer socks;
    struct TCase {
        const char* name;
        std::string url;
        uint8_t kind;
        TProxyType proxy;
        uint16_t proxyPort;
    };
    const std::string ftpUrl = "ftp://127.0.0.1:" + std::to_string(ftp.port()) + ftp.Path("p.bin");
    const std::vector<TCase> cases{
        {"https", nginx.TlsUrl("/files/p.bin"), 2, ptNone, 0},
        {"http proxy", nginx.Url("/files/p.bin"), 1, ptHTTP, http.port()},
        {"https through an http proxy", nginx.TlsUrl("/files/p.bin"), 2, ptHTTP, http.port()},
        {"socks5 http", nginx.Url("/files/p.bin"), 1, ptSocket5, socks.port()},
        {"socks5 ftp", ftpUrl, 3, ptSocket5, socks.port()},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TRangeScript script(size, {{0, seg}, {3 * seg, size}});
        TP2SDownFile worker("", 1, c.kind, c.url);
        worker.CaFile = ca.caCert.string();
        worker.OnGetProxy = [&c](int32_t, std::string& server, uint16_t& port, std::string& user,
                                 std::string& password) {
            if (c.proxy == ptNone) return ptNone;
            server = "127.0.0.1";
            port = c.proxyPort;
            if (c.proxy == ptHTTP) {
                user = "pu";
                password = "pp";
            }
            return c.proxy;
        };
        script.Wire(worker);
        worker.Start(size);
        ASSERT_TRUE(waitStopped(worker));
        EXPECT_EQ(worker.StopReason(), "");
        EXPECT_EQ(worker.Requests(), 2);
        script.ExpectCovered();
    }
}

// A source without ranges serves only a worker whose range starts at 0.
TEST(RangeWorker, SourceWithoutRangesStopsForALaterRange) {
    signal(SIGPIPE, SIG_IGN);
    const int64_t seg = 524288;
    const int64_t size = 3 * seg;
    test::NginxServer nginx;
    test::WritePatternFile(nginx.www() / "n.bin", uint64_t(size));
    TRangeScript script(size, {{0, seg}, {seg, 2 * seg}, {2 * seg + 0, size}});
    TP2SDownFile worker("", 1, 1, nginx.Url("/noranges/n.bin"));
    worker.RangeSupport = 0;
    script.Wire(worker);
    worker.Start(size);
    ASSERT_TRUE(waitStopped(worker));
    EXPECT_EQ(worker.Requests(), 1);
    script.ExpectCovered();

    TRangeScript later(size, {{seg, 2 * seg}});
    TP2SDownFile second("", 2, 1, nginx.Url("/noranges/n.bin"));
    second.RangeSupport = 0;
    later.Wire(second);
    second.Start(size);
    ASSERT_TRUE(waitStopped(second));
    EXPECT_NE(second.StopReason(), "");
    EXPECT_EQ(second.Requests(), 0);
    EXPECT_TRUE(later.pieces.empty());
}

std::string answer(const std::string& status, const std::string& headers, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// Answers that deliver nothing never make a tight loop: the worker pauses about a second between them
// and stops after the third. All cases run at once.
TEST(RangeWorker, AnswersWithoutDataPauseAndStopTheWorker) {
    signal(SIGPIPE, SIG_IGN);
    const int64_t size = 1 << 20;
    const int64_t start = 262144;
    const std::vector<std::pair<std::string, std::string>> cases{
        {"416", answer("416 Range Not Satisfiable", "Content-Range: bytes */100\r\n", "")},
        {"404", answer("404 Not Found", "", "gone")},
        {"whole file", answer("200 OK", "", std::string(5000, 'w'))},
        {"other part", answer("206 Partial Content", "Content-Range: bytes 0-4095/1048576\r\n",
                              test::PatternSlice(0, 4096))},
        {"closed", ""},
    };
    std::vector<std::unique_ptr<test::ScriptedServer>> servers;
    std::vector<std::unique_ptr<TRangeScript>> scripts;
    std::vector<std::unique_ptr<TP2SDownFile>> workers;
    const auto began = Clock::now();
    for (const auto& [name, reply] : cases) {
        servers.push_back(std::make_unique<test::ScriptedServer>([reply = reply](int fd) {
            test::ScriptedServer::ReadHead(fd);
            if (!reply.empty()) test::ScriptedServer::SendAll(fd, reply);
        }));
        scripts.push_back(std::make_unique<TRangeScript>(
            size, std::vector<std::pair<int64_t, int64_t>>{{start, start + 262144}}));
        workers.push_back(std::make_unique<TP2SDownFile>("", 1, 1, servers.back()->Url("/f.bin")));
        scripts.back()->Wire(*workers.back());
        workers.back()->Start(size);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        ASSERT_TRUE(waitStopped(*workers[i]));
        EXPECT_EQ(servers[i]->connections(), TP2SDownFile::kMaxEmptyAnswers);
        EXPECT_NE(workers[i]->StopReason(), "");
        EXPECT_TRUE(scripts[i]->pieces.empty());
    }
    EXPECT_GE(Clock::now() - began, std::chrono::milliseconds(1900));
}

// An answer cut short is asked again from the first byte not handed on yet, not from the range start.
TEST(RangeWorker, AnAnswerCutShortGoesOnWhereItStopped) {
    signal(SIGPIPE, SIG_IGN);
    const int64_t size = 300000;
    std::mutex lock;
    std::vector<std::string> ranges;
    test::ScriptedServer server([&](int fd) {
        const std::string head = test::ScriptedServer::ReadHead(fd);
        const size_t at = head.find("Range: bytes=");
        const int64_t from = at == std::string::npos ? 0 : std::stoll(head.substr(at + 13));
        {
            std::lock_guard guard(lock);
            ranges.push_back(std::to_string(from));
        }
        const std::string range = "Content-Range: bytes " + std::to_string(from) + "-" +
                                  std::to_string(size - 1) + "/" + std::to_string(size) + "\r\n";
        const std::string body = test::PatternSlice(uint64_t(from), size_t(size - from));
        std::string reply = answer(from ? "206 Partial Content" : "200 OK", from ? range : "", body);
        // The first answer stops after 50000 bytes of its body.
        if (from == 0) reply.resize(reply.size() - body.size() + 50000);
        test::ScriptedServer::SendAll(fd, reply);
    });
    TRangeScript script(size, {{0, size}});
    TP2SDownFile worker("", 1, 1, server.Url("/f.bin"));
    script.Wire(worker);
    worker.Start(size);
    ASSERT_TRUE(waitStopped(worker));
    script.ExpectCovered();
    std::lock_guard guard(lock);
    // 12 pieces of 4096 bytes were handed on before the cut.
    EXPECT_EQ(ranges, (std::vector<std::string>{"0", "49152"}));
}

// A server that stalls mid-answer is not asked again: after the receive time-out the worker stops and
// gives its range back, with what arrived before the stall handed on.
TEST(RangeWorker, AStalledAnswerStopsTheWorkerAfterTheReceiveTimeOut) {
    signal(SIGPIPE, SIG_IGN);
    const int64_t size = 300000;
    std::mutex lock;
    std::condition_variable cv;
    bool released = false;
    test::ScriptedServer server([&](int fd) {
        test::ScriptedServer::ReadHead(fd);
        std::string reply = answer("200 OK", "", test::PatternSlice(0, size));
        reply.resize(reply.size() - size + 50000);
        test::ScriptedServer::SendAll(fd, reply);
        std::unique_lock guard(lock);
        cv.wait_for(guard, std::chrono::seconds(30), [&] { return released; });
    });
    TRangeScript script(size, {{0, size}});
    TP2SDownFile worker("", 1, 1, server.Url("/f.bin"));
    worker.RecvTimeOut = 300;
    script.Wire(worker);
    worker.Start(size);
    const bool stopped = waitStopped(worker, 10000);
    {
        std::lock_guard guard(lock);
        released = true;
    }
    cv.notify_all();
    ASSERT_TRUE(stopped);
    EXPECT_NE(worker.StopReason().find("no data"), std::string::npos) << worker.StopReason();
    EXPECT_EQ(worker.Requests(), 1);
    size_t handed = 0;
    for (const auto& [offset, bytes] : script.pieces) {
        EXPECT_EQ(bytes, test::PatternSlice(uint64_t(offset), bytes.size())) << offset;
        handed += bytes.size();
    }
    EXPECT_GE(handed, 49152u);  // at least the whole 4096-byte runs that came before the stall
    EXPECT_LE(handed, 50000u);
}

// A server that sends more than the file holds: nothing past the file's end is handed on and the
// worker stops.
TEST(RangeWorker, MoreThanTheFileHoldsStopsTheWorker) {
    signal(SIGPIPE, SIG_IGN);
    const int64_t size = 10000;
    test::ScriptedServer server([&](int fd) {
        test::ScriptedServer::ReadHead(fd);
        test::ScriptedServer::SendAll(fd, answer("200 OK", "", test::PatternSlice(0, 3 * 65536)));
    });
    TRangeScript script(size, {{0, size}});
    TP2SDownFile worker("", 1, 1, server.Url("/f.bin"));
    script.Wire(worker);
    worker.Start(size);
    ASSERT_TRUE(waitStopped(worker));
    EXPECT_EQ(worker.StopReason(), "the server sent more than the file holds");
    script.ExpectCovered();
    EXPECT_EQ(server.connections(), 1);
}

// Stop breaks a connection on which nothing arrives, and the destructor's join returns at once.
TEST(RangeWorker, StopBreaksAStalledConnection) {
    signal(SIGPIPE, SIG_IGN);
    std::mutex lock;
    std::condition_variable cv;
    bool stalled = false;
    bool released = false;
    test::ScriptedServer server([&](int fd) {
        test::ScriptedServer::ReadHead(fd);
        test::ScriptedServer::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nabc");
        std::unique_lock guard(lock);
        stalled = true;
        cv.notify_all();
        cv.wait_for(guard, std::chrono::seconds(20), [&] { return released; });
    });
    TRangeScript script(100000, {{0, 100000}});
    auto worker = std::make_unique<TP2SDownFile>("", 1, 1, server.Url("/f.bin"));
    script.Wire(*worker);
    worker->Start(100000);
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(cv.wait_for(guard, std::chrono::seconds(10), [&] { return stalled; }));
    }
    const auto began = Clock::now();
    worker->Stop();
    worker.reset();
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(5));
    {
        std::lock_guard guard(lock);
        released = true;
    }
    cv.notify_all();
}

// ---- a task with several workers ----

// The test host with real range workers; it notes which workers delivered data.
class TWorkerHost : public test::TTestHost {
public:
    using TTestHost::TTestHost;
    std::unique_ptr<TServerWorker> NewServerWorker(TDownTask& task, const TP2SDownSource& source) override {
        auto worker = TDownTaskHost::NewServerWorker(task, source);
        auto* range = dynamic_cast<TP2SDownFile*>(worker.get());
        if (!range) return worker;
        auto inner = range->OnData;
        range->OnData = [this, inner](TP2SDownFile& w, const uint8_t* data, THTTPClient* client,
                                      int64_t length, int64_t offset) {
            if (BeforeData) BeforeData(w);
            {
                std::unique_lock guard(deliveredLock_);
                delivered_.insert(w.SourceId());
                mostRequests_ = std::max(mostRequests_, w.Requests());
                deliveredChanged_.notify_all();
                deliveredChanged_.wait_for(guard, std::chrono::seconds(60),
                                           [&] { return delivered_.size() >= HoldUntilDelivering; });
            }
            return inner(w, data, client, length, offset);
        };
        return worker;
    }
    size_t DeliveringWorkers() {
        std::lock_guard guard(deliveredLock_);
        return delivered_.size();
    }
    std::string TlsCaFile() override { return CaFile; }
    std::string CaFile;
    // Data waits (a minute at most) until this many workers have some, so on a busy machine the first
    // workers cannot fetch the whole file before the later ones are started.
    size_t HoldUntilDelivering = 0;
    // Runs on the worker's thread before each delivery; set before any worker starts.
    std::function<void(TP2SDownFile&)> BeforeData;
    int32_t MostRequests() {
        std::lock_guard guard(deliveredLock_);
        return mostRequests_;
    }

private:
    std::mutex deliveredLock_;
    std::condition_variable deliveredChanged_;
    std::set<uint32_t> delivered_;
    int32_t mostRequests_ = 0;
};

// A task's only worker walks the file segment after segment on one connection, although pieces that
// cross a segment's end fill the next segment's first blocks before the next range is chosen. The
// server sends 6000 bytes first and the rest a moment later, so the 4 KiB runs handed on straddle every
// segment boundary.
TEST(RangeWorkerTask, OneWorkerFetchesTheWholeFileOnOneConnection) {
    signal(SIGPIPE, SIG_IGN);
    const int64_t size = 3 * 1048576 + 1500;
    test::ScriptedServer server([&](int fd) {
        const std::string head = test::ScriptedServer::ReadHead(fd);
        const size_t at = head.find("Range: bytes=");
        const int64_t from = at == std::string::npos ? 0 : std::stoll(head.substr(at + 13));
        const std::string body = test::PatternSlice(uint64_t(from), size_t(size - from));
        const std::string range = "Content-Range: bytes " + std::to_string(from) + "-" +
                                  std::to_string(size - 1) + "/" + std::to_string(size) + "\r\n";
        const std::string reply = answer(from ? "206 Partial Content" : "200 OK", from ? range : "", body);
        const size_t first = reply.size() - body.size() + 6000;
        test::ScriptedServer::SendAll(fd, reply.substr(0, first));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        test::ScriptedServer::SendAll(fd, reply.substr(first));
    });
    test::TempFolder dir;
    TWorkerHost host(dir.File("Data/DownTask.lst"));
    TDownTaskParam p;
    p.FileSize = size;
    p.TaskType = 1;
    p.FileName = "one.bin";
    p.DestFileName = dir.File("one.bin");
    p.IndexFileName = p.DestFileName + ".sdd";
    p.MainUrl = server.Url("/one.bin");
    auto task = TDownTask::Create(host, "", p);
    ASSERT_TRUE(task);
    ASSERT_TRUE(task->CreateFiles());
    TP2SSourceInfo info;
    info.Url = info.EffectiveUrl = p.MainUrl;
    info.Resume = 1;
    info.Origin = 1;
    task->StartServerSource(info);
    ASSERT_TRUE(host.WaitFinished(1));
    task->WaitForFinish();
    EXPECT_EQ(host.MostRequests(), 1);
    EXPECT_EQ(server.connections(), 1);
    EXPECT_TRUE(test::ReadFile(dir.File("one.bin")) == test::PatternSlice(0, size_t(size)));
}

// One file from several addresses of one server, fetched by up to five workers at once through the
// task's own source management, arrives byte for byte.
TEST_P(RangeWorkerServers, ATaskFetchesOneFileWithSeveralWorkersAtOnce) {
    const int64_t size = 24 * 1048576 + 777;
    TServed s = serve(GetParam(), "big.bin", size);
    test::TempFolder dir;
    TWorkerHost host(dir.File("Data/DownTask.lst"));
    host.Running = 1;
    host.HoldUntilDelivering = 3;
    TDownTaskParam p;
    p.FileSize = size;
    p.TaskType = 1;
    p.CheckFile = 1;
    p.FileName = "big.bin";
    p.DestFileName = dir.File("big.bin");
    p.IndexFileName = p.DestFileName + ".sdd";
    p.MainUrl = s.url;
    // The task's clock runs from shortly after its making (it notes the real time then).
    std::atomic<uint32_t> now{GetTickCount() + 1000};
    std::string error;
    auto task = TDownTask::Create(host, "", p, &error);
    ASSERT_TRUE(task) << error;
    task->SetTickSource([&] { return now.load(); });
    ASSERT_TRUE(task->CreateFiles());
    // FTP: two addresses, two workers each (the servers' passive ports are few); HTTP: three, five workers.
    std::vector<std::string> addresses{s.url, s.url2};
    if (s.kind != 3) addresses.push_back(s.url + "?third");
    for (const std::string& address : addresses) {
        TP2SSourceInfo info;
        info.Url = info.EffectiveUrl = address;
        info.Resume = 1;
        info.Origin = 1;
        task->AddSourceInfo(info, true);
    }
    const size_t wanted = std::min<size_t>(addresses.size() * 2, 5);
    size_t most = 0;
    int steps = 0;
    ASSERT_TRUE(host.RunMainLoopUntil(
        [&] {
            if (!host.Finished().empty() || task->State() == tsFailed) return true;
            // A second passes per step until the workers are all started; then the clock stands.
            if (task->ServerSourceCount() < wanted && ++steps < 30) now += 1001;
            task->ManageSources();
            most = std::max(most, task->ServerSourceCount());
            return false;
        },
        60000))
        << int(task->State()) << " " << task->ErrorText();
    task->WaitForFinish();
    EXPECT_EQ(task->State(), tsFinished) << task->ErrorText();
    EXPECT_EQ(most, wanted);
    EXPECT_GE(host.DeliveringWorkers(), 3u);
    const fs::path served = s.nginx ? s.nginx->www() : s.lighttpd ? s.lighttpd->www() : s.ftp->root();
    EXPECT_TRUE(test::ReadFile(dir.File("big.bin")) == test::ReadFile(served / "big.bin"));
}

// The segments' known hashes of the pattern file of the size.
void expectPatternHashes(TDownTask& task) {
    task.Lock();
    TFileManager& fm = task.Storage();
    for (int32_t i = 0; i < fm.SegmentCount(); ++i) {
        const std::string bytes =
            test::PatternSlice(uint64_t(fm.Layout().SegmentOffset(i)), size_t(fm.Layout().SegmentLength(i)));
        SHA1Buffer(bytes.data(), bytes.size(), fm.Segment(i).ExpectedHash);
    }
    task.Unlock();
}

TDownTaskParam patternTask(const test::TempFolder& dir, const std::string& url, int64_t size) {
    TDownTaskParam p;
    p.FileSize = size;
    p.TaskType = 1;
    p.CheckFile = 1;
    p.FileName = "order.bin";
    p.DestFileName = dir.File("order.bin");
    p.IndexFileName = p.DestFileName + ".sdd";
    p.MainUrl = url;
    return p;
}

void startOneWorker(TDownTask& task, const std::string& url) {
    TP2SSourceInfo info;
    info.Url = info.EffectiveUrl = url;
    info.Resume = 1;
    info.Origin = 1;
    task.StartServerSource(info);
}

// One worker fetches the file segment after segment, so every segment's bytes reach the file in order:
// each is checked from the bytes as they were written, and nothing is read back. Served bytes that
// differ from a segment's known hash still fail its check, and the task with them.
TEST_P(RangeWorkerServers, SegmentsWrittenInOrderAreCheckedWithoutReadingThemBack) {
    const int64_t size = 2 * 1048576 + 5000;  // nine segments of 256 KiB, the last one short
    for (const bool spoiled : {false, true}) {
        SCOPED_TRACE(spoiled ? "spoiled" : "whole");
        TServed s = serve(GetParam(), "order.bin", size);
        if (spoiled) {
            const fs::path served = s.nginx ? s.nginx->www() : s.lighttpd ? s.lighttpd->www() : s.ftp->root();
            std::string bytes = test::PatternSlice(0, size_t(size));
            bytes[3 * 262144 + 100] ^= 0x40;
            std::ofstream(served / "order.bin", std::ios::binary | std::ios::trunc) << bytes;
        }
        test::TempFolder dir;
        TWorkerHost host(dir.File("Data/DownTask.lst"));
        auto task = TDownTask::Create(host, "", patternTask(dir, s.url, size));
        ASSERT_TRUE(task);
        ASSERT_TRUE(task->CreateFiles());
        expectPatternHashes(*task);
        startOneWorker(*task, s.url);
        if (!spoiled) {
            ASSERT_TRUE(host.WaitFinished(1));
            task->WaitForFinish();
            EXPECT_EQ(task->State(), tsFinished) << task->ErrorText();
            EXPECT_TRUE(test::ReadFile(dir.File("order.bin")) == test::PatternSlice(0, size_t(size)));
        } else {
            // The spoiled segment fails its check, as it arrives or in the final check, and is sent
            // back to be fetched; those before pass.
            auto checked = [&] {
                task->Lock();
                TFileManager& fm = task->Storage();
                const bool done = fm.Segment(3).WasReset && fm.IsSegmentVerified(0) &&
                                  fm.IsSegmentVerified(1) && fm.IsSegmentVerified(2);
                task->Unlock();
                return done;
            };
            ASSERT_TRUE(host.RunMainLoopUntil(checked, 60000));
            EXPECT_TRUE(task->Stop());
            task->Lock();
            EXPECT_FALSE(task->Storage().IsSegmentVerified(3));
            task->Unlock();
        }
        EXPECT_EQ(task->Storage().CheckReadBytes(), 0);
    }
}

// A task stopped in the middle of its first segment and loaded again: the bytes written before the
// restart were never seen by this run, so that segment is read back for its check (and passes), while
// every later one is checked from the bytes as written.
TEST_P(RangeWorkerServers, ASegmentBegunBeforeARestartIsReadBackAndChecked) {
    const int64_t size = 1048576 + 300;
    TServed s = serve(GetParam(), "order.bin", size);
    test::TempFolder dir;
    {
        test::TTestHost host(dir.File("Data/DownTask.lst"));
        host.ManualWorkers = true;
        auto task = TDownTask::Create(host, "", patternTask(dir, s.url, size));
        ASSERT_TRUE(task);
        ASSERT_TRUE(task->CreateFiles());
        startOneWorker(*task, s.url);
        ASSERT_NE(host.LastWorker, nullptr);
        const std::string first = test::PatternSlice(0, 150 * 1024);
        ASSERT_EQ(task->TakeServerData(*host.LastWorker, reinterpret_cast<const uint8_t*>(first.data()),
                                       nullptr, int64_t(first.size()), 0),
                  int64_t(first.size()));
        ASSERT_TRUE(task->Stop());
    }
    TWorkerHost host(dir.File("Data/DownTask.lst"));
    TDownTaskParam loaded;
    loaded.IndexFileName = dir.File("order.bin.sdd");
    auto task = TDownTask::Create(host, "", loaded);
    ASSERT_TRUE(task);
    ASSERT_TRUE(task->LoadIndex(true));
    EXPECT_EQ(task->DoneBytes(), 150 * 1024);
    expectPatternHashes(*task);
    task->Move(TTaskEvent::Seek);
    startOneWorker(*task, s.url);
    ASSERT_TRUE(host.WaitFinished(1));
    task->WaitForFinish();
    EXPECT_EQ(task->State(), tsFinished) << task->ErrorText();
    EXPECT_TRUE(test::ReadFile(dir.File("order.bin")) == test::PatternSlice(0, size_t(size)));
    EXPECT_EQ(task->Storage().CheckReadBytes(), 262144);
}

// The file is replaced on the server while a task fetches it. With one worker, which fetches the file's
// tail first, the replacement comes at its first delivery and the worker's next range is a new request.
// With several (nginx: lighttpd keeps serving the old version for a moment, and the others would end
// the file on their old answers), the first worker's delivery waits until another worker delivered after
// the task saw the new version, so old answers are still streaming then. Same size: the download starts
// over and ends as the new version, no byte of the old one kept. Another size: the task fails with the
// reason and keeps nothing.
TEST_P(RangeWorkerServers, AFileReplacedMidDownloadIsNeverMixed) {
    if (GetParam() == "vsftpd" || GetParam() == "proftpd") GTEST_SKIP() << "FTP names no version";
    for (const bool oneWorker : {true, false}) {
        for (const bool sameSize : {true, false}) {
            if (!oneWorker && GetParam() != "nginx") continue;
            SCOPED_TRACE(std::string(oneWorker ? "one worker, " : "several workers, ") +
                         (sameSize ? "same size" : "another size"));
            const int64_t size = 12 * 1048576 + 333;
            TServed s = serve(GetParam(), "v.bin", size);
            const fs::path www = s.nginx ? s.nginx->www() : s.lighttpd->www();
            // The new version differs in every byte; its time is set apart so a tag built from it differs.
            const int64_t newSize = sameSize ? size : size + 4096;
            test::WriteFile(www / "v.new", test::PatternSlice(1, size_t(newSize)));
            const struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 100, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, (www / "v.new").c_str(), times, 0), 0);
            const std::string newVersion = test::ReadFile(www / "v.new");
            const std::string oldValidator = test::ServedVersion(s.url);
            ASSERT_FALSE(oldValidator.empty());

            test::TempFolder dir;
            TWorkerHost host(dir.File("Data/DownTask.lst"));
            host.Running = 1;
            std::mutex lock;
            std::condition_variable cv;
            uint32_t first = 0;  // the worker whose delivery replaced the file
            bool replaced = false, released = false;
            std::shared_ptr<TDownTask> task;
            host.BeforeData = [&](TP2SDownFile& w) {
                std::unique_lock guard(lock);
                if (!replaced) {
                    first = w.SourceId();
                    fs::rename(www / "v.new", www / "v.bin");
                    replaced = true;
                    const auto deadline = Clock::now() + std::chrono::seconds(10);
                    while (test::ServedVersion(s.url) == oldValidator && Clock::now() < deadline)
                        cv.wait_for(guard, std::chrono::milliseconds(20));
                    if (!oneWorker) cv.wait_for(guard, std::chrono::seconds(20), [&] { return released; });
                } else if (w.SourceId() != first && !released && task->VersionChanges() > 0) {
                    released = true;
                    cv.notify_all();
                }
            };
            TDownTaskParam p;
            p.FileSize = size;
            p.TaskType = 1;
            p.DownType = oneWorker ? 3 : 0;
            p.FileName = "v.bin";
            p.DestFileName = dir.File("v.bin");
            p.IndexFileName = p.DestFileName + ".sdd";
            p.MainUrl = s.url;
            std::atomic<uint32_t> now{GetTickCount() + 1000};
            task = TDownTask::Create(host, "", p);
            ASSERT_TRUE(task);
            task->SetTickSource([&] { return now.load(); });
            ASSERT_TRUE(task->CreateFiles());
            TP2SSourceInfo info;
            info.Url = info.EffectiveUrl = s.url;
            info.Resume = 1;
            info.Origin = 1;
            if (oneWorker) {
                task->StartServerSource(info);
            } else {
                for (const std::string& address : {s.url, s.url2, s.url + "?third"}) {
                    info.Url = info.EffectiveUrl = address;
                    task->AddSourceInfo(info, true);
                }
            }
            int steps = 0;
            ASSERT_TRUE(host.RunMainLoopUntil(
                [&] {
                    if (!host.Finished().empty() || task->State() == tsFailed) return true;
                    if (oneWorker) return false;
                    if (++steps < 30) now += 1001;
                    task->ManageSources();
                    return false;
                },
                60000))
                << int(task->State()) << " " << task->ErrorText();
            task->WaitForFinish();
            {
                // A worker still held in the hook is let go before the task goes.
                std::lock_guard guard(lock);
                released = true;
                cv.notify_all();
            }
            EXPECT_EQ(task->VersionChanges(), 1);
            if (sameSize) {
                EXPECT_EQ(task->State(), tsFinished) << task->ErrorText();
                EXPECT_EQ(task->FailReason(),
                          "The file changed on the server; it is downloaded again from the start.");
                EXPECT_TRUE(test::ReadFile(dir.File("v.bin")) == newVersion);
            } else {
                EXPECT_EQ(task->State(), tsFailed);
                EXPECT_EQ(task->ErrorText(), TDownTask::kSizeChangedText);
                EXPECT_FALSE(fs::exists(dir.File("v.bin")));
                EXPECT_EQ(task->DoneBytes(), 0) << host.DeliveringWorkers() << " " << host.MostRequests();
            }
            TDownTask::TTakenThreads threads = task->TakeThreads();
            threads.reset();
        }
    }
}

// An https address resolves and is fetched by range workers, both trusting the CA file the host names.
TEST(RangeWorkerTask, HttpsAddressResolvesAndFinishesWithTheHostsCaFile) {
    signal(SIGPIPE, SIG_IGN);
    const int64_t size = 2 * 1048576 + 3;
    test::TempFolder caDir;
    test::TestCa ca(caDir.path());
    test::NginxServer nginx(&ca);
    test::WritePatternFile(nginx.www() / "tls.bin", uint64_t(size));
    test::TempFolder dir;
    TWorkerHost host(dir.File("Data/DownTask.lst"));
    host.CaFile = ca.caCert.string();
    TDownTaskParam p;
    p.TaskType = 1;
    p.FileName = "tls.bin";
    p.DestFileName = dir.File("tls.bin");
    p.IndexFileName = p.DestFileName + ".sdd";
    p.MainUrl = nginx.TlsUrl("/files/tls.bin");
    auto task = TDownTask::Create(host, "", p);
    ASSERT_TRUE(task);
    task->BeginResolve("", p.MainUrl);
    ASSERT_TRUE(host.RunMainLoopUntil([&] { return !host.Finished().empty() || task->State() == tsFailed; }))
        << int(task->State()) << " " << task->ErrorText();
    task->WaitForFinish();
    EXPECT_EQ(task->State(), tsFinished) << task->ErrorText();
    EXPECT_TRUE(test::ReadFile(dir.File("tls.bin")) == test::ReadFile(nginx.www() / "tls.bin"));
}

}  // namespace
}  // namespace sorrel
