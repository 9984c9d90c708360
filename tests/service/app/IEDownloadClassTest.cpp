// The core object and the service shell in one process: binding on busy ports, notices to the client,
// deferred deletions, the stop flag and a second start. Real sockets on 127.0.0.1 and real files.
#include "service/app/IEDownloadClass.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "client/channel/DataModulefrm.h"
#include "common/CmdStreamClass.h"
#include "common/DanteServer.h"
#include "common/SystemOptionUnit.h"
#include "common/UDPClientClass.h"
#include "platform/IniFile.h"
#include "platform/UniqueFd.h"
#include "service/app/IEDownloadClassTempFiles.h"
#include "service/app/SorrelServiceUnit.h"
#include "service/manager/MainThreadQueue.h"
#include "support/Deadline.h"
#include "support/TestEnv.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempFolder;

// A UDP socket on 127.0.0.1 that holds its port for as long as it lives; port 0 takes any free one.
struct HeldUdpPort {
    explicit HeldUdpPort(uint16_t wanted = 0) {
        fd.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(wanted);
        if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        socklen_t len = sizeof a;
        ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    TUniqueFd fd;
    uint16_t port = 0;
};

uint16_t freeUdpPort() {
    return HeldUdpPort().port;
}

// A data folder whose settings keep the service on 127.0.0.1 at a given port, a registry of its own, and
// no port-mapping library.
class CoreTest : public ::testing::Test {
protected:
    CoreTest() : registry_("SORREL_REGISTRY_DIR", (root_ / "registry")) {
        fs::create_directories(dataDir());
        fs::create_directories(programDir());
    }

    std::string dataDir() const { return root_ / "data"; }
    std::string programDir() const { return root_ / "program"; }
    std::string settingsFile() const { return dataDir() + "/Syscfg.ini"; }

    void writeSettings(uint16_t port, uint16_t uiPort = 6767) {
        TIniFile ini(settingsFile());
        ini.WriteString(kServiceSection, kBindAddressKey, "127.0.0.1");
        ini.WriteInteger("NormalSet", "DefaultPort", port);
        ini.WriteInteger("NormalSet", "UIDefaultPort", uiPort);
        ini.WriteString("TransportSet", "DownDir", root_ / "down/");
    }

    std::unique_ptr<TIEDownloadFile> makeCore() {
        TCoreOptions options;
        options.DataDir = dataDir();
        options.ProgramFolder = programDir();
        return std::make_unique<TIEDownloadFile>(options);
    }

    // The client's command module for this data folder, always online and without a network watcher.
    TDMConfig clientConfig() const {
        TDMConfig config;
        config.DataDir = dataDir();
        config.StartNetWatcher = false;
        config.OnlineCheck = [] { return true; };
        return config;
    }

    TempFolder root_;
    ScopedEnv registry_;
};

TEST_F(CoreTest, BindsTheNextPortWhenTheSettingIsTakenAndSavesIt) {
    HeldUdpPort busy;
    ASSERT_NE(busy.port, 0);
    writeSettings(busy.port);
    auto core = makeCore();
    EXPECT_TRUE(core->StartError().empty()) << core->StartError();
    EXPECT_GT(core->BoundPort(), busy.port);
    EXPECT_LE(core->BoundPort(), busy.port + 19);
    EXPECT_EQ(TIniFile(settingsFile()).ReadInteger("NormalSet", "DefaultPort", 0), core->BoundPort());
    // Bound to the configured address only.
    EXPECT_EQ(core->Transport().PrimarySocket()->LocalIP(), htonl(INADDR_LOOPBACK));
}

TEST_F(CoreTest, RunsWithoutAPortWhenEveryPortIsTaken) {
    // Twenty consecutive ports held; the transport tries exactly those.
    std::vector<std::unique_ptr<HeldUdpPort>> held;
    uint16_t first = 0;
    for (int attempt = 0; attempt < 50 && held.size() < 20; ++attempt) {
        held.clear();
        first = freeUdpPort();
        if (first == 0 || first > 65000) continue;
        for (int i = 0; i < 20; ++i) {
            auto h = std::make_unique<HeldUdpPort>(static_cast<uint16_t>(first + i));
            if (h->port == 0) break;
            held.push_back(std::move(h));
        }
    }
    ASSERT_EQ(held.size(), 20u);
    writeSettings(first);
    auto core = makeCore();
    EXPECT_FALSE(core->StartError().empty());
    EXPECT_EQ(core->BoundPort(), 0);
    EXPECT_FALSE(core->Transport().Active());
    core->ProcessMainThread(0);  // the loop still runs
}

// A client stand-in: receives the notices on 127.0.0.1.
struct NoticeReceiver {
    NoticeReceiver() {
        udp.BindAddress = htonl(INADDR_LOOPBACK);
        udp.SetDefaultPort(freeUdpPort());
        udp.OnUDPClientRead = [this](TUDPWorkThread&, TRecvData& data) {
            std::lock_guard lock(mutex);
            bodies.emplace_back(data.Body, data.Body + data.BodyLength);
            arrived.notify_all();
        };
        udp.SetActive(true);
    }
    ~NoticeReceiver() { udp.SetActive(false); }
    uint16_t port() const { return static_cast<uint16_t>(udp.DefaultPort()); }

    std::vector<uint8_t> next() {
        std::unique_lock lock(mutex);
        if (!arrived.wait_for(lock, std::chrono::seconds(5), [&] { return !bodies.empty(); })) return {};
        auto body = bodies.front();
        bodies.erase(bodies.begin());
        return body;
    }

    TUDPClient udp;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::vector<uint8_t>> bodies;
};

struct Notice {
    uint16_t command = 0;
    uint32_t code = 0, wParam = 0, lParam = 0;
    std::string text;
};

Notice decode(const std::vector<uint8_t>& body) {
    TCmdStream s;
    s.SetReadBuffer(body.data(), static_cast<int32_t>(body.size()));
    Notice n;
    n.command = s.ReadWord();
    s.ReadWord();
    n.code = s.ReadDWord();
    n.wParam = s.ReadDWord();
    n.lParam = s.ReadDWord();
    n.text = s.ReadString();
    return n;
}

TEST_F(CoreTest, NoticesGoToUIDefaultPortUntilTheClientRegisters) {
    NoticeReceiver byDefault;
    NoticeReceiver registered;
    writeSettings(freeUdpPort(), byDefault.port());
    auto core = makeCore();
    ASSERT_NE(core->BoundPort(), 0);

    core->NotifyUI(NOTIFY_TASK_FINISHED, 1, "/tmp/下载/a.bin", 0);
    Notice n = decode(byDefault.next());
    EXPECT_EQ(n.command, 223);
    EXPECT_EQ(n.code, 1030u);
    EXPECT_EQ(n.wParam, 1u);
    EXPECT_EQ(n.lParam, 0u);
    EXPECT_EQ(n.text, "/tmp/下载/a.bin");

    core->RegisterUI(77, registered.port());
    core->NotifyUI(NOTIFY_LOGIN_REQUIRED, 0, "", 5);
    n = decode(registered.next());
    EXPECT_EQ(n.code, 1040u);
    EXPECT_EQ(n.lParam, 5u);
    EXPECT_EQ(n.text, "");
}

// A command that reaches the service between its port's binding and the task list's read is answered
// once the list is read, with the tasks in it: never an empty list that is not empty.
TEST_F(CoreTest, CommandsSentBeforeTheListIsReadAreAnsweredWithTheWholeList) {
    writeSettings(freeUdpPort());
    constexpr int kTasks = 3;
    {
        auto core = makeCore();
        TDM dm(clientConfig());
        for (int i = 0; i < kTasks; ++i) {
            TDownTaskParam param;
            param.MainUrl = "http://127.0.0.1:9/t" + std::to_string(i) + ".bin";  // never answers
            int32_t handle = 0;
            ASSERT_TRUE(dm.AddDownTask(param, false, false, &handle));
            ASSERT_GT(handle, 0);
        }
    }

    std::mutex lock;
    std::condition_variable changed;
    bool bound = false, release = false;
    TCoreOptions options;
    options.DataDir = dataDir();
    options.ProgramFolder = programDir();
    options.BeforeTaskList = [&] {
        std::unique_lock hold(lock);
        bound = true;
        changed.notify_all();
        changed.wait(hold, [&] { return release; });
    };
    std::unique_ptr<TIEDownloadFile> core;
    std::thread start([&] { core = std::make_unique<TIEDownloadFile>(options); });
    bool reached = false;
    {
        std::unique_lock hold(lock);
        reached = changed.wait_for(hold, std::chrono::seconds(30), [&] { return bound; });
    }
    EXPECT_TRUE(reached);
    TDM dm(clientConfig());
    // The port is bound and the list not read: no answer rather than a count of none.
    if (reached) {
        EXPECT_EQ(dm.GetTaskCount(), -1);
    }
    {
        std::lock_guard hold(lock);
        release = true;
    }
    changed.notify_all();
    int32_t count = -1;
    EXPECT_TRUE(test::PollUntil([&] { return (count = dm.GetTaskCount()) >= 0; }));
    EXPECT_EQ(count, kTasks);
    start.join();
}

TEST_F(CoreTest, StopFlagEndsTheExecuteLoopAndAStartBuildsACoreThatRuns) {
    writeSettings(freeUdpPort());
    int built = 0;
    TSorrelService service([&] {
        ++built;
        return makeCore();
    });
    ASSERT_NE(service.Core(), nullptr);
    const uint16_t firstPort = service.Core()->BoundPort();
    ASSERT_NE(firstPort, 0);

    // The client's stop command sets the core's flag; the loop ends on its next slice.
    service.Core()->MainQueue().Post([&] { service.Core()->StopService(); });
    service.ServiceExecute([] { return false; });
    EXPECT_TRUE(service.Core()->StopFlag());

    service.ServiceStart();  // a core exists: no second one
    EXPECT_EQ(built, 1);
    service.ServiceStop();
    EXPECT_EQ(service.Core(), nullptr);
    service.ServiceStart();
    ASSERT_NE(service.Core(), nullptr);
    EXPECT_EQ(built, 2);
    EXPECT_FALSE(service.Core()->StopFlag());
    EXPECT_EQ(service.Core()->BoundPort(), firstPort);  // the first core let its port go

    // The new core's loop runs until told otherwise.
    int rounds = 0;
    service.ServiceExecute([&] { return ++rounds == 3; });
    EXPECT_EQ(rounds, 3);
}

// With a wake descriptor the loop sleeps until its next timer (the 5 s deletion retry; the limit here is
// a minute), so only a wake ends it within the 3 s deadline: the stop command from another thread, or
// the stop signals' descriptor becoming readable.
TEST_F(CoreTest, AnIdleExecuteLoopSleepsLongAndStillEndsAtOnce) {
    writeSettings(freeUdpPort());
    TSorrelService service([this] { return makeCore(); });
    ASSERT_NE(service.Core(), nullptr);
    int pipeFds[2] = {-1, -1};
    ASSERT_EQ(::pipe(pipeFds), 0);
    TUniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    auto runFor = [&](std::atomic<bool>& signalled, const std::function<void()>& stop) {
        std::atomic<bool> ended{false};
        std::thread loop([&] {
            service.ServiceExecute([&] { return signalled.load(); }, readEnd.Get(), 60000);
            ended = true;
        });
        // Time for the loop to fall asleep (nothing tells when it has); a stop before that passes too.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop();
        const bool endedInTime = test::PollUntil([&] { return ended.load(); }, std::chrono::seconds(3));
        if (!endedInTime) service.Core()->StopService();  // do not leave the thread behind
        loop.join();
        return endedInTime;
    };
    std::atomic<bool> signalled{false};
    EXPECT_TRUE(runFor(signalled, [&] {
        signalled = true;
        ASSERT_EQ(::write(writeEnd.Get(), "x", 1), 1);
    }));
    char byte = 0;
    ASSERT_EQ(::read(readEnd.Get(), &byte, 1), 1);  // read as the signal would be
    std::atomic<bool> never{false};
    EXPECT_TRUE(runFor(never, [&] { std::thread([&] { service.Core()->StopService(); }).join(); }));
    EXPECT_TRUE(service.Core()->StopFlag());
}

// The deletion retry is a timer only while something waits to be deleted; a path handed over wakes the
// loop, which then counts the retry in its wait.
TEST_F(CoreTest, TheMainLoopWaitsForTheDeletionRetryOnlyWithSomethingToDelete) {
    writeSettings(freeUdpPort());
    auto core = makeCore();
    core->MainQueue().Drain();
    EXPECT_GT(core->MainLoopWaitMs(-1),
              int(TIEDownloadFile::kDeleteIntervalMs));  // the traffic report's minute
    EXPECT_EQ(core->MainLoopWaitMs(200), 200);
    core->TaskManagerDeleteTempFile(root_ / "left.tmp");
    EXPECT_GE(core->MainQueue().Pending(), 1u);
    EXPECT_LE(core->MainLoopWaitMs(-1), int(TIEDownloadFile::kDeleteIntervalMs));
}

// A wait without a limit ends on a post from another thread, with and without a wake descriptor.
TEST(MainThreadQueue, AWaitWithoutALimitEndsOnAPost) {
    for (const bool withDescriptor : {false, true}) {
        SCOPED_TRACE(withDescriptor ? "with a descriptor" : "on the queue alone");
        TMainThreadQueue queue;
        int pipeFds[2] = {-1, -1};
        ASSERT_EQ(::pipe(pipeFds), 0);
        TUniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
        std::atomic<size_t> ran{0};
        std::atomic<bool> waiting{false};
        std::thread waiter([&] {
            waiting = true;
            ran = queue.WaitAndDrain(-1, withDescriptor ? readEnd.Get() : -1);
        });
        ASSERT_TRUE(test::PollUntil([&] { return waiting.load(); }));
        queue.Post([] {});
        const bool woken = test::PollUntil([&] { return ran.load() == 1; }, std::chrono::seconds(10));
        if (!woken) {  // free the thread before failing
            queue.Post([] {});
            ASSERT_EQ(::write(writeEnd.Get(), "x", 1), 1);
        }
        waiter.join();
        EXPECT_TRUE(woken);
    }
}

TEST_F(CoreTest, DeferredDeletionsSurviveARestartAndAreRetried) {
    writeSettings(freeUdpPort());
    const std::string locked = root_ / "locked";
    fs::create_directories(locked);
    const std::string stuck = locked + "/part.tmp";
    std::ofstream(stuck) << "x";
    ::chmod(locked.c_str(), 0555);  // unlink inside fails for a user without root's rights
    const bool rootBypasses = ::access(locked.c_str(), W_OK) == 0;
    const std::string gone = root_ / "gone.tmp";
    std::ofstream(gone) << "y";
    {
        auto core = makeCore();
        core->TaskManagerDeleteTempFile(stuck);
        core->TaskManagerDeleteTempFile(gone);
    }
    auto core = makeCore();
    EXPECT_EQ(core->TempFiles().Entries(), (std::vector<std::string>{stuck, gone}));
    core->DeleteTempFiles();
    EXPECT_FALSE(fs::exists(gone));
    if (!rootBypasses) {
        EXPECT_TRUE(fs::exists(stuck));
        EXPECT_EQ(core->TempFiles().Entries(), std::vector<std::string>{stuck});
        ::chmod(locked.c_str(), 0755);
        core->DeleteTempFiles();
    }
    EXPECT_FALSE(fs::exists(stuck));
    EXPECT_TRUE(core->TempFiles().Entries().empty());
    ::chmod(locked.c_str(), 0755);
}

TEST_F(CoreTest, TheServerConnectionsSocks5ProfileRunsTheRelayAndALaterChangeRedoesIt) {
    test::DanteServer dante;
    writeSettings(freeUdpPort());
    TIniFile proxy(dataDir() + "/Proxy.ini");
    proxy.WriteInteger("ProxySet", "Option", 2);
    proxy.WriteString("ProxySet", "SorrelServerConn", "relay");
    proxy.WriteInteger("relay", "ProxyType", ptSocket5);
    proxy.WriteString("relay", "ProxyIP", "127.0.0.1");
    proxy.WriteInteger("relay", "ProxyPort", dante.Port());
    auto core = makeCore();
    TUDP* socket = core->Transport().PrimarySocket();
    ASSERT_NE(socket, nullptr);
    EXPECT_TRUE(socket->ProxyEnabled());
    EXPECT_EQ(socket->Association(), paEstablished);

    // A profile that changed to a relay that is not there: switched off, and on again at the new one.
    proxy.WriteInteger("relay", "ProxyPort", test::FreePort());
    core->ApplySettings();
    EXPECT_EQ(socket->ProxyInfo.ProxyPort, proxy.ReadInteger("relay", "ProxyPort", 0));
    EXPECT_EQ(socket->Association(), paFailed);
    // Back to the live relay: the failed association is redone.
    proxy.WriteInteger("relay", "ProxyPort", dante.Port());
    core->ApplySettings();
    EXPECT_EQ(socket->Association(), paEstablished);
    // The same profile again keeps the association it has.
    core->ApplySettings();
    EXPECT_EQ(socket->Association(), paEstablished);
    // A direct connection switches the relay off.
    proxy.WriteString("ProxySet", "SorrelServerConn", "直接连接");
    core->ApplySettings();
    EXPECT_FALSE(socket->ProxyEnabled());
}

TEST(TempFileList, RetriesNeverFollowALinkNorEmptyAFolder) {
    TempFolder root;
    const std::string target = root.write("target.bin", "keep");
    const std::string link = root / "link.tmp";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const std::string folderLink = root / "folder-link";
    fs::create_directories(root / "tree/sub");
    root.write("tree/sub/file", "keep");
    ASSERT_EQ(::symlink((root / "tree").c_str(), folderLink.c_str()), 0);
    const std::string full = root / "tree";
    const std::string empty = root / "empty";
    fs::create_directories(empty);
    const std::string file = root.write("data.tmp", "x");
    const std::string missing = root / "missing.tmp";

    TTempFileList list(root / "TempFile.dat");
    for (const std::string& path : {link, folderLink, full, empty, file, missing})
        list.Add(path);
    EXPECT_EQ(list.RetryDeletions(), 5);

    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(folderLink)));
    EXPECT_TRUE(fs::exists(target));
    EXPECT_TRUE(fs::exists(root / "tree/sub/file"));
    EXPECT_FALSE(fs::exists(empty));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(list.Entries(), std::vector<std::string>{full});

    // The file holds what is left, whole, with its byte-order mark and CR LF lines.
    std::ifstream in(root / "TempFile.dat", std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(image, "\xEF\xBB\xBF" + full + "\r\n");
}

TEST(TempFileList, ReadsWhatOtherWritersLeft) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"", {}},
        {"\xEF\xBB\xBF", {}},
        {"\xEF\xBB\xBF/a\r\n/b c\r\n", {"/a", "/b c"}},
        {"/a\n\n/b", {"/a", "/b"}},
        {"/中文/文件.tmp\r\n", {"/中文/文件.tmp"}},
    };
    for (const auto& [image, entries] : cases)
        EXPECT_EQ(TTempFileList::Decode(image), entries) << image;
    EXPECT_EQ(TTempFileList::Decode(TTempFileList::Encode({"/x", "/y"})),
              (std::vector<std::string>{"/x", "/y"}));
}

}  // namespace
}  // namespace sorrel
