// TIEDownloadFile: the one object that holds the transfer service together. It owns the UDP transport,
// the task manager, the server address book, the settings, the proxy manager, the download history and
// the port-mapping binding; it answers the client's commands, keeps the session with the product's
// servers, retries failed deletions (TempFile.dat) and handles a finished download. Its files:
//   IEDownloadClass.cpp        construction, start-up, the main loop and the stop order
//   IEDownloadClassEvents.cpp  settings, proxy, notices, sends and the task events
//
// Life: the constructor builds the parts and runs the whole start-up routine before it returns; the
// destructor runs the stop order. A core that could not bind its UDP port still runs (StartError says
// why); nothing the constructor meets on the network stops it.
//
// Threads:
//   - the main thread builds and frees the core and calls ProcessMainThread in a loop: it runs the work
//     that other threads post to the main-thread queue and the two timers (5 s deletions, 60 s traffic);
//   - UDP work threads run the message dispatch and the command handlers, several at once;
//   - task-manager threads (scheduler, finish threads) run the task events (the finish handler runs on
//     the task's finish thread with the task's lock held, so it never waits for the task list's lock);
//   - the keep-alive thread runs the session's rounds.
// The stop flag belongs to the core: command 302 sets it, the destructor sets it, and every loop the
// core owns ends when it is set.
//
// Lock order: the task list's lock, then a task's lock, then the core's own leaf locks (client address,
// TempFile.dat list, proxy apply); none of these is held while the core calls into the network.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/ProxyUnit.h"
#include "platform/DateTime.h"
#include "service/app/SessionShareHost.h"
#include "service/commands/ClientCommands.h"
#include "service/manager/MainThreadQueue.h"
#include "service/session/ServerSession.h"
#include "service/shares/ShareFileManagerClass.h"

namespace sorrel {

class TUDPClient;
class TUDPWorkThread;
struct TRecvData;
class TUDP;
class TSystemParam;
class TServerAddrManager;
class TProxyServerManager;
class TProxySecretCache;
class TDBManager;
class TPortMapping;
class TTempFileList;
class TDownTask;
class TKeepLiveThread;
class TTaskManager;
class TTaskManagerCommands;

struct TCoreOptions {
    // The data folder without a trailing slash; empty: the process's data folder.
    std::string DataDir;
    // Where libUpnp.so and the client program live; empty: the running program's folder.
    std::string ProgramFolder;
    // Runs on the starting thread once the port is bound and before the task list is read (tests).
    std::function<void()> BeforeTaskList;
};

// Settings of the core that only the service reads, in Syscfg.ini.
inline constexpr const char* kServiceSection = "Service";
// Dotted IPv4 address the UDP port is bound to; empty or missing: every address.
inline constexpr const char* kBindAddressKey = "BindAddress";
// A CA certificate file trusted for https downloads besides the system store; empty: none.
inline constexpr const char* kTlsCaFileKey = "TlsCaFile";
// Candidate peers each download keeps from the look-up server's answers.
inline constexpr const char* kMaxPeerCandidatesKey = "MaxPeerCandidates";
// Block datagrams a second to one peer address; 0 or missing: as many as the upload limit allows.
inline constexpr const char* kPeerBlocksPerSecondKey = "PeerBlocksPerSecond";
// Name servers asked instead of the system's ("127.0.0.1:5353", comma separated); empty: the system's.
inline constexpr const char* kNameServersKey = "NameServers";
// The browser profile whose cookies go with a download's first request: missing means the default
// Firefox profile, a folder that profile, empty none.
inline constexpr const char* kFirefoxProfileKey = "FirefoxProfile";

// A timer of the main loop: fires its handler on the main thread once its interval has passed.
struct TLoopTimer {
    uint32_t IntervalMs = 0;
    std::function<void()> OnTimer;

    void SetEnabled(bool value, uint32_t now);
    bool Enabled() const { return enabled_; }
    // Runs the handler when due; true when it ran.
    bool Poll(uint32_t now);
    // Milliseconds until it is due (0 when it is); UINT32_MAX when disabled.
    uint32_t DueInMs(uint32_t now) const;

private:
    bool enabled_ = false;
    uint32_t started_ = 0;
};

class TIEDownloadFile final : public TClientCommandHost, public TServerSessionHost {
public:
    static constexpr uint32_t kDeleteIntervalMs = 5000;
    static constexpr uint32_t kTrafficIntervalMs = 60000;
    static constexpr uint16_t kClientVersion = 1171;

    explicit TIEDownloadFile(TCoreOptions options = {});
    ~TIEDownloadFile() override;
    TIEDownloadFile(const TIEDownloadFile&) = delete;
    TIEDownloadFile& operator=(const TIEDownloadFile&) = delete;

    // The main loop's step: waits up to waitMs (negative: without a limit) for posted work (or for wakeFd to
    // become readable), runs it, then the timers that are due.
    void ProcessMainThread(int waitMs, int wakeFd = -1);
    // How long the main loop may wait before a timer with work is due, at most limitMs (negative: no
    // limit); -1 when nothing is due at all.
    int MainLoopWaitMs(int limitMs) const;
    TMainThreadQueue& MainQueue() { return mainQueue_; }

    // The core's stop flag; set by StopService (command 302) and by the destructor.
    const std::atomic<bool>& StopFlag() const { return stop_; }
    // Also wakes the main loop, which may be waiting for its next timer.
    void StopService() override {
        stop_.store(true);
        mainQueue_.Post({});
    }
    bool Stopping() override { return stop_.load() || closing_.load(); }

    // Start-up result: the bound UDP port (0 when none) and why binding failed (empty when it did not).
    uint16_t BoundPort() const { return boundPort_; }
    const std::string& StartError() const { return startError_; }
    std::string DataDir() override { return dataDir_; }

    void ApplySettings() override;
    void ApplyProxy();
    // Notice 223 to the client's announced port on 127.0.0.1 (UIDefaultPort until one was announced).
    void NotifyUI(uint32_t code, uint32_t wParam, const std::string& text, uint32_t lParam) override;
    void NotifyUI(uint16_t code, uint32_t wParam, const std::string& text, uint32_t lParam) override {
        NotifyUI(static_cast<uint32_t>(code), wParam, text, lParam);
    }
    // A framed message without the request flag (encrypt) or a raw datagram as it stands.
    bool SendUDP(uint32_t ip, uint16_t port, bool encrypt, int32_t length, const void* buffer);
    // The proxy manager's answer for a connection kind (0 server/relay, 1 FTP, 2 HTTP).
    TProxyType SelectProxy(int32_t kind, std::string& server, uint16_t& port, std::string& userName,
                           std::string& password);
    // The last server time plus the whole seconds since it was taken.
    TDateTime GetServerTime() const;

    // Command 200: the client's window handle and port; the notices go there from now on.
    void RegisterUI(uint32_t windowHandle, uint16_t port) override;
    uint16_t ClientPort() const { return clientPort_.load(); }

    // What the command handlers ask of the core.
    uint8_t NatType() override;
    bool Online() override;
    std::string DownDir() override;
    bool CheckFile() override;
    void AddShareFile(const std::string& path, const std::string& hashText, int64_t size) override;
    void RemoveShareFile(const std::string& path) override;
    void SetWebCookie(const std::string& cookie) override;
    void ServerMessage(uint16_t code, TUDPWorkThread& sender, TRecvData& data) override;
    // A keep-alive answer asked for a full share report.
    void RequestShareReport() override;
    void WentOnline() override;
    void PeerCommand(uint16_t code, TUDPWorkThread& sender, TRecvData& data) override;

    // Task events.
    void TaskManagerDownFinish(TDownTask& task);
    void TaskManagerDeleteTempFile(const std::string& path);
    bool TaskManagerIMLocalFile(const std::string& fileName, std::string& filePath, int64_t& fileSize);
    bool TaskManagerIsKnownServer(uint32_t ip, uint16_t port);
    bool TaskManagerGetCmdAddr(uint32_t userID, uint16_t group, uint32_t& ip, uint16_t& port);
    void TaskManagerResolvePickCodeError(TDownTask& task);

    // The timers' handlers.
    void DeleteTempFiles();
    void ReportAllTraffic();

    // Parts, for the command handlers and tests.
    TSystemParam& Settings() { return *settings_; }
    TDBManager& History() { return *history_; }
    TUDPClient& Transport() { return *udp_; }
    TTempFileList& TempFiles() { return *tempFiles_; }
    TServerAddrManager& AddressBook() { return *book_; }
    TServerSession& Session() { return *session_; }
    TTaskManager& Tasks() { return *tasks_; }
    TShareFilesManager& Shares() { return *shares_; }

    // Observers beside the share manager (it gets every change first); each is optional.
    std::function<void(const std::string& path, const std::string& hashText, int64_t size)> OnShareFile;
    std::function<void(const std::string& path)> OnUnshareFile;
    std::function<bool(const TSHA1Digest& contentHash, std::string& path, int64_t& size)> OnLocateSharedFile;

private:
    void StartUp();
    void RegisterUrlProtocol();
    void UDPClientUDPClientRead(TUDPWorkThread& sender, TRecvData& data);
    void UDPClientUDPClientFTPData(TUDP& sender, const uint8_t* buffer, int32_t length, uint32_t peerIP,
                                   uint16_t peerPort);
    void readLocalAddresses();
    void wireTaskManager();
    void openListedGate();
    void waitListed();
    // The finish reports to the servers (traffic, source address, segment hashes).
    void reportFinished(TDownTask& task, const TDownTaskParam& record);
    // One traffic report of a task (the 60-second timer and the finish).
    void reportTraffic(TDownTask& task, const TDownTaskParam& record, bool complete);
    TServerSessionOptions sessionOptions() const;
    uint32_t bindAddress() const;

    const TCoreOptions options_;
    const std::string dataDir_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> closing_{false};  // set first thing by the destructor: client commands are dropped
    // Client commands wait until the task list is read at start: before, every list command would
    // answer as if there were no tasks (a start-all would start nothing).
    std::mutex listedLock_;
    std::condition_variable listedChanged_;
    std::atomic<bool> listed_{false};  // set under listedLock_
    TMainThreadQueue mainQueue_;
    std::atomic<std::thread::id> mainThread_{std::this_thread::get_id()};  // the one that drains it

    std::unique_ptr<TTempFileList> tempFiles_;
    TLoopTimer deleteTimer_;
    TLoopTimer trafficTimer_;
    std::atomic<uint32_t> clientWindow_{0};
    std::atomic<uint16_t> clientPort_{0};
    std::unique_ptr<TUDPClient> udp_;
    std::unique_ptr<TTaskManager> tasks_;
    std::unique_ptr<TTaskManagerCommands> taskList_;
    std::unique_ptr<TClientCommands> commands_;
    std::unique_ptr<TServerAddrManager> book_;
    std::unique_ptr<TSystemParam> settings_;
    std::unique_ptr<TDBManager> history_;
    std::unique_ptr<TProxyServerManager> proxies_;
    // The profiles' passwords from the desktop's secret store, read on its own worker.
    std::unique_ptr<TProxySecretCache> proxySecrets_;
    std::unique_ptr<TPortMapping> portMapping_;
    std::unique_ptr<TServerSession> session_;
    std::unique_ptr<TKeepLiveThread> keepLive_;
    std::unique_ptr<TSessionShareHost> shareHost_;
    std::unique_ptr<TShareFilesManager> shares_;
    uint8_t machineId_[20] = {};

    uint16_t boundPort_ = 0;
    std::string startError_;
    std::mutex proxyLock_;  // one ApplyProxy at a time
};

}  // namespace sorrel
