// The client commands the desktop client polls every second (205, 206, 212, 213), answered by the
// service's handlers in front of a real task manager holding 101 tasks, over the loopback transport:
// p50 and p99 of each, side by side in one run with a bare round trip of the same reply size over the
// same two transports (a handler that only copies a prepared reply), alternating which goes first.
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/CmdStreamClass.h"
#include "common/UrlLinkClass.h"
#include "service/commands/ClientCommands.h"
#include "service/commands/ClientCommandsTasks.h"
#include "service/manager/TaskManager.h"

namespace {

using namespace sorrel;
using Clock = std::chrono::steady_clock;

class BenchCore final : public TClientCommandHost {
public:
    void RegisterUI(uint32_t, uint16_t) override {}
    uint8_t NatType() override { return 0; }
    bool Online() override { return true; }
    void NotifyUI(uint32_t, uint32_t, const std::string&, uint32_t) override {}
    std::string DownDir() override { return downDir; }
    bool CheckFile() override { return true; }
    std::string DataDir() override { return downDir; }
    void ApplySettings() override {}
    void AddShareFile(const std::string&, const std::string&, int64_t) override {}
    void RemoveShareFile(const std::string&) override {}
    void SetWebCookie(const std::string&) override {}
    void StopService() override {}
    std::string downDir;
};

// Builds a request as a 16-bit code, a zero 16-bit word and the 32-bit `a`, plus a second 32-bit
// field only when `b` is given; INT64_MIN means "none". With -1 the field is written as
// 0xFFFFFFFF, giving 12 bytes instead of 8, and the 16-byte buffer is trimmed to what was written.
std::vector<uint8_t> body(uint16_t code, uint32_t a, int64_t b = INT64_MIN) {
    std::vector<uint8_t> out(16);
    TCmdStream s;
    s.SetWriteBuffer(out.data(), static_cast<int32_t>(out.size()));
    s.WriteWord(code);
    s.WriteWord(0);
    s.WriteDWord(a);
    if (b != INT64_MIN) s.WriteDWord(static_cast<uint32_t>(b));
    out.resize(static_cast<size_t>(s.Size()));
    return out;
}

// Sorts a copy and indexes at size*p/100: with 2000 samples, p50 is element 1000 and p99 is
// element 1980.
double percentile(std::vector<double> v, int p) {
    std::sort(v.begin(), v.end());
    return v[v.size() * static_cast<size_t>(p) / 100];
}

}  // namespace

int main() {
    // The folder is cleared first so that a task list left by an earlier run is not loaded
    // alongside the 101 new tasks.
    const std::string dir = (std::filesystem::temp_directory_path() / "sorrel-bench-commands").string();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);

    TTaskManager manager;
    manager.SetDownListFileName(dir + "/DownTask.lst");
    TTaskManagerCommands tasks(manager);
    BenchCore core;
    core.downDir = dir + "/down";
    TClientCommands commands(core, tasks);

    // Two UDP endpoints on the loopback interface: the service, answering on port 47100, and the
    // client that sends from 47200.
    TUDPClient service, client;
    service.SetDefaultPort(47100);
    std::vector<uint8_t> bareReply;
    bool bare = false;
    // The `bare` flag, set by main between batches, decides the path. Off, the real command
    // handlers answer. On, the reply captured earlier is copied back, so only the transport is
    // timed.
    service.OnUDPClientRead = [&](TUDPWorkThread& w, TRecvData& d) {
        if (!bare) return commands.UDPClientUDPClientRead(w, d);
        std::copy(bareReply.begin(), bareReply.end(), d.ReplyBuffer);
        d.ReplyLength = static_cast<int32_t>(bareReply.size());
    };
    service.SetActive(true);
    client.UserID = 0xFFFFFFFE;
    client.SetDefaultPort(47200);
    client.SetActive(true);
    // The port is read back from the service after activation rather than assumed.
    const uint16_t port = static_cast<uint16_t>(service.DefaultPort());
    const uint32_t loopback = htonl(INADDR_LOOPBACK);

    std::vector<uint8_t> reply(8192);
    // Returns the reply length, or -1 if SendAndWait fails. Every call overwrites the one shared 8
    // KiB reply buffer.
    auto ask = [&](const std::vector<uint8_t>& b) {
        int32_t n = 0;
        if (!client.SendAndWait(loopback, port, b.data(), static_cast<int32_t>(b.size()), reply.data(),
                                static_cast<int32_t>(reply.size()), n))
            return -1;
        return n;
    };

    // 101 file-link tasks (each with its index and segments), added through command 201.
    uint32_t first = 0, last = 0;
    for (int i = 0; i < 101; ++i) {
        char hash[41];
        // The hash is 40 uppercase hex digits of i+1 (i=0 gives 39 zeros then 1), so each link is
        // distinct and becomes its own task of 200 MiB.
        std::snprintf(hash, sizeof hash, "%040X", i + 1);
        const std::string link = MakeFileLink(hash, "file" + std::to_string(i) + ".bin", 0, 200LL << 20);
        std::vector<uint8_t> add(2048);
        TCmdStream s;
        s.SetWriteBuffer(add.data(), static_cast<int32_t>(add.size()));
        s.WriteWord(CMD_ADD_TASK);
        s.WriteWord(0);
        s.WriteInt64(0);
        const uint8_t zero[40] = {};
        s.WriteBuffer(zero, 40);
        s.WriteByte(0);
        s.WriteByte(0);
        s.WriteByte(0);
        s.WriteString(link);
        s.WriteString("");
        s.WriteString("");
        s.WriteString("");
        add.resize(static_cast<size_t>(s.Size()));
        // An 8-byte reply carries the new task's handle little-endian in bytes 4-7; bytes 05 00 00
        // 00 give 5. For any other length, `last` keeps its previous value.
        if (ask(add) == 8)
            last = reply[4] | reply[5] << 8 | reply[6] << 16 | static_cast<uint32_t>(reply[7]) << 24;
        // The first task's handle is what 205, 212 and 213 ask about.
        if (i == 0) first = last;
    }
    // The first tasks got their files at once (the others wait for a running slot): they have segments.
    std::printf("tasks in the list: %d\n", manager.TaskCount());

    struct Query {
        const char* name;
        std::vector<uint8_t> body;
    } queries[] = {
        {"205 task text", body(CMD_GET_TASK_INFO, first)},
        {"206 task text by index", body(CMD_GET_TASK_INFO_BY_INDEX, 100)},
        {"212 all sources", body(CMD_GET_SOURCE_INFO, first, -1)},
        {"213 block states", body(CMD_GET_BLOCK_STATES, first)},
    };
    constexpr int kRounds = 5;
    constexpr int kPerRound = 400;
    for (auto& q : queries) {
        bare = false;
        // One handled request captures the real reply. The bare handler then returns a copy of the
        // same size; max(size, 0) keeps a failed request (-1) from making a negative range.
        const int size = ask(q.body);
        bareReply.assign(reply.begin(), reply.begin() + std::max(size, 0));
        std::vector<double> handled, plain;
        for (int round = 0; round < kRounds; ++round) {
            for (int order = 0; order < 2; ++order) {
                // Round 0 runs handled then bare, round 1 bare then handled, and so on. Each side
                // leads in alternate rounds, and each collects 5 x 400 = 2000 samples.
                const bool handledFirst = (round + order) % 2 == 0;
                bare = !handledFirst;
                auto& into = handledFirst ? handled : plain;
                for (int i = 0; i < kPerRound; ++i) {
                    const auto t0 = Clock::now();
                    if (ask(q.body) < 0) std::printf("  no reply\n");
                    // Every round trip is recorded in microseconds, including one that printed "no
                    // reply".
                    into.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                }
            }
        }
        std::printf(
            "%-24s reply %5d bytes: handled p50 %7.1f us p99 %7.1f us | bare p50 %7.1f us p99 %7.1f us\n",
            q.name, size, percentile(handled, 50), percentile(handled, 99), percentile(plain, 50),
            percentile(plain, 99));
    }
    // The client is stopped before the service, then the temporary folder is removed.
    client.SetActive(false);
    service.SetActive(false);
    std::filesystem::remove_all(dir);
    return 0;
}
