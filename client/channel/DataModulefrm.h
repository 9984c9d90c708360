// TDM: the client's command module, the only place where the client talks to the service. It owns the
// client's UDP transport on the loopback command channel, builds every command 200 to 302, waits for
// the replies of requests, receives the service's notices (223), and owns the client's process-wide
// objects: settings, proxy profiles, download history and the client's copy of the share table.
//
// Files: DataModulefrm.cpp the transport (network watcher, request thread, UDP client, request and
// retry, registration, notices) and the owned objects; DataModulefrmSenders.cpp the senders, one a
// command; DataModulefrmPoll.cpp the views' poll; DataModulefrmCommand.h the command and reply types
// the three share.
//
// Failure contract:
// - Construction never fails because of the transport: a port that cannot be bound leaves the client
//   running with every request failing (BindError tells why). A history database that cannot be opened
//   leaves HistoryDB() null.
// - A request gets up to 4 attempts of 250 ms, all with the request's one sequence number, so a late
//   answer to an earlier attempt answers the request and the service can tell a repeat from a new
//   request (inside a poll one glance of 5 ms while the service is silent, see ServiceSilent); without
//   a usable reply the sender returns its failure value: empty text, 0 for source/upload/running
//   counts, -1 for the task count, the import and the move, false for the add. A reply longer than the
//   8192-byte buffer is dropped whole by the transport and counts as no reply.
// - A command whose texts do not fit one message (10271 bytes) is not sent; its sender fails.
//
// Threads: a sender asks on the calling thread and waits there for its reply, so the window never calls
// one: the window's requests run on the module's request thread, one at a time in the order asked, and
// hand their answers back (the poll through Poll, a person's own requests through AskService in
// ServiceAsk.h). Lock order: the event lock is a leaf (nothing is called under it).
// Sends without a reply (StartTask, StopTask...) go out at once from the caller's thread. Notices
// arrive on the transport's work threads and the online state on the watcher thread: they only queue
// a TDMEvent and call OnEventQueued (on that thread); the window thread drains the queue with
// TakeEvents and does the showing. The dialog callbacks of AddDownTask run on the caller's (window)
// thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/channel/MainFormMessages.h"
#include "client/channel/ServicePoll.h"
#include "common/ClientCommandCodes.h"
#include "common/DBFileManagerClass.h"
#include "common/DBManagerUnit.h"
#include "common/FTPTypes.h"
#include "common/ProxySecrets.h"
#include "common/ProxyServerManagerClass.h"
#include "common/SystemOptionUnit.h"
#include "common/UDPClientClass.h"

namespace sorrel {

// One hand-over from a transport or watcher thread to the window thread.
struct TDMEvent {
    enum class TKind {
        TaskFinished,   // notice 1030: WParam the DownType, Text the destination path
        NewVersion,     // notice 1031: WParam, LParam, Text the UpFileUrl/UpVerStr lines
        WindowMessage,  // Message posted with WParam and LParam (1040, 1041, online change)
    };
    TKind Kind = TKind::WindowMessage;
    uint32_t Message = 0;
    uint32_t WParam = 0;
    uint32_t LParam = 0;
    std::string Text;
};

class TDMCommand;
struct TDMReply;

// Where the module keeps its files; empty fields take the process-wide defaults (the data folder's
// Syscfg.ini, Data/HisData.db and Data/UserData.db, the program folder's Proxy.ini).
struct TDMConfig {
    std::string DataDir;
    std::string SettingsFile;
    std::string ProxyFile;
    bool StartNetWatcher = true;
    // Whether the computer is online; unset means the address layer's check.
    std::function<bool()> OnlineCheck;
};

// Watches whether the computer is online: checks, reports a change, sleeps two 500 ms slices.
class TCheckNetWorkThread {
public:
    using TChangeEvent = std::function<void(bool online)>;
    TCheckNetWorkThread(std::function<bool()> check, std::atomic<bool>& online,
                        const std::atomic<bool>& stopFlag, TChangeEvent onChange);
    // Terminates and joins (a slice ends at once when told).
    ~TCheckNetWorkThread();
    TCheckNetWorkThread(const TCheckNetWorkThread&) = delete;
    TCheckNetWorkThread& operator=(const TCheckNetWorkThread&) = delete;

    void Terminate();

private:
    void execute();

    std::function<bool()> check_;
    std::atomic<bool>& online_;
    const std::atomic<bool>& stopFlag_;
    TChangeEvent onChange_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool terminated_ = false;
    std::thread thread_;
};

// Runs jobs one at a time, in the order posted, on a thread of its own.
class TRequestThread {
public:
    TRequestThread();
    // Runs what was posted before, then joins.
    ~TRequestThread();
    TRequestThread(const TRequestThread&) = delete;
    TRequestThread& operator=(const TRequestThread&) = delete;

    // False (the job dropped) once the thread is ending.
    bool Post(std::function<void()> job);
    bool OnThread() const { return std::this_thread::get_id() == id_; }
    // Ends the thread after the jobs already posted; later posts are dropped.
    void End();

private:
    void execute();

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool ending_ = false;
    std::thread thread_;
    std::thread::id id_;
};

class TDM {
public:
    static constexpr uint32_t kServiceAddress = 0x0100007F;  // 127.0.0.1 in network byte order
    static constexpr uint32_t kRequestTimeoutMs = 250;
    // How long a request to a silent service looks for its reply: a glance, not a wait.
    static constexpr uint32_t kSilentGlanceMs = 5;
    static constexpr int kRequestAttempts = 4;
    // An add waits for its task's line to reach the disk, which a loaded disk can hold for seconds: its
    // tries (one request, one number, answered once by the service) go on for 9 s in all, on the
    // request thread.
    static constexpr int kAddAttempts = 36;
    static constexpr int32_t kReplyBufferSize = TUDPClient::kReplyCapacity;  // 8192
    static constexpr int32_t kShareTableCapacity = 50000;
    // Events kept for the window thread at most; more are dropped with a debug line.
    static constexpr size_t kMaxQueuedEvents = 4096;
    static constexpr const char* kRedownloadQuestion = "任务已经存在，是否重新下载？";

    // The module's creation: settings, proxy manager, data folder, history, share table, transport on
    // 127.0.0.1 (UIDefaultPort, successive ports), the bound port saved in Syscfg.ini, the watcher.
    explicit TDM(TDMConfig config = {});
    // Sets the stop flag, sends CMD_STOP_ALL_TASKS, closes the transport, frees the objects in order.
    ~TDM();
    TDM(const TDM&) = delete;
    TDM& operator=(const TDM&) = delete;

    // Process-wide objects
    TSystemParam& SystemParam() { return *sysParam_; }
    TProxyServerManager& ProxyManager() { return *proxyManager_; }
    TDBManager* HistoryDB() { return historyDB_.get(); }
    TDBFileServer& ShareTable() { return *shareTable_; }
    TUDPClient& UDPClient() { return udpClient_; }
    const std::atomic<bool>& StopFlag() const { return stopFlag_; }
    bool NetworkOnline() const { return networkOnline_.load(std::memory_order_relaxed); }
    // The last request went unanswered and no reply came since (a stopped or dead service). While it
    // holds, a poll's requests ask once without waiting; a reply that comes later ends it.
    bool ServiceSilent() const { return serviceSilent_.load(); }
    // Why the transport did not open; empty when it did.
    const std::string& BindError() const { return bindError_; }
    // The port the client's transport bound (0 when it did not open).
    uint16_t ClientPort() const;
    uint16_t ServicePort() const { return servicePort_.load(); }
    // The data folder the module keeps its files in.
    const std::string& DataDir() const { return dataDir_; }

    // Runs the job on the request thread after the requests asked before it; false when it is ending.
    bool PostRequest(std::function<void()> job);
    // Runs work on a thread of its own, off the window thread and the request thread (freeing what
    // joins a thread, such as a probe of the new-task dialog); false when the module is ending.
    bool RunAside(std::function<void()> work) { return aside_.Post(std::move(work)); }
    // One poll tick: the request thread asks what the query names (once a request goes unanswered the
    // tick asks nothing more) and hands the snapshot to `deliver` on the request thread.
    void Poll(TPollQuery query, std::function<void(TPollSnapshot snapshot)> deliver);

    // Primitives. SendRequest sends the buffer's first length bytes as a request and lets the reply
    // overwrite the buffer (capacity bytes at most); replyLength is 0 when no reply came. It waits on the
    // calling thread.
    bool SendRequest(uint32_t ip, uint16_t port, uint32_t timeoutMs, int32_t& replyLength, uint8_t* buffer,
                     int32_t length, int32_t capacity);
    bool SendCommand(uint32_t ip, uint16_t port, bool framed, const void* buffer, int32_t length);

    // Senders
    // Re-reads Syscfg.ini for the service's port and announces the window and the client port (200).
    // The announcement is made again whenever the service answers after it did not (a service started
    // a moment ago had not opened its port yet, or it was started anew), so it always knows the client.
    void RegisterClient(uint32_t windowHandle);
    // True when the service added the task; taskHandle (optional) gets the value it answered, -1 when
    // it did not answer; replied (optional) tells whether it answered.
    bool AddDownTask(TDownTaskParam& param, bool showDialog, bool checkHistory, int32_t* taskHandle = nullptr,
                     bool* replied = nullptr);
    // AddDownTask in its two halves, for a caller that sends from another thread than it asks on.
    // PrepareAddTask (window thread: it may show the dialogs) completes the record: the name, the
    // new-task dialog when asked, the destination, the history check; false when the add goes no
    // further. SendAddTask sends the completed record (201) and returns the service's answer, -1 when
    // it did not answer; answeredAttempt tells which try was answered, replied whether any was.
    bool PrepareAddTask(TDownTaskParam& param, bool showDialog, bool checkHistory);
    // sequence (optional): the request's number, given at the first send when it is 0 and kept for a
    // send again of the same add (the service answers a repeat from its recent replies, adding nothing).
    int32_t SendAddTask(const TDownTaskParam& param, int* answeredAttempt = nullptr, bool* replied = nullptr,
                        uint32_t* sequence = nullptr, int attempts = kAddAttempts);
    // Whether the completed record fits one message (a record that does not is never sent, so no try
    // can add it).
    static bool AddTaskFits(const TDownTaskParam& param);
    // Several completed records sent together, each with its own sequence number and answer, without
    // waiting for one answer before the next goes (the service then saves their lines in one write):
    // every try sends those still unanswered and waits once. The answers in order, as SendAddTask's;
    // answeredAttempts (optional) tells which try answered each (0: none).
    std::vector<int32_t> SendAddTasks(const std::vector<TDownTaskParam>& params,
                                      std::vector<int>* answeredAttempts = nullptr);
    // The box for a destination the service already downloads for someone else (window thread).
    void TellAlreadyDownloading(const std::string& destFileName);
    void DeleteTask(uint32_t handle, bool deleteFiles);
    void StartTask(uint32_t handle);
    void StopTask(uint32_t handle);
    std::string GetTaskInfo(uint32_t handle);
    std::string GetTaskInfoByIndex(int32_t index);
    int32_t GetTaskCount();
    void StartAllTasks();
    void StopAllTasks();
    int32_t GetSourceCount(uint32_t handle);
    std::string GetSourceInfo(uint32_t handle, int32_t index);
    // One state byte per segment; empty without a reply.
    std::vector<uint8_t> GetBlockStates(uint32_t handle);
    std::string GetUploadInfoByIndex(int32_t index);
    int32_t GetUploadCount();
    // Also reads the proxy passwords again.
    void NotifySettingsChanged();
    void AddShareFile(const std::string& path, const std::string& hashText, int64_t size);
    void RemoveShareFile(const std::string& path);
    int32_t GetRunningCount();
    // The service's import result (0 or more accepted); -1 without a reply.
    int32_t ImportTask(const std::string& indexFile);
    // Direction 0 up, 1 down, 2 top, 3 bottom; the task's new index, -1 without a reply.
    int32_t MoveTask(uint32_t handle, int32_t direction);
    std::string GetFinishedTaskRecord(uint32_t handle);
    void SendWebCookie(const std::string& cookie);
    void ClearWebCookie();
    void StopService();

    // Other operations
    bool FindShareFile(const std::string& path, TSHA1Digest& hash, int64_t& size);
    TProxyType SelectProxy(int32_t kind, std::string& server, uint16_t& port, std::string& userName,
                           std::string& password);
    // The small-icon index of the file's extension, cached per extension (ignoring case) except for
    // ".exe", whose icon is the program's own. IconIndexSource answers for a file name (-1 none).
    int32_t GetFileIconIndex(const std::string& fileName);
    int32_t FindCachedIconIndex(const std::string& extension);
    void ClearIconIndexCache();
    std::function<int32_t(const std::string& fileName)> IconIndexSource;

    // Notice receiver (transport work threads). AcceptNotice: the message is a notice (at least 4
    // bytes, first word 223) from the service's port on 127.0.0.1, sent by a socket of this process's
    // user (asked of the kernel). HandleNotify needs 16 bytes or more.
    void UDPClientUDPClientRead(TUDPWorkThread& sender, TRecvData& data);
    bool AcceptNotice(const TRecvData& data) const;
    void HandleNotify(const uint8_t* body, int32_t length);

    // Hand-over to the window thread: the handler runs on the thread that queued an event and should
    // only wake the window thread, which then calls TakeEvents.
    void SetEventQueuedHandler(std::function<void()> handler);
    std::vector<TDMEvent> TakeEvents();

    // Window-thread dialogs of AddDownTask; unset means: the new-task dialog is not shown (accepted),
    // the re-download question is answered No, the busy box is not shown.
    std::function<bool(TDownTaskParam& param)> OnShowNewTaskDialog;
    std::function<bool(const std::string& question)> OnConfirmRedownload;
    std::function<void(const std::string& message)> OnShowAlreadyDownloading;

private:
    struct TImgIndex {
        std::string Extension;
        int32_t Index = -1;
    };

    bool sendOnce(const TDMCommand& command);
    // The tick's requests, on the request thread.
    TPollSnapshot pollNow(const TPollQuery& query);
    // The floating window's part of a tick: the running count and the downloading row from the cursor.
    void pollFlow(const TPollQuery& query, TPollSnapshot& snapshot);
    // Sends 200 for the registered window, when there is one.
    void sendRegistration();
    // Up to `attempts` sends of one sequence number until a reply comes, on the calling thread;
    // answeredAttempt tells which one was answered.
    // sequence (optional): the number to send under (0: a new one, written back).
    bool request(const TDMCommand& command, int attempts, TDMReply& reply, int* answeredAttempt = nullptr,
                 uint32_t* sequence = nullptr);
    bool requestHere(const uint8_t* data, int32_t length, int attempts, TDMReply& reply, int* answeredAttempt,
                     uint32_t* sequence = nullptr);
    bool pollScope() const { return pollScope_ && requests_.OnThread(); }
    int32_t requestCount(const TDMCommand& command, int32_t failure, int32_t* replyLength = nullptr);
    std::string requestText(const TDMCommand& command);
    void postEvent(TDMEvent event);
    // A late reply from the service: it answers again.
    void serviceReplied();
    void checkHistory(TDownTaskParam& param, bool& proceed);
    // The profiles' passwords are read again from the secret store (on its worker).
    void refreshProxySecrets();

    TDMConfig config_;
    std::string dataDir_;
    std::atomic<bool> stopFlag_{false};
    std::atomic<bool> networkOnline_{false};
    std::unique_ptr<TSystemParam> sysParam_;
    std::unique_ptr<TProxyServerManager> proxyManager_;
    std::unique_ptr<TProxySecretCache> proxySecrets_;
    std::unique_ptr<TDBManager> historyDB_;
    std::unique_ptr<TDBFileServer> shareTable_;
    std::mutex iconLock_;
    std::vector<TImgIndex> iconCache_;
    std::string bindError_;
    std::atomic<uint16_t> servicePort_{0};
    // The window announced by RegisterClient (-1: none yet), and whether the last request was answered.
    std::atomic<int64_t> registeredWindow_{-1};
    std::atomic<bool> serviceAnswering_{false};
    std::atomic<bool> serviceSilent_{false};
    // Request thread only: inside a poll tick, and whether a request of it went unanswered.
    bool pollScope_ = false;
    bool pollGaveUp_ = false;
    std::mutex eventLock_;
    std::deque<TDMEvent> events_;
    std::function<void()> onEventQueued_;

    // Declared last: its work threads and the watcher call back into the members above, and the
    // request thread's jobs use the transport (ended first, see ~TDM).
    TUDPClient udpClient_;
    std::unique_ptr<TCheckNetWorkThread> netWatcher_;
    TRequestThread requests_;
    TRequestThread aside_;
};

}  // namespace sorrel
