/*
 * Tests TClientCommands, which handles the commands clients send over UDP, through a real service
 * transport and a client transport, both on loopback. TestTasks stands in for the task list and
 * TestCore for the core; both record the calls the handlers make. SetUp creates the handlers over
 * TaskList(), routes the service transport's reads to them, and starts both transports with a
 * single work thread. Ask sends a request and waits for its reply. NoReply relies on that single
 * thread handling messages in order: a reply to a later sentinel request proves the earlier
 * message was handled. Body and Reply write and read bodies as a code word, a zero word, then
 * fields. A derived fixture puts the real TTaskManager behind the same channel. The text builders
 * are also tested directly, without any transport.
 */
#include "service/commands/ClientCommands.h"
#include "service/commands/ClientCommandsTasks.h"
#include "service/storage/TaskListFile.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "common/CmdStreamClass.h"
#include "common/DanteServer.h"
#include "common/RawUdp.h"
#include "common/UrlLinkClass.h"
#include "platform/DateTime.h"
#include "support/Deadline.h"
#include "support/TestEnv.h"

namespace sorrel {
namespace {

using test::Bytes;

// A task list in memory with handles from a counter, as the real task list hands them out.
class TestTasks final : public TClientCommandTasks {
public:
    // One listed task. Setting hasIndex to false makes BlockStates fail, as it does for a task
    // that has no index yet.
    struct Task {
        TTaskTextInfo info;
        std::string fileName;
        std::vector<TSourceTextInfo> sources;
        std::vector<uint8_t> states;
        bool hasIndex = true;
    };

    // Handles come from a counter that starts at 1, so handle 0 is never issued. order keeps the
    // order of addition, which the by-index lookups use.
    uint32_t Add(Task task) {
        std::lock_guard hold(lock);
        const uint32_t handle = next++;
        order.push_back(handle);
        tasks[handle] = std::move(task);
        return handle;
    }
    // Returns a copy taken under the lock, because the handlers record calls from the transport's
    // work thread.
    std::vector<std::string> Calls() {
        std::lock_guard hold(lock);
        return calls;
    }

    int32_t TaskCount() override {
        std::lock_guard hold(lock);
        return static_cast<int32_t>(order.size());
    }
    // States 0, 2, 3 and 4 count as running. With one task in state 3 and another in state 5, the
    // count is 1, as the query test expects.
    int32_t RunningCount() override {
        std::lock_guard hold(lock);
        int32_t n = 0;
        for (auto h : order) {
            const uint8_t s = tasks[h].info.State;
            n += s == 0 || s == 2 || s == 3 || s == 4;
        }
        return n;
    }
    // Every request is recorded in added, even a repeat or a refused one. A task with the same
    // MainUrl is returned with AddResult 1. refuseAdds returns 0. The lock is released before Add,
    // because Add takes the same non-recursive mutex.
    uint32_t AddDownTask(TDownTaskParam& param) override {
        {
            std::lock_guard hold(lock);
            added.push_back(param);
            for (auto h : order)
                if (tasks[h].info.MainUrl == param.MainUrl) {
                    param.AddResult = 1;
                    return h;
                }
            if (refuseAdds) return 0;
        }
        Task t;
        t.info.MainUrl = param.MainUrl;
        t.info.DestFileName = param.DestFileName;
        param.AddResult = 0;
        return Add(t);
    }
    // As the task manager answers when a new line cannot be written: kept false, at once or later.
    uint32_t AddDownTaskThen(TDownTaskParam& param, std::function<void(bool kept)> listed) override {
        // lineFails false reports the line as kept at once. With lineFails and deferListed both
        // set, the callback is stored in deferred so the test can call it later. With only
        // lineFails set, the callback reports failure at once.
        const uint32_t handle = AddDownTask(param);
        std::lock_guard hold(lock);
        if (!lineFails) {
            listed(true);
        } else if (deferListed) {
            deferred = std::move(listed);
        } else {
            listed(false);
        }
        return handle;
    }
    // A delete is recorded whether or not the handle is listed, so the absence of a call shows the
    // handler itself dropped a handle such as 0.
    void DeleteDownTask(uint32_t handle, bool deleteFiles) override {
        record("delete " + std::to_string(handle) + (deleteFiles ? " files" : ""));
    }
    void StartDownTask(uint32_t handle) override { record("start " + std::to_string(handle)); }
    void StopDownTask(uint32_t handle) override { record("stop " + std::to_string(handle)); }
    void StartAllTasks() override { record("start all"); }
    void StopAllTasks() override { record("stop all"); }
    void ClearFinishedTasks() override { record("clear finished"); }
    // The fixed 7 is the number the count case for CMD_IMPORT_TASK expects in the reply.
    int32_t ImportTask(const std::string& indexFile) override {
        record("import " + indexFile);
        return 7;
    }
    // An unknown handle returns false, and the handler then answers 0. A known handle always
    // reports new index 3, which the count case expects.
    bool MoveTask(uint32_t handle, uint32_t direction, int32_t& newIndex) override {
        std::lock_guard hold(lock);
        if (!tasks.count(handle)) return false;
        calls.push_back("move " + std::to_string(handle) + " " + std::to_string(direction));
        newIndex = 3;
        return true;
    }
    bool TaskInfo(uint32_t handle, TTaskTextInfo& info) override {
        std::lock_guard hold(lock);
        if (!tasks.count(handle)) return false;
        info = tasks[handle].info;
        return true;
    }
    // A negative index or one past the end returns false. A u32 index of 0xFFFFFFFF is expected to
    // give an empty text in the query test.
    bool TaskInfoByIndex(int32_t index, uint32_t& handle, TTaskTextInfo& info) override {
        std::lock_guard hold(lock);
        if (index < 0 || index >= static_cast<int32_t>(order.size())) return false;
        handle = order[static_cast<size_t>(index)];
        info = tasks[handle].info;
        return true;
    }
    int32_t SourceCount(uint32_t handle) override {
        std::lock_guard hold(lock);
        return tasks.count(handle) ? static_cast<int32_t>(tasks[handle].sources.size()) : 0;
    }
    bool SourceInfos(uint32_t handle, std::string& fileName, std::vector<TSourceTextInfo>& sources) override {
        std::lock_guard hold(lock);
        if (!tasks.count(handle)) return false;
        fileName = tasks[handle].fileName;
        sources = tasks[handle].sources;
        return true;
    }
    // Fails for unknown handles and for tasks whose hasIndex is false. In both cases the handler
    // answers with the head alone.
    bool BlockStates(uint32_t handle, std::vector<uint8_t>& states) override {
        std::lock_guard hold(lock);
        if (!tasks.count(handle) || !tasks[handle].hasIndex) return false;
        states = tasks[handle].states;
        return true;
    }
    int32_t UploadCount() override { return static_cast<int32_t>(uploads.size()); }
    bool UploadInfo(uint32_t handle, TUploadTextInfo& info) override {
        if (!uploads.count(handle)) return false;
        info = uploads[handle];
        return true;
    }
    // Walks the map in key order, so index 0 is the smallest upload handle, such as 55 when it is
    // the only one.
    bool UploadInfoByIndex(int32_t index, uint32_t& handle, TUploadTextInfo& info) override {
        if (index < 0 || index >= static_cast<int32_t>(uploads.size())) return false;
        auto it = uploads.begin();
        std::advance(it, index);
        handle = it->first;
        info = it->second;
        return true;
    }

    // Public so a test can read or call deferred under the same lock that AddDownTaskThen holds
    // when it stores the callback.
    std::mutex lock;
    std::map<uint32_t, Task> tasks;
    std::vector<uint32_t> order;
    std::map<uint32_t, TUploadTextInfo> uploads;
    std::vector<TDownTaskParam> added;
    // refuseAdds makes AddDownTask return 0. lineFails and deferListed choose how AddDownTaskThen
    // reports the line.
    bool refuseAdds = false;
    bool lineFails = false;
    bool deferListed = false;
    std::function<void(bool)> deferred;
    uint32_t next = 1;

private:
    void record(const std::string& call) {
        std::lock_guard hold(lock);
        calls.push_back(call);
    }
    std::vector<std::string> calls;
};

// The core's side: records what the handlers ask and sends notices as the core does.
class TestCore final : public TClientCommandHost {
public:
    // Keeps the announced port so that later notices from NotifyUI go to it. The window handle
    // 0x1234 is recorded as "register 4660".
    void RegisterUI(uint32_t windowHandle, uint16_t port) override {
        record("register " + std::to_string(windowHandle));
        clientPort = port;
    }
    // Fixed answers, so the session notice sent on registration has known contents.
    uint8_t NatType() override { return 3; }
    bool Online() override { return true; }
    // Sends through the service transport, so a notice arrives from the service's port, which the
    // register test checks.
    void NotifyUI(uint32_t code, uint32_t wParam, const std::string& text, uint32_t lParam) override {
        SendClientNotice(*transport, clientPort, code, wParam, lParam, text);
    }
    std::string DownDir() override { return downDir; }
    bool CheckFile() override { return true; }
    // An update package (download type 1) is placed under this folder's Update subfolder.
    std::string DataDir() override { return dataDir; }
    void ApplySettings() override { record("apply settings"); }
    void AddShareFile(const std::string& path, const std::string& hashText, int64_t size) override {
        record("share " + path + " " + hashText + " " + std::to_string(size));
    }
    void RemoveShareFile(const std::string& path) override { record("unshare " + path); }
    void SetWebCookie(const std::string& cookie) override { record("cookie " + cookie); }
    void StopService() override { record("stop service"); }
    // Records the code and body length, so each routing case can check both the handler that was
    // reached and that the whole body got there.
    void ServerMessage(uint16_t code, TUDPWorkThread&, TRecvData& data) override {
        record("server " + std::to_string(code) + " " + std::to_string(data.BodyLength));
    }
    void PeerCommand(uint16_t code, TUDPWorkThread&, TRecvData& data) override {
        record("peer " + std::to_string(code) + " " + std::to_string(data.BodyLength));
    }

    std::vector<std::string> Calls() {
        std::lock_guard hold(lock);
        return calls;
    }

    // Set in SetUp before the handlers are created. clientPort is atomic because the handler
    // thread writes it and notices read it.
    TUDPClient* transport = nullptr;
    std::atomic<uint16_t> clientPort{0};
    std::string downDir = "/home/u/Downloads";
    std::string dataDir = "/home/u/.local/share/Sorrel";

private:
    void record(const std::string& call) {
        std::lock_guard hold(lock);
        calls.push_back(call);
    }
    std::mutex lock;
    std::vector<std::string> calls;
};

// Bodies as the client writes them.
struct Body {
    // Every body starts with a four-byte head: the command code, then a zero word.
    explicit Body(uint16_t code) {
        s.SetWriteBuffer(bytes, sizeof bytes);
        s.WriteWord(code);
        s.WriteWord(0);
    }
    // The comma operator writes the field, then returns the Body so calls can be chained.
    Body& u8(uint8_t v) { return s.WriteByte(v), *this; }
    Body& u16(uint16_t v) { return s.WriteWord(v), *this; }
    Body& u32(uint32_t v) { return s.WriteDWord(v), *this; }
    Body& i64(int64_t v) { return s.WriteInt64(v), *this; }
    Body& raw(const void* p, int32_t n) { return s.WriteBuffer(p, n), *this; }
    Body& str(const std::string& utf8) { return s.WriteString(utf8), *this; }
    // Copies only the Size() bytes written, not the whole 12000-byte buffer.
    Bytes Get() const { return Bytes(bytes, bytes + s.Size()); }

    uint8_t bytes[12000];
    TCmdStream s;
};

// An add request in the order the handler reads it: an int64, two 20-byte fields (the second
// carries the hash), three bytes beginning with the download type, then four strings. The address
// and destination are the first and third strings. The add test treats download type 1 as an
// update package.
Bytes AddTaskBody(const std::string& url, const std::string& dest, uint8_t downType = 0,
                  const TSHA1Digest& hash = {}) {
    const uint8_t sha1[20] = {};
    return Body(CMD_ADD_TASK)
        .i64(0)
        .raw(sha1, 20)
        .raw(hash.data(), 20)
        .u8(downType)
        .u8(0)
        .u8(0)
        .str(url)
        .str("")
        .str(dest)
        .str("")
        .Get();
}

// A reply body read back: its head and the rest.
struct Reply {
    // The stream reads from the member vector. Code() takes the first word, and callers then skip
    // the zero word with ReadWord or Seek(4, 0).
    explicit Reply(Bytes b) : bytes(std::move(b)) {
        s.SetReadBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    }
    uint16_t Code() { return s.ReadWord(); }
    Bytes bytes;
    TCmdStream s;
};

// The service's transport with the handlers behind it (one work thread, so messages are handled in the
// order they came), and a client transport on 127.0.0.1.
class ClientCommandsTest : public ::testing::Test {
protected:
    // The task list behind the handlers: the test list unless a test replaces it.
    virtual TClientCommandTasks& TaskList() { return tasks; }

    // The core gets its transport and the handlers are created before the service goes active, so
    // the read callback never meets a null handler. Creating the handlers through the virtual
    // TaskList() lets the derived fixture put the real task manager behind them.
    void SetUp() override {
        core.transport = &service;
        commands = std::make_unique<TClientCommands>(core, TaskList());
        service.WorkThreadCount = 1;
        service.InOrderFrom = TClientCommands::InOrderFrom;  // as the service sets its transport
        // Both sides take free ports so that tests running in parallel do not collide.
        service.SetDefaultPort(test::FreeUdpPort());
        service.OnUDPClientRead = [this](TUDPWorkThread& w, TRecvData& d) {
            commands->UDPClientUDPClientRead(w, d);
        };
        service.SetActive(true);
        client.UserID = 9001;
        client.SetDefaultPort(test::FreeUdpPort());
        client.LocalAddresses = [] { return std::vector<uint32_t>{test::LoopbackIP()}; };
        client.UsedMulIPBind = true;  // bound to 127.0.0.1 only, as the desktop client binds
        client.SetActive(true);
    }
    void TearDown() override {
        // Stops the client before the service, so no request is left waiting on a transport that
        // is already closed.
        client.SetActive(false);
        service.SetActive(false);
    }

    uint16_t ServicePort() const { return static_cast<uint16_t>(service.DefaultPort()); }

    // A request through the client's transport; nullopt when no reply came.
    std::optional<Reply> Ask(const Bytes& body) {
        // The reply buffer holds 8192 bytes, the same limit the buffer test holds replies to. It
        // is cut down to the received length.
        std::vector<uint8_t> buffer(8192);
        int32_t length = 0;
        if (!client.SendAndWait(test::LoopbackIP(), ServicePort(), body.data(),
                                static_cast<int32_t>(body.size()), buffer.data(),
                                static_cast<int32_t>(buffer.size()), length, 0, 0, 2000))
            return std::nullopt;
        buffer.resize(static_cast<size_t>(length));
        return Reply(buffer);
    }
    // The text of a text reply after checking its head and that nothing follows the string.
    std::string AskText(const Bytes& body) {
        auto r = Ask(body);
        if (!r) return "<no reply>";
        const uint16_t code = r->Code();
        EXPECT_EQ(code, static_cast<uint16_t>(body[0] | body[1] << 8));
        r->s.ReadWord();
        std::string text = r->s.ReadString();
        EXPECT_EQ(r->s.Remaining(), 0);
        return text;
    }

    // Sends from a raw socket as a request; with one work thread, a reply to the sentinel request that
    // follows proves the first message was handled. True when the first one got no reply.
    bool NoReply(const Bytes& body, test::RawUdp& from) {
        // Each raw frame takes a new sequence number, so a frame is never treated as a repeat of
        // an earlier request.
        from.SendTo(test::LoopbackIP(), ServicePort(), test::Frame({1, 1, 77, ++sequence, 1, 0, body}));
        test::RawUdp sentinel;
        const uint32_t sentinelSeq = ++sequence;
        sentinel.SendTo(test::LoopbackIP(), ServicePort(),
                        test::Frame({1, 1, 77, sentinelSeq, 1, 0, Body(CMD_GET_TASK_COUNT).Get()}));
        // Waits up to 3000 for the sentinel's answer and checks its sequence, so the answer cannot
        // belong to some other message.
        auto answer = sentinel.Receive(3000);
        EXPECT_TRUE(answer.has_value());
        if (answer) {
            EXPECT_EQ(test::Unframe(answer->data)->sequence, sentinelSeq);
        }
        // Receive(0) only takes what has already arrived. Because the first message was handled
        // before the sentinel, any reply to it would have been sent earlier.
        return !from.Receive(0).has_value();
    }

    TestCore core;
    TestTasks tasks;
    TUDPClient service;
    TUDPClient client;
    std::unique_ptr<TClientCommands> commands;
    // Sequence numbers start at 100 and only grow, so raw frames never reuse a number within one
    // test.
    uint32_t sequence = 100;
};

// 1048576 bytes shows as "1 MB". Half of it done gives Progress 50.0 and "512 KB". A speed of 1536
// is "1.5 KB/s". 90061 seconds is 25 h 1 min 1 s, shown as "25:01:01". State 3 shows as
// downloading.
TTaskTextInfo SampleTask() {
    TTaskTextInfo t;
    t.DestFileName = "/d/a.zip";
    t.TempFileName = "/d/_tmp_a.zip";
    t.MainUrl = "http://h/a.zip";
    t.FileSize = 1048576;
    t.DoneBytes = 524288;
    t.State = 3;
    t.CurrentSpeed = 1536;
    t.SourceCount = 2;
    t.HasStartTime = true;
    t.RemainingSeconds = 90061;
    return t;
}

// The keys always come in this order, separated by CRLF, with no CRLF after the last one.
TEST(ClientCommandTexts, TaskTextHasEveryLineInOrder) {
    EXPECT_EQ(TClientCommands::BuildTaskInfoText(SampleTask()),
              "FileName=/d/a.zip\r\nFileSize=1 MB\r\nProgress=50.0\r\nSpeed=1.5 KB/s\r\nSourceNum=共 2 源\r\n"
              "EstimateTime=25:01:01\r\nDownStatus=下载\r\nValidDownBytes=512 KB/1 MB\r\n"
              "TempFileName=/d/_tmp_a.zip\r\nMainUrl=http://h/a.zip\r\nFileSizeEx=1048576\r\nSpeedEx=1536");
}

// The value of a key, found only at the start of a line.
std::string Line(const std::string& text, const std::string& key) {
    // The CRLF put in front lets the first key match at a line start too. The "=" keeps "Speed"
    // from matching "SpeedEx". from skips the two-byte break, the key and the "=", hence
    // key.size() + 3.
    const std::string lines = "\r\n" + text;
    const size_t at = lines.find("\r\n" + key + "=");
    if (at == std::string::npos) return "<missing>";
    const size_t from = at + key.size() + 3;
    const size_t end = lines.find("\r\n", from);
    return lines.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

TEST(ClientCommandTexts, AFailReasonIsOneLastLineAndTheOthersStayAsTheyWere) {
    TTaskTextInfo failed = SampleTask();
    failed.State = 7;
    const std::string without = TClientCommands::BuildTaskInfoText(failed);
    EXPECT_EQ(without.find("FailReason"), std::string::npos);
    // Each CR and each LF becomes one space: "\r\n" turns into two spaces, so the text
    // "Injected=1" stays inside the reason.
    failed.FailReason = "HTTP 404 Not Found\r\nInjected=1";
    const std::string with = TClientCommands::BuildTaskInfoText(failed);
    // A line break in the reason cannot start a key of its own.
    EXPECT_EQ(with, without + "\r\nFailReason=HTTP 404 Not Found  Injected=1");
    EXPECT_EQ(Line(with, "DownStatus"), "失败");
}

// Progress is cut, not rounded. 99950 of 100000 gives "99.9". 150 done of 100 is capped at
// "100.0". A complete task shows "100.0" even with 50 done. 99950 bytes is 97.607 KB, shown as
// "97.61 KB". Byte counts get thousands separators. A check percent of 0 shows no brackets.
TEST(ClientCommandTexts, ProgressStatusSpeedAndTimeFollowTheTaskState) {
    struct Case {
        int64_t size, done;
        bool complete;
        uint8_t state;
        std::string error;
        int32_t checkPercent;
        const char* progress;
        const char* status;
        const char* valid;
    } cases[] = {
        {0, 0, false, 1, "", 0, "0.0", "等待", "0 Byte/0 Byte"},
        {1000, 999, false, 3, "", 0, "99.9", "下载", "999 Byte/1,000 Byte"},
        {100000, 99950, false, 3, "", 0, "99.9", "下载", "97.61 KB/97.66 KB"},  // not rounded up to 100
        {100, 150, false, 4, "", 42, "100.0", "校验[42%]", "100 Byte/100 Byte"},
        {100, 50, true, 6, "", 0, "100.0", "完成", "50 Byte/100 Byte"},
        {3, 1, false, 4, "", 0, "33.3", "校验", "1 Byte/3 Byte"},
        {3, 1, false, 7, "磁盘空间不足", 0, "33.3", "磁盘空间不足", "1 Byte/3 Byte"},
    };
    for (const auto& c : cases) {
        TTaskTextInfo t = SampleTask();
        t.FileSize = c.size;
        t.DoneBytes = c.done;
        t.Complete = c.complete;
        t.State = c.state;
        t.ErrorText = c.error;
        t.CheckPercent = c.checkPercent;
        const std::string text = TClientCommands::BuildTaskInfoText(t);
        SCOPED_TRACE(text);
        EXPECT_EQ(Line(text, "Progress"), c.progress);
        EXPECT_EQ(Line(text, "DownStatus"), c.status);
        EXPECT_EQ(Line(text, "ValidDownBytes"), c.valid);
        // Speed and time show only while downloading.
        EXPECT_EQ(Line(text, "Speed"), c.state == 3 ? "1.5 KB/s" : "0 B/s");
        EXPECT_EQ(Line(text, "EstimateTime"), c.state == 3 ? "25:01:01" : "00:00:00");
    }
    // A paused task reads as a downloading one at zero: one speed text for both.
    TTaskTextInfo still = SampleTask();
    still.State = 3;
    still.CurrentSpeed = 0;
    TTaskTextInfo paused = SampleTask();
    paused.State = 5;
    EXPECT_EQ(Line(TClientCommands::BuildTaskInfoText(still), "Speed"),
              Line(TClientCommands::BuildTaskInfoText(paused), "Speed"));
    // A task without a start time shows a zero estimate even while downloading.
    TTaskTextInfo noStart = SampleTask();
    noStart.HasStartTime = false;
    EXPECT_EQ(Line(TClientCommands::BuildTaskInfoText(noStart), "EstimateTime"), "00:00:00");
}

// The injected "FileSizeEx=1" lands after two spaces in the MainUrl line, so Line still finds the
// real FileSizeEx, 1048576. A lone LF and a lone CR each become a single space.
TEST(ClientCommandTexts, ValuesCannotForgeKeys) {
    TTaskTextInfo t = SampleTask();
    t.MainUrl = "http://h/a\r\nFileSizeEx=1\nX";
    t.ErrorText = "bad\rthing";
    const std::string text = TClientCommands::BuildTaskInfoText(t);
    EXPECT_EQ(Line(text, "MainUrl"), "http://h/a  FileSizeEx=1 X");
    EXPECT_EQ(Line(text, "DownStatus"), "bad thing");
    EXPECT_EQ(Line(text, "FileSizeEx"), "1048576");
    EXPECT_EQ(NewVersionNoticeText("http://u/p.bin\r\nUpVerStr=9", "1.2"),
              "UpFileUrl=http://u/p.bin  UpVerStr=9\r\nUpVerStr=1.2");
}

// The record text is the info text followed by the record-only lines. Twenty bytes of 0xAB print
// as 40 upper-case hex digits.
TEST(ClientCommandTexts, RecordSourceAndUploadTexts) {
    TTaskTextInfo t = SampleTask();
    t.BrenmoorHash.fill(0xAB);
    t.RefererUrl = "http://h/";
    t.DownType = 1;
    t.CreateTime = EncodeDateTime(2026, 12, 13, 8, 5, 9, 0);
    t.AverageSpeed = 4096;
    t.IndexFileName = "/d/a.zip.sdd";
    t.ResType = 4;
    EXPECT_EQ(
        TClientCommands::BuildTaskRecordText(t),
        TClientCommands::BuildTaskInfoText(t) +
            "\r\nBrenmoorHash=ABABABABABABABABABABABABABABABABABABABAB\r\nRefererUrl=http://h/"
            "\r\nDownType=1\r\n"
            "BeginDownTime=2026-12-13 08:05:09\r\nAvgSpeed=4096\r\nIndexFileName=/d/a.zip.sdd\r\nResType=4");

    TSourceTextInfo peer;
    peer.PeerIP = htonl(0x0A010203);
    peer.PeerPort = 4000;
    peer.UserID = 77;
    peer.NatType = 1;
    peer.Mark = "[√]";
    peer.State = 3;
    peer.CurrentSpeed = 1023;
    peer.BytesReceived = 2048;
    EXPECT_EQ(TClientCommands::BuildSourceInfoText("a.zip", peer),
              "FileName=a.zip\r\nSpeed=1023 "
              "B/s\r\nSource=10.1.2.3:4000_77_内网[√]\r\nStatus=传输\r\nRecvSize=2 KB");
    // For a server source, the Source line shows the address itself and not an IP, port and user
    // triple.
    TSourceTextInfo server;
    server.Server = true;
    server.Url = "ftp://h/a.zip";
    server.State = 1;
    EXPECT_EQ(Line(TClientCommands::BuildSourceInfoText("a.zip", server), "Source"), "ftp://h/a.zip");
    EXPECT_EQ(Line(TClientCommands::BuildSourceInfoText("a.zip", server), "Status"), "连接");

    // 3 << 40 bytes shows as "3 TB". ServesRunningDownload adds "[*]" after the user id. 1024
    // uploaded bytes shows as "1 KB".
    TUploadTextInfo up;
    up.FileName = "b.iso";
    up.FileSize = 3LL << 40;
    up.UserID = 123;
    up.ServesRunningDownload = true;
    up.AverageSpeed = 0;
    up.UpBytes = 1024;
    up.NatType = 4;
    EXPECT_EQ(
        TClientCommands::BuildUploadInfoText(up),
        "FileName=b.iso\r\nFileSize=3 TB\r\nUserID=123[*]\r\nSpeed=0 B/s\r\nUpBytes=1 KB\r\nNATType=外网");
}

TEST_F(ClientCommandsTest, RegisterSendsTheSessionStateNoticeToTheAnnouncedPort) {
    test::RawUdp ui;
    // The body is the four-byte head, a four-byte window handle and a two-byte port: 10 bytes. It
    // is sent without waiting, since registration gets no reply.
    ASSERT_TRUE(client.SendData(test::LoopbackIP(), ServicePort(),
                                Body(CMD_UI_REGISTER).u32(0x1234).u16(ui.Port()).Get().data(), 10));
    const auto notice = ui.Receive(3000);
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(notice->port, ServicePort());
    const auto frame = test::Unframe(notice->data);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->flag, 0);
    // The session notice: the notice head, the notice code, three u32 values, and an empty string
    // (length 0).
    const Bytes expected = Body(CMD_NOTIFY).u32(NOTIFY_SESSION_STATE).u32(3).u32(1).u16(0).Get();
    EXPECT_EQ(frame->payload, expected);
    EXPECT_EQ(core.Calls(), std::vector<std::string>{"register 4660"});
}

TEST_F(ClientCommandsTest, QueriesAnswerWithTheirOwnCodeAndUnknownHandlesAsZero) {
    TestTasks::Task a;
    a.info = SampleTask();
    a.fileName = "a.zip";
    for (int i = 0; i < 3; ++i) {
        TSourceTextInfo s;
        s.Server = true;
        s.Url = "http://mirror" + std::to_string(i) + "/a.zip";
        a.sources.push_back(s);
    }
    a.states = {255, 1, 0, 255};
    // The tasks get handles 1 and 2. Task b is in state 5 and has no index, for the running-count
    // and block-state cases below.
    const uint32_t ha = tasks.Add(a);
    TestTasks::Task b;
    b.info.State = 5;
    b.hasIndex = false;
    const uint32_t hb = tasks.Add(b);
    TUploadTextInfo up;
    up.FileName = "u.bin";
    tasks.uploads[55] = up;

    EXPECT_EQ(AskText(Body(CMD_GET_TASK_INFO).u32(ha).Get()), TClientCommands::BuildTaskInfoText(a.info));
    EXPECT_EQ(AskText(Body(CMD_GET_TASK_INFO_BY_INDEX).u32(1).Get()),
              "TaskID=" + std::to_string(hb) + "\r\n" + TClientCommands::BuildTaskInfoText(b.info));
    EXPECT_EQ(AskText(Body(CMD_GET_FINISHED_TASK_RECORD).u32(ha).Get()),
              TClientCommands::BuildTaskRecordText(a.info));
    EXPECT_EQ(AskText(Body(CMD_GET_UPLOAD_INFO).u32(55).Get()), TClientCommands::BuildUploadInfoText(up));
    EXPECT_EQ(AskText(Body(CMD_GET_UPLOAD_INFO_BY_INDEX).u32(0).Get()),
              "TaskID=55\r\n" + TClientCommands::BuildUploadInfoText(up));
    // Never issued, 0, negative, and indexes outside the list: empty texts.
    for (uint32_t h : {999u, 0u, 0xFFFFFFFFu, 0x80000000u}) {
        EXPECT_EQ(AskText(Body(CMD_GET_TASK_INFO).u32(h).Get()), "");
        EXPECT_EQ(AskText(Body(CMD_GET_FINISHED_TASK_RECORD).u32(h).Get()), "");
        EXPECT_EQ(AskText(Body(CMD_GET_UPLOAD_INFO).u32(h).Get()), "");
    }
    for (uint32_t i : {0xFFFFFFFFu, 2u}) {
        EXPECT_EQ(AskText(Body(CMD_GET_TASK_INFO_BY_INDEX).u32(i).Get()), "");
        EXPECT_EQ(AskText(Body(CMD_GET_UPLOAD_INFO_BY_INDEX).u32(i).Get()), "");
    }

    // Counts: the head of the command, then the number.
    struct CountCase {
        Bytes body;
        uint32_t expected;
    } counts[] = {
        {Body(CMD_GET_TASK_COUNT).Get(), 2},
        {Body(CMD_GET_RUNNING_COUNT).Get(), 1},
        {Body(CMD_GET_UPLOAD_COUNT).Get(), 1},
        {Body(CMD_GET_SOURCE_COUNT).u32(ha).Get(), 3},
        {Body(CMD_GET_SOURCE_COUNT).u32(777).Get(), 0},
        {Body(CMD_MOVE_TASK).u32(ha).u32(2).Get(), 3},
        {Body(CMD_MOVE_TASK).u32(777).u32(2).Get(), 0},
        {Body(CMD_IMPORT_TASK).str("/d/x.sdd").Get(), 7},
    };
    for (auto& c : counts) {
        auto r = Ask(c.body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->bytes.size(), 8u);
        EXPECT_EQ(r->Code(), static_cast<uint16_t>(c.body[0] | c.body[1] << 8));
        r->s.ReadWord();
        EXPECT_EQ(r->s.ReadDWord(), c.expected) << "code " << (c.body[0] | c.body[1] << 8);
    }

    // Sources: all of them from the last to the first, one by index, or the bare head.
    auto all = Ask(Body(CMD_GET_SOURCE_INFO).u32(ha).u32(0xFFFFFFFF).Get());
    ASSERT_TRUE(all);
    EXPECT_EQ(all->Code(), CMD_GET_SOURCE_INFO);
    all->s.ReadWord();
    ASSERT_EQ(all->s.ReadDWord(), 3u);
    for (int i = 2; i >= 0; --i)
        EXPECT_EQ(all->s.ReadString(),
                  TClientCommands::BuildSourceInfoText("a.zip", a.sources[static_cast<size_t>(i)]));
    EXPECT_EQ(all->s.Remaining(), 0);
    auto one = Ask(Body(CMD_GET_SOURCE_INFO).u32(ha).u32(1).Get());
    ASSERT_TRUE(one);
    one->s.Seek(4, 0);
    EXPECT_EQ(one->s.ReadDWord(), 1u);
    EXPECT_EQ(one->s.ReadString(), TClientCommands::BuildSourceInfoText("a.zip", a.sources[1]));
    // An index past the three sources, another negative index, or an unknown task gives the head
    // alone, with no count at all.
    for (const auto& [h, i] :
         std::vector<std::pair<uint32_t, uint32_t>>{{ha, 3}, {ha, 0xFFFFFFFE}, {777, 0xFFFFFFFF}}) {
        auto bare = Ask(Body(CMD_GET_SOURCE_INFO).u32(h).u32(i).Get());
        ASSERT_TRUE(bare);
        EXPECT_EQ(bare->bytes, (Bytes{212, 0, 0, 0}));
    }

    // Block states: one byte a segment; a task without an index, or an unknown one, the bare head.
    auto states = Ask(Body(CMD_GET_BLOCK_STATES).u32(ha).Get());
    ASSERT_TRUE(states);
    EXPECT_EQ(states->bytes, (Bytes{213, 0, 0, 0, 255, 1, 0, 255}));
    for (uint32_t h : {hb, 777u}) {
        auto bare = Ask(Body(CMD_GET_BLOCK_STATES).u32(h).Get());
        ASSERT_TRUE(bare);
        EXPECT_EQ(bare->bytes, (Bytes{213, 0, 0, 0}));
    }
}

// The reply buffer is 8192 bytes. A 9000-character address cannot fit in one info text. Twenty
// sources, each naming a 1000-character file, cannot all fit.
TEST_F(ClientCommandsTest, RepliesStayWithinTheReplyBufferAndCountWhatTheyCarry) {
    TestTasks::Task big;
    big.info = SampleTask();
    big.info.MainUrl = "http://h/" + std::string(9000, 'x');
    big.fileName = std::string(1000, 'n');
    for (int i = 0; i < 20; ++i) {
        TSourceTextInfo s;
        s.Server = true;
        s.Url = "http://m" + std::to_string(i);
        big.sources.push_back(s);
    }
    big.states.assign(20000, 255);
    const uint32_t h = tasks.Add(big);

    // A text that would not fit is left out whole.
    EXPECT_EQ(AskText(Body(CMD_GET_TASK_INFO).u32(h).Get()), "");
    auto sources = Ask(Body(CMD_GET_SOURCE_INFO).u32(h).u32(0xFFFFFFFF).Get());
    ASSERT_TRUE(sources);
    EXPECT_LE(sources->bytes.size(), 8192u);
    sources->s.Seek(4, 0);
    const uint32_t n = sources->s.ReadDWord();
    EXPECT_GT(n, 0u);
    EXPECT_LT(n, 20u);
    for (uint32_t i = 0; i < n; ++i)
        EXPECT_EQ(Line(sources->s.ReadString(), "Source"), "http://m" + std::to_string(19 - i));
    EXPECT_EQ(sources->s.Remaining(), 0);
    auto states = Ask(Body(CMD_GET_BLOCK_STATES).u32(h).Get());
    ASSERT_TRUE(states);
    // 20000 state bytes are cut so that head plus states fill exactly 8192 bytes.
    EXPECT_EQ(states->bytes.size(), 8192u);
}

TEST_F(ClientCommandsTest, AddTaskCompletesTheRecordAndAnswersHandleKnownOrRefused) {
    // A plain address: the name from the destination, the rest from the settings.
    auto r = Ask(AddTaskBody("http://h/dir/file.bin", "/data/dl/file.bin"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Code(), CMD_ADD_TASK);
    r->s.ReadWord();
    const int32_t first = r->s.ReadInteger();
    EXPECT_GT(first, 0);
    // The name is taken from the destination. CheckFile is 1 (the core answers true). A plain
    // address gets task type 1, while a file link gets 0.
    ASSERT_EQ(tasks.added.size(), 1u);
    EXPECT_EQ(tasks.added[0].FileName, "file.bin");
    EXPECT_EQ(tasks.added[0].CheckFile, 1);
    EXPECT_EQ(tasks.added[0].TaskType, 1);
    EXPECT_GT(tasks.added[0].CreateTime, 0);

    // Reads the int32 after the head. INT32_MIN means no reply came.
    auto reply = [&](const Bytes& body) {
        auto a = Ask(body);
        if (!a) return INT32_MIN;
        a->s.Seek(4, 0);
        return a->s.ReadInteger();
    };
    // The same source again: already being downloaded; an update package gets its handle.
    EXPECT_EQ(reply(AddTaskBody("http://h/dir/file.bin", "/data/dl/file.bin")), -1);
    EXPECT_EQ(reply(AddTaskBody("http://h/dir/file.bin", "", 1)), first);
    EXPECT_EQ(tasks.added.back().DestFileName, "/home/u/.local/share/Sorrel/Update/file.bin");

    // No folder: the download folder; a name that reduces to nothing or to a dot name: refused.
    EXPECT_GT(reply(AddTaskBody("http://h/x/other.iso", "")), 0);
    EXPECT_EQ(tasks.added.back().DestFileName, "/home/u/Downloads/other.iso");
    // "/data/dl/" leaves no file name and ".." is a dot name, so both are answered 0. A backslash
    // also separates names, so "a\..\evil.sh" keeps only "evil.sh".
    EXPECT_EQ(reply(AddTaskBody("http://h/x/", "/data/dl/")), 0);
    EXPECT_EQ(reply(AddTaskBody("http://h/x/y", "/data/dl/..")), 0);
    EXPECT_GT(reply(AddTaskBody("http://h/z", "/data/dl/a\\..\\evil.sh")), 0);
    EXPECT_EQ(tasks.added.back().FileName, "evil.sh");
    // A relative destination would land relative to the service's working folder: refused.
    const size_t addedBefore = tasks.added.size();
    // A destination that is not absolute is refused before it reaches the task list: added does
    // not grow.
    EXPECT_EQ(reply(AddTaskBody("http://h/rel1", "../x.bin")), 0);
    EXPECT_EQ(reply(AddTaskBody("http://h/rel2", "dl/x.bin")), 0);
    EXPECT_EQ(tasks.added.size(), addedBefore);

    // A file link gives name, size and content hash.
    const std::string hashText = "0123456789ABCDEF0123456789ABCDEF01234567";
    // The link carries the hash text, the name, a 0 and the size. The task gets all three, and
    // type 0.
    EXPECT_GT(reply(AddTaskBody(MakeFileLink(hashText, "linked.mkv", 0, 4096), "")), 0);
    EXPECT_EQ(tasks.added.back().FileName, "linked.mkv");
    EXPECT_EQ(tasks.added.back().FileSize, 4096);
    EXPECT_EQ(SHA1DigestToHex(tasks.added.back().BrenmoorHash), hashText);
    EXPECT_EQ(tasks.added.back().TaskType, 0);

    // The task list's refusal, and a list of more than 100 tasks.
    tasks.refuseAdds = true;
    EXPECT_EQ(reply(AddTaskBody("http://h/new1", "")), 0);
    tasks.refuseAdds = false;
    // Empty tasks pad the list to 100. The 101st task is still accepted, and the next add is
    // refused.
    while (tasks.TaskCount() < 100)
        tasks.Add({});
    EXPECT_GT(reply(AddTaskBody("http://h/new2", "")), 0);  // 100 still take one more
    EXPECT_EQ(reply(AddTaskBody("http://h/new3", "")), 0);
}

// None of these commands is answered. A delete with 1 asks for the files too. Handles 0 and
// 0xFFFFFFFF never reach the task list. Sharing takes an int64 size, then the path and a
// 40-character hash. Clearing the cookie sets it empty ("cookie ").
TEST_F(ClientCommandsTest, CommandsWithoutReplyReachTheirHost) {
    const uint32_t h = tasks.Add({});
    test::RawUdp ui;
    for (const Bytes& body : {
             Body(CMD_DELETE_TASK).u32(h).u8(1).Get(),
             Body(CMD_DELETE_TASK).u32(h).u8(0).Get(),
             Body(CMD_DELETE_TASK).u32(0).u8(1).Get(),  // handle 0 names nothing
             Body(CMD_START_TASK).u32(h).Get(),
             Body(CMD_STOP_TASK).u32(h).Get(),
             Body(CMD_STOP_TASK).u32(0xFFFFFFFF).Get(),
             Body(CMD_START_ALL_TASKS).Get(),
             Body(CMD_STOP_ALL_TASKS).Get(),
             Body(CMD_CLEAR_FINISHED_TASKS).Get(),
             Body(CMD_RELOAD_SETTINGS).Get(),
             Body(CMD_ADD_SHARE_FILE).i64(1234).str("/s/共享.bin").str(std::string(40, 'F')).Get(),
             Body(CMD_REMOVE_SHARE_FILE).str("/s/共享.bin").Get(),
             Body(CMD_SET_WEB_COOKIE).str("sid=abc").Get(),
             Body(CMD_CLEAR_WEB_COOKIE).Get(),
             Body(CMD_STOP_SERVICE).Get(),
         })
        EXPECT_TRUE(NoReply(body, ui));
    // Only handle 1's delete, start and stop calls appear. The delete of 0 and the stop of
    // 0xFFFFFFFF are missing from the list.
    EXPECT_EQ(tasks.Calls(), (std::vector<std::string>{"delete 1 files", "delete 1", "start 1", "stop 1",
                                                       "start all", "stop all", "clear finished"}));
    EXPECT_EQ(core.Calls(), (std::vector<std::string>{
                                "apply settings", "share /s/共享.bin " + std::string(40, 'F') + " 1234",
                                "unshare /s/共享.bin", "cookie sid=abc", "cookie ", "stop service"}));
}

TEST_F(ClientCommandsTest, MalformedBodiesGetNoActionAndTheServiceGoesOn) {
    test::RawUdp from;
    // A head with the add's code but no fields at all.
    const Bytes longLength = Bytes{201, 0, 0, 0};
    Bytes truncatedAdd = AddTaskBody("http://h/a", "/d/a");
    // Removing three bytes leaves the last string's length promising more bytes than remain.
    truncatedAdd.resize(truncatedAdd.size() - 3);  // the last string's bytes run past the end
    // The string length 500 is larger than anything that follows it.
    const Bytes badShareLength = Body(CMD_ADD_SHARE_FILE).i64(1).u16(500).Get();
    // Bodies of zero, one and three bytes are shorter than the head. The others lack a field,
    // carry a short field, announce strings longer than what follows, or use codes the handlers do
    // not take (a notice, 225, 299, 303, 0xFFFF).
    for (const Bytes& body : {
             Bytes{},
             Bytes{205},
             Bytes{205, 0, 0},
             Bytes{200, 0, 0, 0, 1, 0, 0, 0, 9},  // 9 of 10 bytes
             longLength,
             Body(CMD_ADD_TASK).i64(0).Get(),
             Body(CMD_DELETE_TASK).u32(1).Get(),
             Body(CMD_GET_TASK_INFO).u16(1).Get(),
             Body(CMD_GET_SOURCE_INFO).u32(1).Get(),
             Body(CMD_MOVE_TASK).u32(1).u16(0).Get(),
             Body(CMD_ADD_SHARE_FILE).u32(1).Get(),
             badShareLength,
             Body(CMD_REMOVE_SHARE_FILE).u16(3).u8('a').Get(),
             Body(CMD_SET_WEB_COOKIE).u16(9).Get(),
             Body(CMD_NOTIFY).u32(1041).u32(0).u32(0).u16(0).Get(),  // the service never takes a notice
             Body(225).u32(0).Get(),
             Body(299).Get(),
             Body(303).Get(),
             Body(0xFFFF).Get(),
         })
        EXPECT_TRUE(NoReply(body, from)) << body.size();
    EXPECT_TRUE(tasks.Calls().empty());
    EXPECT_TRUE(core.Calls().empty());

    // A 201 whose strings run past the end is refused with 0, not added.
    auto r = Ask(truncatedAdd);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->bytes, (Bytes{201, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(tasks.added.empty());
}

TEST_F(ClientCommandsTest, ClientCommandsAreTakenOnlyFrom127001) {
    for (int last : {2, 255}) {
        test::RawUdp other(test::LoopbackIP(last));
        EXPECT_TRUE(NoReply(Body(CMD_GET_TASK_COUNT).Get(), other));
        EXPECT_TRUE(NoReply(Body(CMD_STOP_SERVICE).Get(), other));
    }
    EXPECT_TRUE(core.Calls().empty());
    test::RawUdp own;
    EXPECT_FALSE(NoReply(Body(CMD_GET_TASK_COUNT).Get(), own));
}

// A process of its own that sends one command from 127.0.0.1 as the given user and keeps its socket
// open until told to end, so the service looks up a live socket.
class SenderProcess {
public:
    SenderProcess(uid_t uid, uint16_t servicePort, const Bytes& frame) {
        int ready[2], quit[2];
        if (::pipe(ready) != 0 || ::pipe(quit) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls here: the parent has threads.
            ::close(ready[0]);
            ::close(quit[1]);
            // Raw setgid and setuid syscalls change only the calling thread's ids, which is enough
            // in a child that has one thread. The group number is taken equal to the user number.
            if (uid != ::geteuid() &&
                (::syscall(SYS_setgid, static_cast<gid_t>(uid)) != 0 || ::syscall(SYS_setuid, uid) != 0))
                ::_exit(3);
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = test::LoopbackIP();
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(4);
            a.sin_port = htons(servicePort);
            if (::sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0)
                ::_exit(5);
            char c = 1;
            if (::write(ready[1], &c, 1) != 1) ::_exit(6);
            (void)!::read(quit[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(quit[0]);
        quit_ = quit[1];
        char c = 0;
        // If the child exits before writing, every write end of ready is closed, so the read
        // returns 0 and Sent() is false.
        sent_ = ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    // Closing quit lets the child's read return. waitpid then reaps it, so the socket is gone once
    // the object is gone.
    ~SenderProcess() {
        ::close(quit_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    bool Sent() const { return sent_; }

private:
    pid_t pid_ = -1;
    int quit_ = -1;
    bool sent_ = false;
};

TEST_F(ClientCommandsTest, CommandsFromAnotherUsersSocketAreIgnored) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a sender as another user";
    // A stop-service frame with 0 as its second field. NoReply's sentinel later shows that it has
    // been handled.
    const Bytes stop = test::Frame({1, 0, 77, 1, 1, 0, Body(CMD_STOP_SERVICE).Get()});
    {
        // 65534 is a user other than root, which this test runs as.
        SenderProcess nobody(65534, ServicePort(), stop);
        ASSERT_TRUE(nobody.Sent());
        test::RawUdp own;
        EXPECT_FALSE(NoReply(Body(CMD_GET_TASK_COUNT).Get(), own));  // handled after the stop
        EXPECT_TRUE(core.Calls().empty());
    }
    {
        // The same from a process of the service's own user is obeyed.
        SenderProcess same(::geteuid(), ServicePort(), stop);
        ASSERT_TRUE(same.Sent());
        test::RawUdp own;
        EXPECT_FALSE(NoReply(Body(CMD_GET_TASK_COUNT).Get(), own));
        EXPECT_EQ(core.Calls(), std::vector<std::string>{"stop service"});
    }
}

TEST_F(ClientCommandsTest, ServerAndPeerTrafficGoesToItsHandlersWhateverTheSender) {
    struct Case {
        Bytes body;
        const char* call;  // null: dropped
    };
    // Builds a body of n bytes with the code in the first byte and, for bodies longer than 21
    // bytes, the value given for byte 21.
    auto sized = [](uint16_t code, size_t n, uint8_t at21 = 0) {
        Bytes b(n, 0);
        b[0] = static_cast<uint8_t>(code);
        if (n > 21) b[21] = at21;
        return b;
    };
    // Codes 8, 12 and 14 go to the server handler and 16, 17 and 39 to the peer handler, each with
    // its full length. Code 16 is dropped at 306 bytes or when byte 21 is 1. Code 20, code 223 and
    // a 3-byte body are dropped.
    const Case cases[] = {
        {sized(8, 4), "server 8 4"},     {sized(12, 30), "server 12 30"}, {sized(14, 9), "server 14 9"},
        {sized(16, 307), "peer 16 307"}, {sized(16, 306), nullptr},       {sized(16, 400, 1), nullptr},
        {sized(17, 4), "peer 17 4"},     {sized(39, 50), "peer 39 50"},   {sized(20, 50), nullptr},
        {sized(8, 3), nullptr},          {sized(223, 30), nullptr},
    };
    test::RawUdp server(test::LoopbackIP(9));  // servers and peers are not on 127.0.0.1
    for (const auto& c : cases) {
        const size_t before = core.Calls().size();
        EXPECT_TRUE(NoReply(c.body, server));
        const auto calls = core.Calls();
        if (c.call) {
            ASSERT_EQ(calls.size(), before + 1);
            EXPECT_EQ(calls.back(), c.call);
        } else {
            EXPECT_EQ(calls.size(), before) << calls.back();
        }
    }
}

// An add whose line cannot be written is refused after all: its answer is 0 whether the task manager
// says so before the handler answers or after.
TEST_F(ClientCommandsTest, AnAddWhoseLineCannotBeKeptIsAnsweredRefused) {
    tasks.lineFails = true;
    auto r = Ask(AddTaskBody("http://h/dir/first.bin", "/data/dl/first.bin"));
    ASSERT_TRUE(r);
    r->s.Seek(4, 0);
    // With lineFails alone, the answer is 0 at once, even though the task list handed out a
    // handle.
    EXPECT_EQ(r->s.ReadInteger(), 0);

    tasks.deferListed = true;
    test::RawUdp ui;
    ui.SendTo(
        test::LoopbackIP(), ServicePort(),
        test::Frame({1, 1, 4242, 900, 1, 0, AddTaskBody("http://h/dir/later.bin", "/data/dl/later.bin")}));
    // Waits until the handler has stored the callback. No answer may go out before the callback
    // reports.
    ASSERT_TRUE(test::PollUntil([&] {
        std::lock_guard hold(tasks.lock);
        return bool(tasks.deferred);
    }));
    EXPECT_FALSE(ui.Receive(0).has_value());
    {
        std::lock_guard hold(tasks.lock);
        // Called under the list's lock, the same lock AddDownTaskThen held while storing the
        // callback.
        tasks.deferred(false);
    }
    const auto answer = ui.Receive(5000);
    ASSERT_TRUE(answer.has_value());
    const auto frame = test::Unframe(answer->data);
    ASSERT_TRUE(frame.has_value());
    ASSERT_EQ(frame->payload.size(), 8u);
    int32_t handle = -5;
    // The handle is the int32 after the four-byte head of the 8-byte answer.
    std::memcpy(&handle, frame->payload.data() + 4, 4);
    EXPECT_EQ(handle, 0);
}

// The same channel in front of the service's real task manager (not active: nothing is fetched).
class ClientCommandsOverTaskManagerTest : public ClientCommandsTest {
protected:
    // The base SetUp calls this through the virtual call, so the list file, download folder and
    // data folder are all set inside the temporary folder before the handlers exist.
    TClientCommandTasks& TaskList() override {
        manager.SetDownListFileName(dir / "DownTask.lst");
        core.downDir = dir / "down";
        core.dataDir = dir.path().string();
        return adapter;
    }
    // Gives INT32_MIN when no reply came or the reply is not a head followed by an int32.
    int32_t AskInt(const Bytes& body) {
        auto r = Ask(body);
        if (!r || r->bytes.size() != 8) return INT32_MIN;
        r->s.Seek(4, 0);
        return r->s.ReadInteger();
    }

    test::TempFolder dir;
    TTaskManager manager;
    TTaskManagerCommands adapter{manager};
};

TEST_F(ClientCommandsOverTaskManagerTest, TasksAddedListedMovedAndDeletedThroughCommands) {
    const std::string hashText(40, 'C');
    const Bytes addLink = AddTaskBody(MakeFileLink(hashText, "a.bin", 0, 300000), "");
    // Adding the same file link a second time is answered -1.
    const int32_t h1 = AskInt(addLink);
    ASSERT_GT(h1, 0);
    EXPECT_EQ(AskInt(addLink), -1);
    const int32_t h2 = AskInt(AddTaskBody("http://127.0.0.1:1/b.bin", ""));
    ASSERT_GT(h2, 0);
    EXPECT_NE(h1, h2);
    EXPECT_EQ(AskInt(Body(CMD_GET_TASK_COUNT).Get()), 2);

    const std::string first = AskText(Body(CMD_GET_TASK_INFO_BY_INDEX).u32(0).Get());
    EXPECT_EQ(
        first.rfind("TaskID=" + std::to_string(h1) + "\r\nFileName=" + dir.File("down/a.bin") + "\r\n", 0),
        0u)
        << first;
    const std::string second = AskText(Body(CMD_GET_TASK_INFO).u32(static_cast<uint32_t>(h2)).Get());
    EXPECT_EQ(Line(second, "FileName"), dir / "down/b.bin");
    EXPECT_EQ(Line(second, "MainUrl"), "http://127.0.0.1:1/b.bin");
    EXPECT_EQ(Line(second, "TempFileName"), dir / "down/_tmp_b.bin");
    const std::string record =
        AskText(Body(CMD_GET_FINISHED_TASK_RECORD).u32(static_cast<uint32_t>(h1)).Get());
    EXPECT_EQ(Line(record, "BrenmoorHash"), hashText);
    EXPECT_EQ(Line(record, "FileSizeEx"), "300000");
    EXPECT_EQ(Line(record, "IndexFileName"), dir / "down/a.bin.sdd");

    // The file link's task has its index at once: one state byte a segment; the address's has none yet.
    auto states = Ask(Body(CMD_GET_BLOCK_STATES).u32(static_cast<uint32_t>(h1)).Get());
    ASSERT_TRUE(states);
    // 300000 bytes needs two 262144-byte segments. Both show state 0.
    EXPECT_EQ(states->bytes, (Bytes{213, 0, 0, 0, 0, 0}));  // 300000 bytes: two segments of 256 KB
    auto none = Ask(Body(CMD_GET_BLOCK_STATES).u32(static_cast<uint32_t>(h2)).Get());
    ASSERT_TRUE(none);
    EXPECT_EQ(none->bytes, (Bytes{213, 0, 0, 0}));

    // Direction 2 puts h2 first, and its new index 0 is the answer. An unknown handle is also
    // answered 0.
    EXPECT_EQ(AskInt(Body(CMD_MOVE_TASK).u32(static_cast<uint32_t>(h2)).u32(2).Get()), 0);
    EXPECT_EQ(AskText(Body(CMD_GET_TASK_INFO_BY_INDEX).u32(0).Get())
                  .rfind("TaskID=" + std::to_string(h2) + "\r\n", 0),
              0u);
    EXPECT_EQ(AskInt(Body(CMD_MOVE_TASK).u32(999).u32(2).Get()), 0);

    test::RawUdp ui;
    EXPECT_TRUE(NoReply(Body(CMD_DELETE_TASK).u32(static_cast<uint32_t>(h1)).u8(1).Get(), ui));
    EXPECT_EQ(AskInt(Body(CMD_GET_TASK_COUNT).Get()), 1);
    EXPECT_EQ(AskText(Body(CMD_GET_TASK_INFO).u32(static_cast<uint32_t>(h1)).Get()), "");
    EXPECT_TRUE(manager.WaitSettled());  // the delete's files go after its answer
    EXPECT_FALSE(std::filesystem::exists(dir / "down/a.bin.sdd"));
    // Importing an index file that does not exist is answered -1.
    EXPECT_EQ(AskInt(Body(CMD_IMPORT_TASK).str(dir / "missing.sdd").Get()), -1);
}

// The client tries a request again when the answer is late, with the same sequence number: a repeat is
// answered with the first answer and not carried out again (one click moves a task one row), while a
// request with a new sequence number is a new request. Sent as raw datagrams, as a client's tries go.
// A task may leave the list before its add is answered (a small update package downloads and is
// removed while the list is synced): the answer is still the handle it was listed under, not a refusal.
TEST_F(ClientCommandsOverTaskManagerTest, AnAddIsAnsweredWithItsHandleWhenTheTaskLeftTheListMeanwhile) {
    uint32_t listed = 0;
    // The add hook deletes the task as soon as it is listed. The answer must still be the handle
    // it was listed under, and the list ends up empty.
    manager.OnAddDownTask = [&listed](TTaskManager& m, TDownTask& task) {
        listed = m.TaskHandle(task);
        m.DeleteDownTask(listed, true);
    };
    const int32_t handle = AskInt(AddTaskBody("http://127.0.0.1:1/gone.bin", ""));
    EXPECT_NE(listed, 0u);
    EXPECT_EQ(handle, int32_t(listed));
    EXPECT_EQ(AskInt(Body(CMD_GET_TASK_COUNT).Get()), 0);
}

// An add is answered only once its task's line is on disk, but it never waits on the transport's thread:
// while the list writer is held up, the one work thread answers other commands, and the add's answer
// goes out when the writer is done. A repeat of the add meanwhile is not carried out again.
TEST_F(ClientCommandsOverTaskManagerTest, AnAddOrImportWaitingForTheListHoldsUpNoOtherCommand) {
    test::RawUdp ui;
    const Bytes add = AddTaskBody("http://127.0.0.1:1/held.bin", "");
    {
        // While the writer's lock is held, the add's line cannot reach disk. The count is already
        // 1, so the task is listed in memory, and the queries on the one work thread are still
        // answered.
        std::lock_guard writerHeld(manager.DownListLock());
        ui.SendTo(test::LoopbackIP(), ServicePort(), test::Frame({1, 1, 4242, 700, 1, 0, add}));
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(AskInt(Body(CMD_GET_TASK_COUNT).Get()), 1) << i;
        // A repeat with the same sequence 700 while the add waits: the add is not carried out
        // again, and no answer comes for either try yet.
        ui.SendTo(test::LoopbackIP(), ServicePort(), test::Frame({1, 1, 4242, 700, 1, 0, add}));
        EXPECT_EQ(AskInt(Body(CMD_GET_TASK_COUNT).Get()), 1);
        EXPECT_FALSE(ui.Receive(0).has_value());
        EXPECT_TRUE(ReadTaskList(dir / "DownTask.lst").empty());
    }
    const auto answer = ui.Receive(5000);
    ASSERT_TRUE(answer.has_value());
    const auto frame = test::Unframe(answer->data);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->sequence, 700u);
    ASSERT_EQ(frame->payload.size(), 8u);
    int32_t handle = 0;
    std::memcpy(&handle, frame->payload.data() + 4, 4);
    EXPECT_GT(handle, 0);
    // Once the lock is released, one answer with sequence 700 and a positive handle goes out, and
    // the list file holds the task's index path.
    EXPECT_EQ(ReadTaskList(dir / "DownTask.lst"), (std::vector<std::string>{dir / "down/held.bin.sdd"}));
    // The repeat sent while it waited got no second answer, and a later one gets the kept answer.
    EXPECT_FALSE(ui.Receive(200).has_value());
    // A later repeat gets the stored payload again, and the task count stays 1.
    ui.SendTo(test::LoopbackIP(), ServicePort(), test::Frame({1, 1, 4242, 700, 1, 0, add}));
    const auto again = ui.Receive(3000);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(test::Unframe(again->data)->payload, frame->payload);
    EXPECT_EQ(AskInt(Body(CMD_GET_TASK_COUNT).Get()), 1);

    // An import waits for the list the same way: an index left by a task deleted without its files.
    const int32_t linked = AskInt(AddTaskBody(MakeFileLink(std::string(40, 'D'), "imp.bin", 0, 300000), ""));
    ASSERT_GT(linked, 0);
    test::RawUdp deleter;
    EXPECT_TRUE(NoReply(Body(CMD_DELETE_TASK).u32(static_cast<uint32_t>(linked)).u8(0).Get(), deleter));
    ASSERT_TRUE(manager.WaitSettled());
    {
        std::lock_guard writerHeld(manager.DownListLock());
        ui.SendTo(
            test::LoopbackIP(), ServicePort(),
            test::Frame({1, 1, 4242, 701, 1, 0, Body(CMD_IMPORT_TASK).str(dir / "down/imp.bin.sdd").Get()}));
        // The count is 2 while the import's line waits, and no import answer has gone out yet.
        EXPECT_EQ(AskInt(Body(CMD_GET_TASK_COUNT).Get()), 2);
        EXPECT_FALSE(ui.Receive(0).has_value());
    }
    const auto imported = ui.Receive(5000);
    ASSERT_TRUE(imported.has_value());
    const auto importFrame = test::Unframe(imported->data);
    ASSERT_TRUE(importFrame.has_value());
    EXPECT_EQ(importFrame->sequence, 701u);
    ASSERT_EQ(importFrame->payload.size(), 8u);
    int32_t at = -1;
    std::memcpy(&at, importFrame->payload.data() + 4, 4);
    // The import is answered 1, and the list file then holds both lines.
    EXPECT_EQ(at, 1);
    EXPECT_EQ(ReadTaskList(dir / "DownTask.lst").size(), 2u);
}

TEST_F(ClientCommandsOverTaskManagerTest, ARepeatedRequestIsCarriedOutOnceAndANewSequenceAgain) {
    std::vector<int32_t> handles;
    for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin"}) {
        const int32_t h = AskInt(AddTaskBody("http://127.0.0.1:1/" + std::string(name), ""));
        ASSERT_GT(h, 0);
        handles.push_back(h);
    }
    // Reads the TaskID line of rows 0 to 3, giving the handles in list order.
    auto order = [&] {
        std::vector<int32_t> ids;
        for (uint32_t i = 0; i < 4; ++i)
            ids.push_back(std::stoi(Line(AskText(Body(CMD_GET_TASK_INFO_BY_INDEX).u32(i).Get()), "TaskID")));
        return ids;
    };
    test::RawUdp ui;
    // Sends one try and waits for its answer; the body after the head, or nullopt when none came.
    auto tryOnce = [&](uint32_t seq, const Bytes& body) -> std::optional<Bytes> {
        ui.SendTo(test::LoopbackIP(), ServicePort(), test::Frame({1, 1, 4242, seq, 1, 0, body}));
        auto answer = ui.Receive(3000);
        if (!answer) return std::nullopt;
        auto frame = test::Unframe(answer->data);
        if (!frame || frame->sequence != seq) return std::nullopt;
        return frame->payload;
    };
    // Direction 1 moves the task one row down.
    const Bytes moveDown = Body(CMD_MOVE_TASK).u32(static_cast<uint32_t>(handles[0])).u32(1).Get();
    const auto first = tryOnce(500, moveDown);
    ASSERT_TRUE(first);
    // Three more tries of the same request: the same answer each time, and still one row.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(tryOnce(500, moveDown), first);
    // Four tries with sequence 500 moved the first task only one row: from [0,1,2,3] to [1,0,2,3].
    EXPECT_EQ(order(), (std::vector<int32_t>{handles[1], handles[0], handles[2], handles[3]}));
    // A second click is a second request.
    ASSERT_TRUE(tryOnce(501, moveDown));
    // Sequence 501 is a new request, so the task moves once more: [1,2,0,3].
    EXPECT_EQ(order(), (std::vector<int32_t>{handles[1], handles[2], handles[0], handles[3]}));

    // An add tried twice adds one task; the same sequence from another sender is its own request.
    const Bytes add = AddTaskBody("http://127.0.0.1:1/e.bin", "");
    const auto added = tryOnce(600, add);
    ASSERT_TRUE(added);
    EXPECT_EQ(tryOnce(600, add), added);
    EXPECT_EQ(AskInt(Body(CMD_GET_TASK_COUNT).Get()), 5);
    test::RawUdp other;
    // The same sequence 500 from another socket counts as a new request, so the task moves down
    // again, to the end of the list.
    other.SendTo(test::LoopbackIP(), ServicePort(), test::Frame({1, 1, 4242, 500, 1, 0, moveDown}));
    ASSERT_TRUE(other.Receive(3000));
    EXPECT_EQ(order(), (std::vector<int32_t>{handles[1], handles[2], handles[3], handles[0]}));
}

// One client's delete and its re-add, sent back to back, reach several work threads at once: the add
// must not run first (answered "already listed", its task then gone with the delete).
TEST_F(ClientCommandsOverTaskManagerTest, ADeleteAndItsReAddSentBackToBackLeaveTheTaskListed) {
    // The work thread count is changed while the service is inactive, then the service is started
    // again with six threads, so the delete and the add can reach different threads.
    service.SetActive(false);
    service.WorkThreadCount = 6;
    service.SetActive(true);
    test::RawUdp ui;
    uint32_t seq = 1000;
    const Bytes add = AddTaskBody("http://127.0.0.1:1/again.bin", "");
    // The add's answer: the handle, or INT32_MIN when none came.
    auto answerTo = [&](uint32_t addSeq) {
        // Tries up to ten receives of 1000 each, skipping frames that are not the 8-byte answer
        // with this sequence.
        for (int wait = 0; wait < 10; ++wait) {
            const auto answer = ui.Receive(1000);
            if (!answer) continue;
            const auto frame = test::Unframe(answer->data);
            if (!frame || frame->sequence != addSeq || frame->payload.size() != 8) continue;
            int32_t handle = 0;
            std::memcpy(&handle, frame->payload.data() + 4, 4);
            return handle;
        }
        return INT32_MIN;
    };
    ui.SendTo(test::LoopbackIP(), ServicePort(), test::Frame({1, 1, 4242, ++seq, 1, 0, add}));
    int32_t handle = answerTo(seq);
    ASSERT_GT(handle, 0);
    for (int round = 0; round < 50; ++round) {
        // Sent once without the request flag, as the desktop client sends a delete.
        const Bytes remove = Body(CMD_DELETE_TASK).u32(static_cast<uint32_t>(handle)).u8(1).Get();
        ui.SendTo(test::LoopbackIP(), ServicePort(), test::Frame({1, 0, 4242, ++seq, 1, 0, remove}));
        ui.SendTo(test::LoopbackIP(), ServicePort(), test::Frame({1, 1, 4242, ++seq, 1, 0, add}));
        // Each round's add must get a new positive handle and leave exactly one listed task with a
        // non-empty info text. If the add ran before the delete, it would be answered with the old
        // handle, which the delete then removes.
        const int32_t again = answerTo(seq);
        ASSERT_GT(again, 0) << "round " << round;
        ASSERT_NE(again, handle) << "round " << round;
        handle = again;
        ASSERT_EQ(AskInt(Body(CMD_GET_TASK_COUNT).Get()), 1) << "round " << round;
        ASSERT_NE(AskText(Body(CMD_GET_TASK_INFO).u32(static_cast<uint32_t>(handle)).Get()), "")
            << "round " << round;
    }
}

TEST(ClientCommandNotices, LayoutAndLimits) {
    uint8_t buffer[64];
    // The 18-byte head is a code word, a zero word, the u32 notice code, the u32 wParam, the u32
    // lParam and a u16 text length. The length here is 11, and the total is 18 + 11 = 29.
    EXPECT_EQ(BuildClientNotice(buffer, sizeof buffer, NOTIFY_TASK_FINISHED, 1, 0, "/d/更新.bin"), 18 + 11);
    EXPECT_EQ(Bytes(buffer, buffer + 18),
              (Bytes{223, 0, 0, 0, 0x06, 0x04, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 11, 0}));
    // Empty text: the head alone, with length 0.
    EXPECT_EQ(BuildClientNotice(buffer, sizeof buffer, NOTIFY_LOGIN_REQUIRED, 0, 42, ""), 18);
    // 18 + 10 bytes do not fit in 20, so nothing is written and the result is 0.
    EXPECT_EQ(BuildClientNotice(buffer, 20, NOTIFY_TASK_FINISHED, 0, 0, "/long/path"), 0);  // never cut
}

}  // namespace
}  // namespace sorrel
