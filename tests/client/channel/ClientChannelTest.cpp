// Both ends of the command channel in one process over real loopback sockets: the client's command
// module against the service's command handlers, once over a scripted task list (every text and
// count), once over the real task manager. What one side writes the other must read byte for byte.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <condition_variable>
#include <filesystem>
#include <map>

#include "client/channel/DataModulefrm.h"
#include "common/UrlLinkClass.h"
#include "service/commands/ClientCommands.h"
#include "service/commands/ClientCommandsTasks.h"
#include "service/manager/TaskManager.h"
#include "support/Deadline.h"
#include "support/TestEnv.h"

namespace sorrel {
namespace {

using namespace std::chrono_literals;

// Already in network byte order. The service socket binds to this address only, so both ends of
// the channel talk over loopback.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// Calls the hosts saw, in order, for the fire-and-forget commands.
class TCallLog {
public:
    // Called from the command handlers on the service's receive threads while the test thread
    // reads in WaitFor, hence the lock on both sides.
    void Add(std::string call) {
        std::lock_guard hold(lock_);
        calls_.push_back(std::move(call));
    }
    // Polls for up to 5 s for an entry equal to the whole string and returns false if none
    // appears. Matching is exact, so waiting for "delete 17" is not satisfied by "delete 17
    // files", and arrival order is not checked.
    bool WaitFor(const std::string& call) {
        return test::PollUntil(
            [&] {
                std::lock_guard hold(lock_);
                return std::find(calls_.begin(), calls_.end(), call) != calls_.end();
            },
            5s);
    }

private:
    std::mutex lock_;
    std::vector<std::string> calls_;
};

// Core side of the service that the real command handlers call into. Each fire-and-forget call
// becomes one TCallLog entry, and NotifyUI sends a real notice back to the client's port.
class TTestCore final : public TClientCommandHost {
public:
    explicit TTestCore(TCallLog& log) : log_(log) {}
    // Keeps the client's port for NotifyUI. SetUp registers window 0xABC and waits for "register
    // 2748", the same number in decimal.
    void RegisterUI(uint32_t windowHandle, uint16_t port) override {
        log_.Add("register " + std::to_string(windowHandle));
        clientPort = port;
    }
    // These match the 3 and 1 that SetUp expects in the first session-state event the client
    // receives.
    uint8_t NatType() override { return 3; }
    bool Online() override { return true; }
    // Needs transport, which SetUp sets after activating the socket, and clientPort from
    // RegisterUI. Before registration the port is still 0.
    void NotifyUI(uint32_t code, uint32_t wParam, const std::string& text, uint32_t lParam) override {
        SendClientNotice(*transport, clientPort, code, wParam, lParam, text);
    }
    std::string DownDir() override { return downDir; }
    bool CheckFile() override { return true; }
    std::string DataDir() override { return dataDir; }
    void ApplySettings() override { log_.Add("apply settings"); }
    void AddShareFile(const std::string& path, const std::string& hashText, int64_t size) override {
        log_.Add("share " + path + " " + hashText + " " + std::to_string(size));
    }
    void RemoveShareFile(const std::string& path) override { log_.Add("unshare " + path); }
    void SetWebCookie(const std::string& cookie) override { log_.Add("cookie " + cookie); }
    void StopService() override { log_.Add("stop service"); }

    // Non-owning. It points at the fixture's service_, which outlives every handler call.
    TUDPClient* transport = nullptr;
    // Atomic because RegisterUI writes it on a receive thread while NotifyUI may read it from the
    // test thread.
    std::atomic<uint16_t> clientPort{0};
    std::string downDir = "/srv/down";
    std::string dataDir = "/srv/data";

private:
    TCallLog& log_;
};

// One task (handle 17) with three sources and one upload (handle 5); values fixed by the test.
class TScriptedTasks final : public TClientCommandTasks {
public:
    // Fixed values that the tests compare byte for byte. Only source 0 is a server source, and the
    // three peers get consecutive addresses and ports 7000 to 7002, so each source text differs
    // from the others.
    explicit TScriptedTasks(TCallLog& log) : log_(log) {
        task.DestFileName = "/srv/down/下载.zip";
        task.TempFileName = "/srv/down/_tmp_下载.zip";
        task.MainUrl = "http://127.0.0.1/下载.zip";
        task.FileSize = 3 * 1024 * 1024;
        task.DoneBytes = 1024 * 1024;
        task.State = 3;
        task.CurrentSpeed = 2048;
        task.SourceCount = 3;
        task.HasStartTime = true;
        task.RemainingSeconds = 3725;
        task.RefererUrl = "http://127.0.0.1/";
        task.BrenmoorHash[0] = 0xAB;
        task.ResType = 2;
        for (int i = 0; i < 3; ++i) {
            TSourceTextInfo s;
            s.Server = i == 0;
            s.Url = "http://127.0.0.1/mirror";
            s.PeerIP = htonl(0x0A000001 + i);
            s.PeerPort = static_cast<uint16_t>(7000 + i);
            s.UserID = 100 + i;
            s.NatType = static_cast<uint8_t>(i);
            s.Mark = "[√]";
            s.State = static_cast<uint8_t>(i + 1);
            s.CurrentSpeed = 1000 * i;
            s.BytesReceived = 4096 * i;
            sources.push_back(s);
        }
        upload.FileName = "共享.iso";
        upload.FileSize = 700 * 1024 * 1024;
        upload.UserID = 4242;
        upload.ServesRunningDownload = true;
        upload.AverageSpeed = 512;
        upload.UpBytes = 1 << 20;
        upload.NatType = 4;
    }

    int32_t TaskCount() override { return 1; }
    int32_t RunningCount() override { return 1; }
    // Records the request as received, then reports success with handle 23, which
    // AddTaskFieldsArriveAsSent expects back on the client side.
    uint32_t AddDownTask(TDownTaskParam& param) override {
        std::lock_guard hold(lock_);
        added.push_back(param);
        param.AddResult = 0;
        return 23;
    }
    // The " files" suffix is what tells the two DeleteTask calls apart in the log.
    void DeleteDownTask(uint32_t h, bool files) override {
        log_.Add("delete " + std::to_string(h) + (files ? " files" : ""));
    }
    void StartDownTask(uint32_t h) override { log_.Add("start " + std::to_string(h)); }
    void StopDownTask(uint32_t h) override { log_.Add("stop " + std::to_string(h)); }
    void StartAllTasks() override { log_.Add("start all"); }
    void StopAllTasks() override { log_.Add("stop all"); }
    void ClearFinishedTasks() override { log_.Add("clear finished"); }
    // Logs the path and returns 2, so the test checks both the reply value and that the text
    // arrived intact.
    int32_t ImportTask(const std::string& indexFile) override {
        log_.Add("import " + indexFile);
        return 2;
    }
    // Only handle 17 moves, and the new index is direction + 10, so a client MoveTask(17, 3) must
    // return 13.
    bool MoveTask(uint32_t h, uint32_t direction, int32_t& newIndex) override {
        if (h != 17) return false;
        newIndex = static_cast<int32_t>(direction) + 10;
        return true;
    }
    // Locked because SetTask may replace the task from the test thread while a handler copies it.
    bool TaskInfo(uint32_t h, TTaskTextInfo& info) override {
        std::lock_guard hold(lock_);
        if (h != 17) return false;
        info = task;
        return true;
    }
    // Only index 0 exists. Indexes 1 and -1 fail here, and the client sees that as an empty
    // string.
    bool TaskInfoByIndex(int32_t index, uint32_t& h, TTaskTextInfo& info) override {
        if (index != 0) return false;
        h = 17;
        return TaskInfo(17, info);
    }
    int32_t SourceCount(uint32_t h) override { return h == 17 ? 3 : 0; }
    bool SourceInfos(uint32_t h, std::string& fileName, std::vector<TSourceTextInfo>& out) override {
        if (h != 17) return false;
        fileName = "下载.zip";
        out = sources;
        return true;
    }
    // Unknown handles fail, which the client turns into an empty vector.
    bool BlockStates(uint32_t h, std::vector<uint8_t>& states) override {
        if (h != 17) return false;
        states = blockStates;
        return true;
    }
    int32_t UploadCount() override { return 1; }
    bool UploadInfo(uint32_t h, TUploadTextInfo& info) override {
        if (h != 5) return false;
        info = upload;
        return true;
    }
    // Only index 0 maps to upload handle 5. The client puts that handle in front of the text as
    // "TaskID=5".
    bool UploadInfoByIndex(int32_t index, uint32_t& h, TUploadTextInfo& info) override {
        if (index != 0) return false;
        h = 5;
        info = upload;
        return true;
    }

    // Lets a test change the task between requests without racing a handler that is reading it.
    void SetTask(const TTaskTextInfo& info) {
        std::lock_guard hold(lock_);
        task = info;
    }
    // Returns a copy taken under the lock, so the caller can inspect it while handlers keep
    // running.
    std::vector<TDownTaskParam> Added() {
        std::lock_guard hold(lock_);
        return added;
    }

    TTaskTextInfo task;
    std::vector<TSourceTextInfo> sources;
    std::vector<uint8_t> blockStates{255, 255, 1, 0, 0};
    TUploadTextInfo upload;

private:
    TCallLog& log_;
    std::mutex lock_;
    std::vector<TDownTaskParam> added;
};

// The service's socket with the real command handlers behind it, and the client's module in front.
class ClientChannelTest : public ::testing::Test {
protected:
    // Called from SetUp rather than the constructor, so the subclass override actually runs. Its
    // result must stay alive for as long as commands_ does.
    virtual TClientCommandTasks& Tasks() = 0;

    // Order matters. The handlers are built, then the service socket is activated, then the
    // transport is handed to the core, and only then is the client created and registered against
    // the service's port.
    void SetUp() override {
        commands_ = std::make_unique<TClientCommands>(core_, Tasks());
        service_.UserID = 0x5E5E5E5E;
        service_.BindAddress = kLoopback;
        service_.SetDefaultPort(43300);
        // Every datagram the service socket receives goes straight to the command dispatcher on
        // the receiving thread.
        service_.OnUDPClientRead = [this](TUDPWorkThread& sender, TRecvData& data) {
            commands_->UDPClientUDPClientRead(sender, data);
        };
        service_.SetActive(true);
        core_.transport = &service_;

        TDMConfig config;
        config.DataDir = dir_.path().string();
        config.StartNetWatcher = false;
        dm_ = std::make_unique<TDM>(config);
        ASSERT_TRUE(dm_->BindError().empty()) << dm_->BindError();
        // The client is pointed at the port the service reports, not at the literal it was given.
        // The trailing slash on DownDir is what makes derived paths come out as ".../down/name".
        dm_->SystemParam().DefaultPort = static_cast<uint16_t>(service_.DefaultPort());
        dm_->SystemParam().DownDir.Set(dir_.path().string() + "/down/");
        dm_->SystemParam().Save();
        // Takes eventLock_ before notifying. WaitEvents checks for events under the same lock, so
        // a wake cannot slip in between its check and its wait.
        dm_->SetEventQueuedHandler([this] {
            std::lock_guard lock(eventLock_);
            eventWake_.notify_all();
        });
        dm_->RegisterClient(0xABC);
        ASSERT_TRUE(log_.WaitFor("register 2748"));
        // Registration must produce exactly one event, the session state, before any test begins.
        const auto events = WaitEvents(1);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].Message, WM_SESSION_STATE);
        EXPECT_EQ(events[0].WParam, 3u);
        EXPECT_EQ(events[0].LParam, 1u);
    }
    // The client is destroyed first, and only then is the service socket deactivated.
    void TearDown() override {
        dm_.reset();
        service_.SetActive(false);
    }

    // The predicate also runs before the first wait, so events queued earlier are collected too.
    // After 5 s it returns whatever it has, which may be fewer than count, so callers check the
    // size.
    std::vector<TDMEvent> WaitEvents(size_t count) {
        std::vector<TDMEvent> all;
        std::unique_lock lock(eventLock_);
        eventWake_.wait_for(lock, 5s, [&] {
            for (auto& e : dm_->TakeEvents())
                all.push_back(std::move(e));
            return all.size() >= count;
        });
        return all;
    }

    test::TempFolder dir_;
    TCallLog log_;
    // Declared after log_ because it stores a reference to it.
    TTestCore core_{log_};
    TUDPClient service_;
    std::unique_ptr<TClientCommands> commands_;
    std::unique_ptr<TDM> dm_;
    std::mutex eventLock_;
    std::condition_variable eventWake_;
};

class ScriptedChannelTest : public ClientChannelTest {
protected:
    TClientCommandTasks& Tasks() override { return tasks_; }
    // Constructed after the base subobject but before SetUp, so Tasks() hands out a live object.
    TScriptedTasks tasks_{log_};
};

// Each reply is compared with the text the service's own builder makes from the same values, so
// any byte changed in transit fails the test.
TEST_F(ScriptedChannelTest, EveryTextAndCountArrivesAsTheServiceBuiltIt) {
    const std::string taskText = TClientCommands::BuildTaskInfoText(tasks_.task);
    EXPECT_NE(taskText.find("DownStatus=下载"), std::string::npos) << taskText;
    EXPECT_EQ(dm_->GetTaskInfo(17), taskText);
    EXPECT_EQ(dm_->GetTaskInfo(99), "");
    // A lookup by index adds a leading "TaskID=<handle>\r\n" line in front of the same text that a
    // lookup by handle returns.
    EXPECT_EQ(dm_->GetTaskInfoByIndex(0), "TaskID=17\r\n" + taskText);
    EXPECT_EQ(dm_->GetTaskInfoByIndex(1), "");
    EXPECT_EQ(dm_->GetTaskInfoByIndex(-1), "");
    EXPECT_EQ(dm_->GetFinishedTaskRecord(17), TClientCommands::BuildTaskRecordText(tasks_.task));
    EXPECT_EQ(dm_->GetTaskCount(), 1);
    EXPECT_EQ(dm_->GetRunningCount(), 1);

    EXPECT_EQ(dm_->GetSourceCount(17), 3);
    EXPECT_EQ(dm_->GetSourceCount(99), 0);
    EXPECT_EQ(dm_->GetSourceInfo(17, 1), TClientCommands::BuildSourceInfoText("下载.zip", tasks_.sources[1]));
    EXPECT_EQ(dm_->GetSourceInfo(17, -1), "");  // three texts: not one
    EXPECT_EQ(dm_->GetSourceInfo(17, 3), "");
    EXPECT_EQ(dm_->GetBlockStates(17), tasks_.blockStates);
    EXPECT_EQ(dm_->GetBlockStates(99), std::vector<uint8_t>{});

    EXPECT_EQ(dm_->GetUploadCount(), 1);
    EXPECT_EQ(dm_->GetUploadInfoByIndex(0),
              "TaskID=5\r\n" + TClientCommands::BuildUploadInfoText(tasks_.upload));
    EXPECT_EQ(dm_->GetUploadInfoByIndex(1), "");

    // 3 + 10 from the scripted MoveTask.
    EXPECT_EQ(dm_->MoveTask(17, 3), 13);
    EXPECT_EQ(dm_->ImportTask("/srv/导入.sdd"), 2);
    EXPECT_TRUE(log_.WaitFor("import /srv/导入.sdd"));
}

// None of these commands has a reply, so arrival can only be seen in the log, and that is why each
// check polls.
TEST_F(ScriptedChannelTest, CommandsWithoutAReplyReachTheirHandlers) {
    const std::string hash = "0123456789ABCDEF0123456789ABCDEF01234567";
    dm_->DeleteTask(17, true);
    dm_->DeleteTask(17, false);
    dm_->StartTask(17);
    dm_->StopTask(17);
    dm_->StartAllTasks();
    dm_->StopAllTasks();
    dm_->NotifySettingsChanged();
    dm_->AddShareFile("/srv/共享.iso", hash, 734003200);
    dm_->RemoveShareFile("/srv/共享.iso");
    dm_->SendWebCookie("sid=甲");
    dm_->StopService();
    for (const std::string& call :
         std::vector<std::string>{"delete 17 files", "delete 17", "start 17", "stop 17", "start all",
                                  "stop all", "apply settings", "share /srv/共享.iso " + hash + " 734003200",
                                  "unshare /srv/共享.iso", "cookie sid=甲", "stop service"})
        EXPECT_TRUE(log_.WaitFor(call)) << call;
    // Clearing sends an empty cookie, which is logged as "cookie " with a trailing space.
    dm_->ClearWebCookie();
    EXPECT_TRUE(log_.WaitFor("cookie "));
}

// The client fills in FileName and DestFileName itself from the address and its DownDir. The
// remaining fields must reach the service unchanged.
TEST_F(ScriptedChannelTest, AddTaskFieldsArriveAsSent) {
    TDownTaskParam param;
    param.MainUrl = "http://127.0.0.1/files/报告.pdf";
    param.RefererUrl = "http://127.0.0.1/files/";
    param.ExtraInfo = "extra";
    param.FileSize = 123456789;
    param.SHA1Hash.fill(0x11);
    param.BrenmoorHash.fill(0x22);
    param.ResType = 3;
    int32_t handle = 0;
    EXPECT_TRUE(dm_->AddDownTask(param, false, false, &handle));
    EXPECT_EQ(handle, 23);
    const auto added = tasks_.Added();
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].MainUrl, param.MainUrl);
    EXPECT_EQ(added[0].RefererUrl, param.RefererUrl);
    EXPECT_EQ(added[0].ExtraInfo, param.ExtraInfo);
    EXPECT_EQ(added[0].DestFileName, dir_.path().string() + "/down/报告.pdf");
    EXPECT_EQ(added[0].FileName, "报告.pdf");
    EXPECT_EQ(added[0].FileSize, 123456789);
    EXPECT_EQ(added[0].SHA1Hash, param.SHA1Hash);
    EXPECT_EQ(added[0].BrenmoorHash, param.BrenmoorHash);
    EXPECT_EQ(added[0].ResType, 3);
}

TEST_F(ScriptedChannelTest, NoticesFromTheServiceReachTheWindowThread) {
    // These travel from the service to the client's port, the opposite direction from the
    // commands.
    core_.NotifyUI(NOTIFY_TASK_FINISHED, 1, "/srv/down/下载.zip", 0);
    // The service side builds the notice text; the client must receive it as the two
    // CRLF-separated lines below.
    core_.NotifyUI(NOTIFY_NEW_VERSION, 2, NewVersionNoticeText("http://127.0.0.1/u.exe", "1.2"), 1180);
    core_.NotifyUI(NOTIFY_LOGIN_REQUIRED, 0, "", 17);
    auto events = WaitEvents(3);
    ASSERT_EQ(events.size(), 3u);
    // Two work threads: the order of arrival is not fixed.
    std::map<TDMEvent::TKind, std::vector<TDMEvent>> byKind;
    for (auto& e : events)
        byKind[e.Kind].push_back(e);
    ASSERT_EQ(byKind[TDMEvent::TKind::TaskFinished].size(), 1u);
    EXPECT_EQ(byKind[TDMEvent::TKind::TaskFinished][0].Text, "/srv/down/下载.zip");
    EXPECT_EQ(byKind[TDMEvent::TKind::TaskFinished][0].WParam, 1u);
    ASSERT_EQ(byKind[TDMEvent::TKind::NewVersion].size(), 1u);
    EXPECT_EQ(byKind[TDMEvent::TKind::NewVersion][0].Text,
              "UpFileUrl=http://127.0.0.1/u.exe\r\nUpVerStr=1.2");
    EXPECT_EQ(byKind[TDMEvent::TKind::NewVersion][0].LParam, 1180u);
    ASSERT_EQ(byKind[TDMEvent::TKind::WindowMessage].size(), 1u);
    EXPECT_EQ(byKind[TDMEvent::TKind::WindowMessage][0].Message, WM_LOGIN_STATE);
    EXPECT_EQ(byKind[TDMEvent::TKind::WindowMessage][0].LParam, 17u);
}

TEST_F(ScriptedChannelTest, ATextTooLongForAReplyComesBackEmpty) {
    TTaskTextInfo info = tasks_.task;
    // At 9000 characters the text cannot fit in a reply, and the client gets an empty string
    // rather than a truncated one.
    info.DestFileName = "/srv/" + std::string(9000, 'x');
    tasks_.SetTask(info);
    EXPECT_EQ(dm_->GetTaskInfo(17), "");
    // Still one text that fits well beyond 1400 bytes.
    info.DestFileName = "/srv/" + std::string(5000, 'y');
    tasks_.SetTask(info);
    EXPECT_EQ(dm_->GetTaskInfo(17), TClientCommands::BuildTaskInfoText(info));
}

class TaskManagerChannelTest : public ClientChannelTest {
protected:
    // Runs during SetUp, before the handlers exist. The task list file and the data folder are
    // pointed into the temporary folder before the adapter is returned.
    TClientCommandTasks& Tasks() override {
        manager_.SetDownListFileName(dir_.File("DownTask.lst"));
        core_.dataDir = dir_.path().string();
        return adapter_;
    }
    TTaskManager manager_;
    // Declared after manager_, which it wraps by reference.
    TTaskManagerCommands adapter_{manager_};
};

TEST_F(TaskManagerChannelTest, TasksAddedListedMovedAndDeletedFromTheClient) {
    std::vector<std::string> boxes;
    // A duplicate add is refused. The client shows one box naming the existing destination, and
    // AddDownTask returns false.
    dm_->OnShowAlreadyDownloading = [&](const std::string& text) { boxes.push_back(text); };
    const std::string hashText(40, 'C');
    TDownTaskParam link;
    // A file link carrying a 40-character hash, the name "a.bin" and a size of 300000 bytes.
    link.MainUrl = MakeFileLink(hashText, "a.bin", 0, 300000);
    int32_t h1 = 0;
    ASSERT_TRUE(dm_->AddDownTask(link, false, false, &h1));
    EXPECT_GT(h1, 0);
    TDownTaskParam again;
    again.MainUrl = link.MainUrl;
    EXPECT_FALSE(dm_->AddDownTask(again, false, false));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "文件【" + dir_.path().string() + "/down/a.bin】正在下载中");

    TDownTaskParam address;
    address.MainUrl = "http://127.0.0.1:1/b.bin";
    int32_t h2 = 0;
    ASSERT_TRUE(dm_->AddDownTask(address, false, false, &h2));
    EXPECT_NE(h1, h2);
    EXPECT_EQ(dm_->GetTaskCount(), 2);

    EXPECT_EQ(
        dm_->GetTaskInfoByIndex(0).rfind(
            "TaskID=" + std::to_string(h1) + "\r\nFileName=" + dir_.path().string() + "/down/a.bin\r\n", 0),
        0u);
    const std::string record = dm_->GetFinishedTaskRecord(static_cast<uint32_t>(h1));
    EXPECT_NE(record.find("\r\nBrenmoorHash=" + hashText + "\r\n"), std::string::npos) << record;
    // The real manager reports two block entries for this 300000-byte task.
    EXPECT_EQ(dm_->GetBlockStates(static_cast<uint32_t>(h1)), (std::vector<uint8_t>{0, 0}));

    // Moving h2 with direction 2 returns its new index, 0, and the by-index listing then confirms
    // that h2 comes first.
    EXPECT_EQ(dm_->MoveTask(static_cast<uint32_t>(h2), 2), 0);
    EXPECT_EQ(dm_->GetTaskInfoByIndex(0).rfind("TaskID=" + std::to_string(h2) + "\r\n", 0), 0u);

    // Delete has no reply, so the test polls the count until the handler has run.
    dm_->DeleteTask(static_cast<uint32_t>(h1), true);
    EXPECT_TRUE(test::PollUntil([&] { return dm_->GetTaskCount() == 1; }, 5s));
    EXPECT_EQ(dm_->GetTaskInfo(static_cast<uint32_t>(h1)), "");
    // Importing a file that does not exist returns -1 through the channel.
    EXPECT_EQ(dm_->ImportTask(dir_.File("missing.sdd")), -1);
}

}  // namespace
}  // namespace sorrel
