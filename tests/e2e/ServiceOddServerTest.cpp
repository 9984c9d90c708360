// Servers that answer a download's requests unlike its first probe: the real SorrelSrv against real nginx
// and vsftpd on loopback, driven through the client's command module. Every download ends whole or
// failed with a reason a person reads, and the servers' own logs bound how often it asked: a loop shows
// as too many requests, never as a test that runs for ever.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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
                out.failed = TaskTextValue(text, "DownStatus") == "失败";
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

}  // namespace
}  // namespace sorrel
