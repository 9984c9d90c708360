// Servers that answer a download's requests unlike its first probe: the real SorrelSrv against real nginx
// and vsftpd on loopback, driven through the client's command module. Every download ends whole or
// failed with a reason a person reads, and the servers' own logs bound how often it asked: a loop shows
// as too many requests, never as a test that runs for ever.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "client/channel/DataModulefrm.h"
#include "support/Deadline.h"
#include "support/FileDigest.h"
#include "support/ServiceStart.h"
#include "support/TestEnv.h"
#include "support/TestServers.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ServiceProcess;
using test::TaskTextValue;
using test::TempFolder;

// Lines of a server's log that hold `part` (one line a request).
int linesWith(const fs::path& log, const std::string& part) {
    std::ifstream in(log);
    int count = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find(part) != std::string::npos) ++count;
    return count;
}

// An nginx access log line per request, in the test's own folder.
std::string accessLog(const fs::path& file) {
    return " access_log " + file.string() + ";";
}

struct TOutcome {
    bool finished = false;
    bool failed = false;
    bool tooManyRequests = false;
    std::string text;                // the task's last information text
    std::set<std::string> reasons;   // every FailReason seen on the way
    std::set<std::string> statuses;  // every DownStatus seen on the way
};

// Watches the task until it finishes (the finish notice) or fails (state 失败), the server counted more
// than maxRequests requests, or the limit ran out.
TOutcome awaitEnd(TDM& dm, uint32_t handle, const std::function<int()>& requests, int maxRequests,
                  std::chrono::milliseconds limit) {
    TOutcome out;
    test::PollUntil(
        [&] {
            for (TDMEvent& e : dm.TakeEvents())
                if (e.Kind == TDMEvent::TKind::TaskFinished) out.finished = true;
            const std::string text = dm.GetTaskInfo(handle);
            if (!text.empty()) {
                out.text = text;
                const std::string reason = TaskTextValue(text, "FailReason");
                if (!reason.empty()) out.reasons.insert(reason);
                out.statuses.insert(TaskTextValue(text, "DownStatus"));
                // A failed task with an error text of its own shows that text as its state.
                const std::string status = TaskTextValue(text, "DownStatus");
                static const std::set<std::string> going = {"初始化", "等待", "连接", "下载", "校验", "完成"};
                out.failed = status == "失败" || (!status.empty() && !going.count(status) &&
                                                  status != "停止" && status.find("校验") != 0);
            }
            out.tooManyRequests = requests() > maxRequests;
            if (out.finished || out.failed || out.tooManyRequests) return true;
            std::this_thread::sleep_for(200ms);
            return false;
        },
        limit);
    return out;
}

std::string describe(const TOutcome& o, int requests) {
    std::string text = "requests " + std::to_string(requests) + "\nreasons:";
    for (const std::string& r : o.reasons)
        text += " [" + r + "]";
    return text + "\nlast text:\n" + o.text;
}

uint32_t addTask(TDM& dm, const std::string& url) {
    TDownTaskParam param;
    param.MainUrl = url;
    int32_t handle = 0;
    dm.AddDownTask(param, false, false, &handle);
    if (handle > 0) return uint32_t(handle);
    for (int32_t i = 0; i < dm.GetTaskCount(); ++i) {
        const std::string text = dm.GetTaskInfoByIndex(i);
        if (TaskTextValue(text, "MainUrl") == url)
            return uint32_t(std::strtoul(TaskTextValue(text, "TaskID").c_str(), nullptr, 10));
    }
    return 0;
}

// A server that answers 200 with the whole file to every range request, slowly: one connection reads
// it from the start to the end, no second one starts on it, and the task says why it goes without ranges.
TEST(ServiceOddServer, ASlowSourceWithoutRangesIsReadWholeByOneConnection) {
    TempFolder root;
    test::WriteServiceSettings(root.path());
    const fs::path log = root.path() / "whole.log";
    test::NginxServer nginx(nullptr, {}, {},
                            "location /slowwhole/ { alias " + (root.path() / "www").string() +
                                "/; max_ranges 0; limit_rate 1m;" + accessLog(log) + " }");
    fs::create_directories(root.path() / "www");
    constexpr uint64_t kSize = 8 * 1024 * 1024 + 515;
    test::WritePatternFile(root.path() / "www/whole.bin", kSize);

    auto started = test::StartConnected(root.path());
    ASSERT_TRUE(started.Dm) << started.Service->LogText();
    TDM& dm = *started.Dm;
    const uint32_t handle = addTask(dm, nginx.Url("/slowwhole/whole.bin"));
    ASSERT_NE(handle, 0u) << started.Service->LogText();

    // The probe, then one whole answer; a few more only if a connection broke.
    auto requests = [&] { return linesWith(log, "/slowwhole/whole.bin"); };
    const TOutcome o = awaitEnd(dm, handle, requests, 4, 120s);
    ASSERT_TRUE(o.finished) << describe(o, requests()) << "\n" << started.Service->LogText();
    EXPECT_LE(requests(), 3);
    EXPECT_TRUE(o.reasons.count("服务器不支持分段下载，正在用一个连接从头下载")) << describe(o, requests());
    const fs::path destination = root.path() / "down/whole.bin";
    ASSERT_TRUE(fs::exists(destination));
    EXPECT_EQ(test::Sha1OfFile(destination), test::Sha1OfFile(root.path() / "www/whole.bin"));
}

// A location that serves `www` slowly and answers `status` to every range that starts past 2,000,000
// (the probe's bytes 1-2 and the first worker's request from 0 are served).
std::string refusingLocation(const std::string& name, const fs::path& www, int status, const fs::path& log) {
    return "location /" + name + "/ { alias " + www.string() + "/; limit_rate 512k;" + accessLog(log) +
           " if ($http_range ~ \"^bytes=([2-9][0-9]{6}|[0-9]{8,})-\") { return " + std::to_string(status) +
           "; } }\n";
}

// A server that refuses ranges past an offset with a status that does not pass: each task fails with
// the server's own words once its one source is refused, after a bounded number of requests (a 416,
// for a part inside the size the task knows, after a new probe found the same size there).
TEST(ServiceOddServer, RangesRefusedPastAnOffsetFailTheTaskWithTheServersWords) {
    TempFolder root;
    test::WriteServiceSettings(root.path());
    const fs::path www = root.path() / "www";
    fs::create_directories(www);
    struct Case {
        int status;
        std::string words;
    };
    const std::vector<Case> cases = {{416, "HTTP 416"},
                                     {403, "HTTP 403 Forbidden"},
                                     {404, "HTTP 404 Not Found"},
                                     {410, "HTTP 410 Gone"},
                                     {401, "HTTP 401 Unauthorized"}};
    std::string extra;
    for (const Case& c : cases) {
        const std::string name = "refuse" + std::to_string(c.status);
        extra += refusingLocation(name, www, c.status, root.path() / (name + ".log"));
        test::WritePatternFile(www / (name + ".bin"), 6 * 1024 * 1024 + 77);
    }
    test::NginxServer nginx(nullptr, {}, {}, extra);

    auto started = test::StartConnected(root.path());
    ASSERT_TRUE(started.Dm) << started.Service->LogText();
    TDM& dm = *started.Dm;
    std::vector<uint32_t> handles;
    for (const Case& c : cases) {
        const std::string name = "refuse" + std::to_string(c.status);
        handles.push_back(addTask(dm, nginx.Url("/" + name + "/" + name + ".bin")));
        ASSERT_NE(handles.back(), 0u) << name << "\n" << started.Service->LogText();
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string name = "refuse" + std::to_string(cases[i].status);
        const fs::path log = root.path() / (name + ".log");
        auto requests = [&] { return linesWith(log, name + ".bin"); };
        // Five workers asking three times each, the probes, and a margin: a loop goes far past it.
        const TOutcome o = awaitEnd(dm, handles[i], requests, 40, 120s);
        EXPECT_TRUE(o.failed) << name << "\n" << describe(o, requests());
        EXPECT_FALSE(o.finished) << name;
        const std::string reason = TaskTextValue(o.text, "FailReason");
        EXPECT_NE(reason.find(cases[i].words), std::string::npos) << name << ": " << reason;
    }
}

// A server that sends range requests past an offset to another host (the same nginx by the name
// localhost): the range workers follow and the file arrives whole; one that sends them round in a
// circle fails the task with a reason, after a bounded number of requests.
TEST(ServiceOddServer, RangeRequestsRedirectedToAnotherHostAreFollowedOrFailTheTask) {
    TempFolder root;
    test::WriteServiceSettings(root.path());
    const fs::path www = root.path() / "www";
    fs::create_directories(www);
    const std::string past = "if ($http_range ~ \"^bytes=([2-9][0-9]{6}|[0-9]{8,})-\") ";
    const std::string extra =
        "location /hop/ { alias " + www.string() + "/; limit_rate 1m;" + accessLog(root.path() / "hop.log") +
        past + "{ return 302 http://localhost:$server_port/plain/hop.bin; } }\n" +
        "location /plain/ { alias " + www.string() + "/; }\n" + "location /circle/ { alias " + www.string() +
        "/; limit_rate 1m;" + accessLog(root.path() / "circle.log") + past +
        "{ return 302 http://localhost:$server_port/circle/circle.bin; } }\n";
    test::WritePatternFile(www / "hop.bin", 6 * 1024 * 1024 + 3);
    test::WritePatternFile(www / "circle.bin", 6 * 1024 * 1024 + 5);
    test::NginxServer nginx(nullptr, {}, {}, extra);

    auto started = test::StartConnected(root.path());
    ASSERT_TRUE(started.Dm) << started.Service->LogText();
    TDM& dm = *started.Dm;
    const uint32_t hop = addTask(dm, nginx.Url("/hop/hop.bin"));
    const uint32_t circle = addTask(dm, nginx.Url("/circle/circle.bin"));
    ASSERT_NE(hop, 0u);
    ASSERT_NE(circle, 0u);

    auto hopRequests = [&] { return linesWith(root.path() / "hop.log", "hop.bin"); };
    const TOutcome followed = awaitEnd(dm, hop, hopRequests, 30, 120s);
    ASSERT_TRUE(followed.finished) << describe(followed, hopRequests()) << "\n" << started.Service->LogText();
    EXPECT_EQ(test::Sha1OfFile(root.path() / "down/hop.bin"), test::Sha1OfFile(www / "hop.bin"));

    // Each worker follows two redirects of its own and gives up at the third.
    auto circleRequests = [&] { return linesWith(root.path() / "circle.log", "circle.bin"); };
    const TOutcome circled = awaitEnd(dm, circle, circleRequests, 40, 120s);
    EXPECT_TRUE(circled.failed) << describe(circled, circleRequests());
    EXPECT_NE(TaskTextValue(circled.text, "FailReason").find("重定向次数过多"), std::string::npos)
        << describe(circled, circleRequests());
}

// Range requests past an offset redirected (302) to a second server, lighttpd or another nginx, that holds
// another version of the file under the same name and size: the task asks that server for the version it
// holds, and either ends with one version whole or fails with a reason, after a bounded number of
// requests; it never puts the two together.
TEST(ServiceOddServer, RangesRedirectedToAServerWithAnotherVersionNeverMixTheTwo) {
    constexpr uint64_t kSize = 6 * 1024 * 1024 + 21;
    for (const bool useLighttpd : {true, false}) {
        SCOPED_TRACE(useLighttpd ? "lighttpd" : "nginx");
        std::unique_ptr<test::LighttpdServer> lighttpd;
        std::unique_ptr<test::NginxServer> secondNginx;
        if (useLighttpd)
            lighttpd = std::make_unique<test::LighttpdServer>();
        else
            secondNginx = std::make_unique<test::NginxServer>();
        const fs::path otherWww = useLighttpd ? lighttpd->www() : secondNginx->www();
        const uint16_t otherPort = useLighttpd ? lighttpd->port() : secondNginx->port();
        TempFolder root;
        test::WriteServiceSettings(root.path());
        const fs::path www = root.path() / "www";
        fs::create_directories(www);
        test::WritePatternFile(www / "ver.bin", kSize);
        fs::last_write_time(www / "ver.bin", fs::file_time_type::clock::now() - 48h);
        test::WriteFile(otherWww / "ver.bin", std::string(kSize, 'v'));
        fs::last_write_time(otherWww / "ver.bin", fs::file_time_type::clock::now() - 24h);
        const fs::path log = root.path() / "ver.log";
        test::NginxServer nginx(nullptr, {}, {},
                                "location /ver/ { alias " + www.string() + "/; limit_rate 1m;" +
                                    accessLog(log) +
                                    " if ($http_range ~ \"^bytes=([2-9][0-9]{6}|[0-9]{8,})-\") { return 302 "
                                    "http://127.0.0.1:" +
                                    std::to_string(otherPort) + "/files/ver.bin; } }");

        auto started = test::StartConnected(root.path());
        ASSERT_TRUE(started.Dm) << started.Service->LogText();
        TDM& dm = *started.Dm;
        const uint32_t handle = addTask(dm, nginx.Url("/ver/ver.bin"));
        ASSERT_NE(handle, 0u);
        auto requests = [&] { return linesWith(log, "ver.bin"); };
        const TOutcome o = awaitEnd(dm, handle, requests, 80, 120s);
        EXPECT_FALSE(o.tooManyRequests) << describe(o, requests());
        ASSERT_TRUE(o.finished || o.failed) << describe(o, requests());
        RecordProperty(std::string("outcome_") + (useLighttpd ? "lighttpd" : "nginx"),
                       (o.finished ? "finished, " : "failed: " + TaskTextValue(o.text, "FailReason") + ", ") +
                           std::to_string(requests()) + " requests");
        if (o.finished) {
            const std::string got = test::Sha1OfFile(root.path() / "down/ver.bin");
            EXPECT_TRUE(got == test::Sha1OfFile(www / "ver.bin") ||
                        got == test::Sha1OfFile(otherWww / "ver.bin"))
                << "a mix of the two versions\n"
                << describe(o, requests());
        } else {
            EXPECT_FALSE(TaskTextValue(o.text, "FailReason").empty()) << o.text;
        }
    }
}

// The task's progress in percent as its text gives it.
double progressOf(TDM& dm, uint32_t handle) {
    return std::atof(TaskTextValue(dm.GetTaskInfo(handle), "Progress").c_str());
}

// Replaces a file as a publisher does: a new file renamed over the old one (transfers that opened the
// old one go on with it), with its own modification time.
void republish(const fs::path& file, uint64_t size, char fill) {
    const fs::path next = file.string() + ".next";
    test::WriteFile(next, std::string(size, fill));
    fs::rename(next, file);
}

// An FTP file replaced while it downloads: the same size with another modification time (MDTM) starts
// the download over, and the file that arrives is the new one whole; a file that shrinks ends as the
// size-changed case (failed with a reason, or fetched again whole at its new size), never in a loop
// of transfers past its new end.
TEST(ServiceOddServer, AnFtpFileReplacedMidDownloadArrivesWholeOrFailsWithoutLooping) {
    TempFolder root;
    test::WriteServiceSettings(root.path());
    test::VsftpdServer ftp(
        "xferlog_enable=YES\nxferlog_std_format=NO\nlog_ftp_protocol=YES\n"
        "anon_max_rate=1048576\n");
    constexpr uint64_t kSize = 6 * 1024 * 1024 + 11;
    for (const char* name : {"same.bin", "shrinks.bin"}) {
        test::WritePatternFile(ftp.root() / name, kSize);
        fs::last_write_time(ftp.root() / name, fs::file_time_type::clock::now() - 24h);
    }
    const std::string base = "ftp://127.0.0.1:" + std::to_string(ftp.port());

    auto started = test::StartConnected(root.path());
    ASSERT_TRUE(started.Dm) << started.Service->LogText();
    TDM& dm = *started.Dm;
    const uint32_t same = addTask(dm, base + ftp.Path("same.bin"));
    const uint32_t shrinks = addTask(dm, base + ftp.Path("shrinks.bin"));
    ASSERT_NE(same, 0u);
    ASSERT_NE(shrinks, 0u);
    ASSERT_TRUE(test::PollUntil(
        [&] {
            std::this_thread::sleep_for(100ms);
            return progressOf(dm, same) >= 15 && progressOf(dm, shrinks) >= 15;
        },
        60s))
        << dm.GetTaskInfo(same) << "\n"
        << dm.GetTaskInfo(shrinks);
    republish(ftp.root() / "same.bin", kSize, 'n');
    republish(ftp.root() / "shrinks.bin", kSize / 2, 's');

    // Every connection asks the size first (the probe, each worker's, each new try's).
    auto transfers = [&](const std::string& name) {
        return [&, name] { return linesWith(ftp.log(), "\"SIZE " + ftp.Path(name)); };
    };
    const TOutcome o = awaitEnd(dm, same, transfers("same.bin"), 60, 120s);
    ASSERT_TRUE(o.finished) << describe(o, transfers("same.bin")());
    EXPECT_EQ(test::Sha1OfFile(root.path() / "down/same.bin"), test::Sha1OfFile(ftp.root() / "same.bin"));

    const TOutcome s = awaitEnd(dm, shrinks, transfers("shrinks.bin"), 60, 120s);
    EXPECT_FALSE(s.tooManyRequests) << describe(s, transfers("shrinks.bin")());
    if (s.finished) {
        EXPECT_EQ(test::Sha1OfFile(root.path() / "down/shrinks.bin"),
                  test::Sha1OfFile(ftp.root() / "shrinks.bin"));
    } else {
        EXPECT_TRUE(s.failed) << describe(s, transfers("shrinks.bin")());
        EXPECT_FALSE(TaskTextValue(s.text, "FailReason").empty()) << s.text;
    }
}

// Five FTP tasks the server refuses (no such file: 550; no such login: 530) fail with the server's words
// after the probe's tries, and hold no download slot meanwhile: a sixth task, added after them, gets
// one and arrives.
TEST(ServiceOddServer, FtpTasksRefusedByTheServerFailWithItsWordsAndLeaveTheirSlots) {
    TempFolder root;
    test::WriteServiceSettings(root.path());
    test::VsftpdServer ftp("xferlog_enable=YES\nxferlog_std_format=NO\nlog_ftp_protocol=YES\n");
    test::WritePatternFile(ftp.root() / "good.bin", 1024 * 1024 + 7);
    const std::string host = "127.0.0.1:" + std::to_string(ftp.port());
    struct Case {
        std::string url;
        std::string words;
    };
    const std::vector<Case> refused = {
        {"ftp://" + host + ftp.Path("missing1.bin"), "550"},
        {"ftp://" + host + ftp.Path("missing2.bin"), "550"},
        {"ftp://" + host + ftp.Path("missing3.bin"), "550"},
        {"ftp://walter:pw@" + host + "/good.bin", "530"},
        {"ftp://wilma:pw@" + host + "/good.bin", "530"},
    };

    auto started = test::StartConnected(root.path());
    ASSERT_TRUE(started.Dm) << started.Service->LogText();
    TDM& dm = *started.Dm;
    std::vector<uint32_t> handles;
    for (const Case& c : refused) {
        handles.push_back(addTask(dm, c.url));
        ASSERT_NE(handles.back(), 0u) << c.url;
    }
    const uint32_t good = addTask(dm, "ftp://" + host + ftp.Path("good.bin"));
    ASSERT_NE(good, 0u);

    // Five tries of each refused probe, the good task's probe and its workers, and a margin.
    auto logins = [&] { return linesWith(ftp.log(), "\"USER "); };
    const TOutcome g = awaitEnd(dm, good, logins, 60, 90s);
    EXPECT_TRUE(g.finished) << describe(g, logins());
    for (size_t i = 0; i < refused.size(); ++i) {
        const TOutcome o = awaitEnd(dm, handles[i], logins, 60, 60s);
        EXPECT_TRUE(o.failed) << refused[i].url << "\n" << describe(o, logins());
        EXPECT_NE(TaskTextValue(o.text, "FailReason").find(refused[i].words), std::string::npos)
            << refused[i].url << "\n"
            << o.text;
        EXPECT_EQ(TaskTextValue(o.text, "FailReason").find(":pw"), std::string::npos) << o.text;
    }
}

// The voluntary context switches of the service's scheduler thread so far (each sleep it wakes from
// is one); -1 when the thread is not found.
long schedulerSwitches(pid_t pid) {
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& thread : fs::directory_iterator(tasks, error)) {
        if (test::ReadFile(thread.path() / "comm").rfind("scheduler", 0) != 0) continue;
        std::ifstream status(thread.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atol(line.c_str() + 24);
    }
    return -1;
}

// How often the scheduler woke in 5 s, after 4 s for its quiet seconds to pass; -1 when unknown.
long schedulerWakesIn5s(pid_t pid) {
    std::this_thread::sleep_for(4s);
    const long before = schedulerSwitches(pid);
    std::this_thread::sleep_for(5s);
    const long after = schedulerSwitches(pid);
    return before < 0 || after < 0 ? -1 : after - before;
}

// A task whose source answered without a size waits for its retry (30 s) holding nothing: the service's
// scheduler sleeps meanwhile instead of stepping every few milliseconds.
TEST(ServiceOddServer, ATaskWaitingToProbeASourceWithoutASizeAgainLeavesTheSchedulerAsleep) {
    TempFolder root;
    test::WriteServiceSettings(root.path());
    test::NginxServer nginx;
    test::WritePatternFile(nginx.www() / "nosize.bin", 100 * 1024);

    auto started = test::StartConnected(root.path());
    ASSERT_TRUE(started.Dm) << started.Service->LogText();
    TDM& dm = *started.Dm;
    const uint32_t handle = addTask(dm, nginx.Url("/chunked/nosize.bin"));
    ASSERT_NE(handle, 0u);
    std::string text;
    ASSERT_TRUE(test::PollUntil(
        [&] {
            std::this_thread::sleep_for(100ms);
            text = dm.GetTaskInfo(handle);
            return TaskTextValue(text, "DownStatus") == "等待";
        },
        30s))
        << text;
    EXPECT_FALSE(TaskTextValue(text, "FailReason").empty()) << text;
    // A few seconds into the wait (the scheduler's quiet seconds pass first), asking nothing meanwhile.
    const long woken = schedulerWakesIn5s(started.Service->Pid());
    ASSERT_GE(woken, 0);
    // Stepping every 5 ms would be near a thousand; a sleep until the retry is a handful at most.
    RecordProperty("scheduler_wakes_in_5s", std::to_string(woken));
    EXPECT_LT(woken, 50) << dm.GetTaskInfo(handle);
    EXPECT_EQ(TaskTextValue(dm.GetTaskInfo(handle), "DownStatus"), "等待");
}

// Sends bytes in `pieces` pieces `pause` apart; false once the peer is gone.
bool sendSlowly(int fd, const std::string& bytes, size_t pieces, std::chrono::milliseconds pause) {
    const size_t piece = (bytes.size() + pieces - 1) / pieces;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        if (!test::ScriptedServer::SendAll(fd, bytes.substr(at, piece))) return false;
        std::this_thread::sleep_for(pause);
    }
    return true;
}

// Forwards one connection's request to nginx and at most `limit` bytes of its answer back, slowly (over
// about two seconds), then closes both: a connection broken mid-body, as a network or a server that
// gives up breaks it.
void relayCut(int fd, uint16_t nginxPort, size_t limit) {
    const std::string head = test::ScriptedServer::ReadHead(fd);
    if (head.empty()) return;
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (upstream < 0) return;
    timeval wait{5, 0};
    ::setsockopt(upstream, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(nginxPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        test::ScriptedServer::SendAll(upstream, head)) {
        std::string answer;
        char buffer[16384];
        while (answer.size() < limit) {
            const ssize_t n = ::recv(upstream, buffer, std::min(sizeof buffer, limit - answer.size()), 0);
            if (n <= 0) break;
            answer.append(buffer, size_t(n));
        }
        sendSlowly(fd, answer, 12, 150ms);
    }
    ::close(upstream);
}

// Sources that send whole files only and whose connections keep breaking: a scripted server that cuts
// its answer after 300 KB sent over about two seconds, and nginx (max_ranges 0) behind a relay that does
// the same. Each task reads its source again from the start a few times, then fails with the reason,
// within a bounded number of requests (a read that outlasted the second between two reads once left the
// task waiting for its stall restart, which counted the reads anew, for ever); five such tasks take the
// five download slots, and a sixth good task added after them gets its slot and arrives. Once all have
// ended the scheduler sleeps.
TEST(ServiceOddServer, SourcesWithoutRangesWhoseConnectionsBreakFailAndLeaveTheirSlots) {
    TempFolder root;
    test::WriteServiceSettings(root.path());
    const fs::path www = root.path() / "www";
    fs::create_directories(www);
    constexpr uint64_t kSize = 8 * 1024 * 1024 + 9;
    constexpr size_t kCut = 300 * 1024;
    test::WritePatternFile(www / "cut.bin", kSize);
    test::WritePatternFile(www / "good.bin", 2 * 1024 * 1024 + 1);
    const fs::path log = root.path() / "whole.log";
    test::NginxServer nginx(nullptr, {}, {},
                            "location /whole/ { alias " + www.string() + "/; max_ranges 0;" + accessLog(log) +
                                " }\nlocation /good/ { alias " + www.string() + "/; }");
    const std::string body = test::PatternSlice(0, kCut);
    test::ScriptedServer scripted([&](int fd) {
        if (test::ScriptedServer::ReadHead(fd).empty()) return;
        sendSlowly(fd,
                   "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) +
                       "\r\nContent-Type: application/octet-stream\r\n\r\n" + body,
                   12, 150ms);
    });
    test::ScriptedServer relay([&](int fd) { relayCut(fd, nginx.port(), kCut); });

    auto started = test::StartConnected(root.path());
    ASSERT_TRUE(started.Dm) << started.Service->LogText();
    TDM& dm = *started.Dm;
    std::vector<uint32_t> broken;
    for (int i = 0; i < 3; ++i)
        broken.push_back(addTask(dm, scripted.Url("/cut" + std::to_string(i) + ".bin")));
    for (int i = 0; i < 2; ++i)
        broken.push_back(addTask(dm, relay.Url("/whole/cut.bin?" + std::to_string(i))));
    for (const uint32_t handle : broken)
        ASSERT_NE(handle, 0u) << started.Service->LogText();
    const uint32_t good = addTask(dm, nginx.Url("/good/good.bin"));
    ASSERT_NE(good, 0u);
    const auto begin = std::chrono::steady_clock::now();

    // Per task a probe and four reads (the first and three again), each read a second connection that
    // its worker opens to go on and closes at once; and a margin: a loop goes far past it.
    auto requests = [&] { return scripted.connections() + relay.connections(); };
    constexpr int kBound = 5 * 14;
    // The good task first: its finish notice is taken while it is awaited.
    const TOutcome g = awaitEnd(dm, good, requests, kBound, 120s);
    EXPECT_TRUE(g.finished) << describe(g, requests());
    for (const uint32_t handle : broken) {
        const TOutcome o = awaitEnd(dm, handle, requests, kBound, 120s);
        EXPECT_TRUE(o.failed) << describe(o, requests()) << "\n" << started.Service->LogText();
        EXPECT_EQ(TaskTextValue(o.text, "FailReason"), "服务器不支持分段下载，连接多次中断") << o.text;
    }
    const double minutes =
        std::max(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() / 60, 1.0);
    RecordProperty("requests", std::to_string(requests()));
    RecordProperty("requests_per_minute", std::to_string(int(requests() / minutes)));
    EXPECT_LE(requests(), kBound);
    EXPECT_LE(linesWith(log, "/whole/cut.bin"), relay.connections());

    // Nothing left to do: the scheduler sleeps instead of stepping every few milliseconds.
    const long woken = schedulerWakesIn5s(started.Service->Pid());
    ASSERT_GE(woken, 0);
    RecordProperty("scheduler_wakes_in_5s", std::to_string(woken));
    EXPECT_LT(woken, 50);
    EXPECT_LE(requests(), kBound);
}

}  // namespace
}  // namespace sorrel
