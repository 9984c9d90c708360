// TTaskManager: owns every download task (TDownTask) and every upload to a peer (TUpTask). It adds,
// finds, orders, starts, stops and removes tasks, keeps the task list file DownTask.lst, runs the
// scheduler thread (TFTPThread) that moves every task on, keeps the running-task limit and the
// service's per-second download and upload budgets, and queues the raw block datagrams peers send.
// It reaches the rest of the service only through its events. Implementation by concern:
//   TaskManager.cpp         properties, activation, events, host members, lookups
//   TaskManagerAdd.cpp      adding, de-duplication, file names
//   TaskManagerList.cpp     start/stop/delete/clear, the list file: load, import, move, saves
//   TaskManagerPump.cpp     scheduler steps, budgets, raw datagram queues, idle uploads
//   TaskManagerPeers.cpp    peer-command dispatch and block hand-over to tasks
//   TaskManagerServe.cpp    serving peers: query answers, uploads, block requests, bitmaps
//
// Range workers, look-ups and the 10 MB offer go out through the TDownTaskHost members below; peer
// command dispatch and block hand-over are virtual seams the peer protocol builds on.
//
// Task handles: every task in the list has a non-zero 32-bit handle, never reused while the manager
// lives; 0 names no task. A handle is looked up under the download-list lock, and the task found is
// used after it.
//
// Lock order: upload-list lock, download-list lock (recursive), a task's lock, the list-file lock
// (DownListLock), then the write-cache registry, a cache and a data file's lock. Two leaf locks sit
// beside them: the shape lock (guards only which tasks the list holds, for RunningCount and the
// path questions that task threads ask without the download-list lock) and the identity lock. The
// block routing table's retired-list lock is a leaf too.
// Code that holds a task's lock (range workers, finish threads, resolution results) never waits for
// the download-list lock; tasks are freed only after that lock is released. Nor does the
// download-list lock wait for a task's (Debug builds assert it on every hold, the lock being of the
// Outer rank; TOuterLockSection marks more sections that must not): what it asks of a
// task whose lock is busy (paths, address, content hash, kind) is what the list last read of it.
//
// Nothing that waits runs under the download-list lock or a task's lock: no disk sync, no thread join,
// no name lookup. A stop, delete or periodic save changes the state under the locks and hands the
// waiting half (joins, cache write-out, data sync, index and line) to the task settler
// (service/manager/TaskSettler.h), whose jobs run in order per task and wake the scheduler through the
// main-thread queue when done. Commands therefore answer at once.
//
// Threads: the scheduler thread (Pump, SecondTick, the queues), UDP work threads (client and peer
// commands), UDP listener threads (QueueRawDatagram, and the blocks it hands straight to a task through
// the routing table, service/manager/BlockRoutes.h, under that task's lock alone), the service's main thread
// (activation, settings, resolution results), finish threads and range workers (through the TDownTaskHost
// members).
//
// Failure contract: nothing raises out of a public member. Exceptions of OnDeleteDownTask,
// OnRecvProxyUserInfo and of a task's start or stop are swallowed; one in a scheduler step ends that
// step and is reported through OnLogInfoOutput. Handles and indices not in the lists give null or -1.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/FTPTypes.h"
#include "common/NetworkWatch.h"
#include "common/Queues.h"
#include "common/UDPClass.h"
#include "platform/Tick.h"
#include "platform/WaitRules.h"
#include "service/manager/BlockRoutes.h"
#include "service/manager/FTPThread.h"
#include "service/manager/MainThreadQueue.h"
#include "service/manager/TaskFileLedger.h"
#include "service/manager/TaskListWriter.h"
#include "service/manager/TaskSettler.h"
#include "service/peers/PeerMessages.h"
#include "service/peers/SessionIdentity.h"
#include "service/peers/UpTaskClass.h"
#include "service/peers/UpTaskLimits.h"
#include "service/storage/DiskCacheClass.h"
#include "service/storage/JobPool.h"
#include "service/task/DownTask.h"
#include "service/task/DownTaskHost.h"

namespace sorrel {

class TTaskManager;
class TFTPThread;

// Whether an index may be imported: an absolute path to a regular file whose destination lies beside it
// and whose temporary file is its own ("_tmp_" + the destination's name, beside it, not a link). False
// with the reason otherwise.
bool ImportableIndex(const std::string& indexPath, std::string& reason);

using TDownTaskEvent = std::function<void(TTaskManager& sender, TDownTask& task)>;
using TUpTaskEvent = std::function<void(TTaskManager& sender, TUpTask& upload)>;
// A peer asks for a content hash: the path and size of a shared file, or the name left empty.
using TLocateFileEvent = std::function<void(TTaskManager& sender, const TSHA1Digest& fileHash,
                                            std::string& fileName, int64_t& fileSize)>;
// A peer asks for a file by name: true with the path and size of the shared file of that name. The
// name is looked up among shared files; it is never opened as a path.
using TIMLocateFileEvent = std::function<bool(TTaskManager& sender, const std::string& fileName,
                                              std::string& filePath, int64_t& fileSize)>;
// Whether a datagram's sender is one of the product's servers (the address book, relays included).
using TKnownServerEvent = std::function<bool(TTaskManager& sender, uint32_t ip, uint16_t port)>;
// A server of a group for a user: true with its address (IPv4 in network byte order).
using TGetCMDAddrEvent = std::function<bool(TTaskManager& sender, uint32_t userId, uint16_t serverGroupId,
                                            uint32_t& ip, uint16_t& port)>;
using TDeleteTempFileEvent = std::function<void(TTaskManager& sender, const std::string& tempFileName)>;
using TRecvProxyUserInfo = std::function<void(TTaskManager& sender, int32_t userId, uint32_t peerIp,
                                              uint16_t peerPort, uint8_t natType)>;
using TLogInfoOutputEvent = std::function<void(TTaskManager& sender, const std::string& errorMessage)>;
// Every datagram to a peer or server: encrypt true for a framed message, false for a raw block
// datagram. True when it went out.
using TUDPSendBufferEvent = std::function<bool(TTaskManager& sender, uint32_t peerIp, uint16_t peerPort,
                                               const uint8_t* buffer, int32_t length, bool encrypt)>;
// Raw block datagrams to one peer, sent together (several per system call): the number sent from the
// front.
using TUDPSendBatchEvent = std::function<int32_t(TTaskManager& sender, uint32_t peerIp, uint16_t peerPort,
                                                 const TDatagramRef* datagrams, int32_t count)>;
using TUpBTSourceEvent = std::function<bool(TTaskManager& sender, const TSHA1Digest& fileHash)>;
using TResolvePickCodeErrorEvent = std::function<void(TTaskManager& sender, TDownTask& task)>;
// Makes the range worker of a new server source (not started); null when none can be made.
using TServerWorkerFactory =
    std::function<std::unique_ptr<TServerWorker>(TDownTask& task, const TP2SDownSource& source)>;

class TTaskManager : public TDownTaskHost, public TSchedulerHost {
public:
    static constexpr int32_t kRunningLimitCap = 10;
    // The add command is refused when the list already holds more than this many tasks.
    static constexpr int32_t kListLimit = 100;
    // Raw block datagram queues: fixed entries of 4 bytes address, 2 port, 2 length, 1080 data.
    static constexpr int32_t kQueueEntryBytes = 1088;
    static constexpr int32_t kRawPayloadMax = 1080;
    static constexpr int32_t kReceiveEntries = 1024;
    static constexpr int32_t kSendEntries = 512;
    static constexpr uint32_t kResolveRetryMs = 30000;
    // A task's downloader takes at most MaxSourceCount peers at once; a few hundred waiting is plenty.
    static constexpr int32_t kDefaultPeerCandidates = 256;

    TTaskManager();
    // Active false, then everything freed.
    ~TTaskManager() override;
    TTaskManager(const TTaskManager&) = delete;
    TTaskManager& operator=(const TTaskManager&) = delete;

    // ---- Properties (defaults as the service expects before it sets them).
    bool Active() const { return active_.load(); }
    // On: write cache on, DownTask.lst loaded, budgets set, scheduler started. Off: write cache off,
    // finished tasks cleared, every task stopped, the scheduler joined, every task and upload freed.
    // Called from the service's main thread, never from the scheduler.
    void SetActive(bool active);
    bool EnableBTType() override { return enableBTType_.load(); }
    void SetEnableBTType(bool value) { enableBTType_ = value; }
    bool AutoStartOnActive() const { return autoStartOnActive_.load(); }
    void SetAutoStartOnActive(bool value) { autoStartOnActive_ = value; }
    bool AutoGetBestName() override { return autoGetBestName_.load(); }
    void SetAutoGetBestName(bool value) { autoGetBestName_ = value; }
    bool DeleteOnCompleted() const { return deleteOnCompleted_.load(); }
    void SetDeleteOnCompleted(bool value) { deleteOnCompleted_ = value; }
    int32_t MaxDownTaskCount() override { return maxDownTaskCount_.load(); }
    // Capped at 10; running tasks beyond the new limit, nearest the end of the list, are stopped and
    // set waiting.
    void SetMaxDownTaskCount(int32_t value);
    int32_t MaxSourceCount() override { return maxSourceCount_.load(); }
    void SetMaxSourceCount(int32_t value) { maxSourceCount_ = value; }
    int32_t MaxSeaFileCount() override { return maxSeaFileCount_.load(); }
    void SetMaxSeaFileCount(int32_t value) { maxSeaFileCount_ = value; }
    // Candidate peers each task keeps from look-up answers (the setting MaxPeerCandidates).
    int32_t MaxPeerCandidates() override { return maxPeerCandidates_.load(); }
    void SetMaxPeerCandidates(int32_t value) { maxPeerCandidates_ = value < 0 ? 0 : value; }
    int32_t MaxUpFileCount() const { return maxUpFileCount_.load(); }
    void SetMaxUpFileCount(int32_t value) { maxUpFileCount_ = value; }
    // 1 KB blocks a second; 0 unlimited. Negative values are stored as 0.
    int32_t MaxDownBandwide() override { return maxDownBandwide_.load(); }
    void SetMaxDownBandwide(int32_t value);
    // Block datagrams a second; 0 unlimited. 1 to 10 become 10, 0 or less 0.
    int32_t MaxUpBandwide() const { return maxUpBandwide_.load(); }
    void SetMaxUpBandwide(int32_t value);
    // Block datagrams a second to one proven peer address; 0: as many as the upload limit allows.
    int32_t PeerBlocksPerSecond() const { return peerBlocksPerSecond_.load(); }
    void SetPeerBlocksPerSecond(int32_t value);
    int32_t ReadyReadBlockSize() const { return readyReadBlockSize_.load(); }
    void SetReadyReadBlockSize(int32_t kb) { readyReadBlockSize_ = kb; }
    std::string DownListFileName() override;
    void SetDownListFileName(const std::string& path);
    std::string UrlProtocolHead() override;
    void SetUrlProtocolHead(const std::string& head);
    std::string TempFileDirectory() const;
    // Creates the folder (with its parents).
    void SetTempFileDirectory(const std::string& path);
    // The service's process-wide stop flag; the scheduler and the task loops end when it is set.
    const std::atomic<bool>* StopFlag() override { return stopFlag_.load(); }
    void SetStopFlag(const std::atomic<bool>* flag) { stopFlag_ = flag; }
    TGetProxyEvent GetProxyEvent() override;
    void SetGetProxyEvent(TGetProxyEvent event);
    // The session record, copied whole, and the login's session value.
    void SetSessionIdentity(const TSessionIdentity& identity, uint32_t sessionValue);
    TSessionIdentity SessionIdentity() const;
    uint32_t SessionValue() const;
    // The write cache's memory limit in MiB.
    void SetWriteCacheSize(int32_t mib) { writeCache_.SetLimit(mib); }
    TWriteCacheMsg& WriteCache() { return writeCache_; }
    // Where work for the service's main thread goes; the manager's own queue unless the core sets
    // its own (set before Active; the queue must outlive the manager's tasks).
    void SetMainThreadQueue(TMainThreadQueue* queue) { mainQueue_ = queue ? queue : &ownQueue_; }
    TMainThreadQueue& MainThreadQueue() { return *mainQueue_; }
    // Range workers come from here when set (tests), else the default range worker.
    void SetServerWorkerFactory(TServerWorkerFactory factory) { workerFactory_ = std::move(factory); }
    // A CA file range workers trust for https besides the system store.
    std::string TlsCaFile() override;
    void SetTlsCaFile(const std::string& path);

    // ---- Events (assigned before Active; a missing handler is skipped).
    TDownTaskEvent OnAddDownTask;
    TUpTaskEvent OnAddUpTask;
    TDownTaskEvent OnDeleteDownTask;
    TUpTaskEvent OnDeleteUpTask;
    // On the task's finish thread with the task's lock held: must not wait for the download-list lock.
    TDownTaskEvent OnDownFinish;
    TLocateFileEvent OnLocateFile;
    TIMLocateFileEvent OnIMLocalFile;
    // Queries 16 and 39 are answered at the address they name only when they come from a known server
    // or from that address; without a handler no server is known.
    TKnownServerEvent OnIsKnownServer;
    TGetCMDAddrEvent OnGetCmdAddr;
    TDeleteTempFileEvent OnDeleteTempFile;
    // Runs inside a path question, between taking the other tasks and looking at their paths (tests).
    std::function<void()> BeforePathCheck;
    // Runs before each listed task's data is checked after an unclean stop, no lock held (tests).
    std::function<void(TDownTask&)> BeforeLoadCheck;
    // Once the list file's tasks are listed at activation (their data checks may still be to come), on
    // the activating thread; not called when the list could not be read at all.
    std::function<void()> OnListed;
    TRecvProxyUserInfo OnRecvProxyUserInfo;
    TLogInfoOutputEvent OnLogInfoOutput;
    TUDPSendBufferEvent OnUDPSendBuffer;
    // The block datagrams of one request, when set; else each goes through OnUDPSendBuffer.
    TUDPSendBatchEvent OnUDPSendRawBatch;
    TUpBTSourceEvent OnUpBTSource;
    TResolvePickCodeErrorEvent OnResolvePickCodeError;

    // ---- The download list. Hold LockTaskList() across a lookup and every use of its result.
    std::unique_lock<TSharedRecursiveMutex> LockTaskList() { return std::unique_lock(listLock_); }
    // Sets param.AddResult: 0 new, 1 already known, 2 failed (null returned). CheckFile becomes 1.
    // handle: the task's handle as it was listed, even when the task has finished and left the list
    // by the time the add returns (a small file downloads while the list is synced).
    std::shared_ptr<TDownTask> AddDownTask(TDownTaskParam& param, const std::string& keyText,
                                           uint32_t* handle = nullptr);
    // The same without the wait for the disk: `listed` runs once the new task's line is on disk (true),
    // or its write failed (false: the add is refused after all, and the task goes with its files), on
    // the list writer's thread, or at once here when there is nothing to wait for (a known task, a
    // refusal). For callers that must not wait: a command handler on the transport's thread answers
    // from `listed`.
    std::shared_ptr<TDownTask> AddDownTaskThen(TDownTaskParam& param, const std::string& keyText,
                                               uint32_t& handle, std::function<void(bool kept)> listed);
    // Each does nothing for a handle that is not in the list. Stop, delete, stop-all and clear return
    // at once: what must wait for the disk follows on the task settler, in order per task.
    void DeleteDownTask(uint32_t handle, bool deleteFiles);
    void StartDownTask(uint32_t handle);
    void StopDownTask(uint32_t handle);
    void StartAllTasks();
    void StopAllTasks();
    void ClearFinishedTasks();
    // Takes an unfinished task from its index file (only one ImportableIndex accepts): its list index,
    // or -1.
    int32_t ImportTask(const std::string& indexPath);
    // The same without the wait for the disk: `listed` runs once the imported task's line is on disk
    // (or at once when nothing was imported), as AddDownTaskThen.
    int32_t ImportTaskThen(const std::string& indexPath, std::function<void()> listed);
    // Direction 0 up, 1 down, 2 top, 3 bottom: the task's new list index, -1 when not in the list.
    int32_t MoveTask(uint32_t handle, uint32_t direction);
    int32_t TaskCount();
    // Null outside 0 to count-1.
    std::shared_ptr<TDownTask> TaskByIndex(int32_t index);
    std::shared_ptr<TDownTask> FindTask(uint32_t handle);
    // 0 when the task is not in the list.
    uint32_t TaskHandle(const TDownTask& task);
    int32_t TaskIndex(uint32_t handle);
    // From the end of the list; null when none.
    std::shared_ptr<TDownTask> FindTaskByHash(const TSHA1Digest& contentHash);
    std::shared_ptr<TDownTask> FindTaskByUrl(const std::string& url);
    // Tasks in states 0, 2, 3 and 4; never waits for the download-list lock.
    int32_t RunningCount() override;

    // ---- The upload list. Hold LockUploadList() across a lookup and every use of its result.
    std::unique_lock<TSharedRecursiveMutex> LockUploadList() { return std::unique_lock(uploadLock_); }
    int32_t UploadCount();
    TUpTask* UploadByIndex(int32_t index);
    TUpTask* FindUpload(uint32_t handle);
    // Takes an upload into the list with the next upload handle; OnAddUpTask fires.
    TUpTask* AddUpload(std::unique_ptr<TUpTask> upload);
    // Takes it out of the list; OnDeleteUpTask fires; it is freed.
    void RemoveUpload(TUpTask* upload);
    // Answers to peers refused by the per-address bound so far.
    uint64_t RefusedPeerAnswers() { return serveLimits_.RefusedAnswers(); }
    // Whether a peer address has proven itself (a block request of it echoed its token).
    bool PeerProven(uint32_t ip) { return serveLimits_.Proven(ip, GetTickCount()); }

    // ---- The task list file.
    // Reads DownTask.lst at activation: lines whose index is missing or unreadable are dropped. Add and
    // import return once their change is on disk; stop, delete, move and clear once it is queued.
    // After an unclean stop the tasks are listed first and their data checked after, each held from
    // starting until its check ends: the list is never answered empty while it is read.
    void LoadTaskList();
    // Every task that is not complete (with downloadingOnly, only those downloading) has its index
    // saved and its line added when missing; the saves run on the task settler.
    void SaveTaskIndexes(bool downloadingOnly);
    // Waits until the settler's jobs queued so far and every list change before them are on disk.
    // Never called with the download-list or a task's lock held.
    bool WaitSettled();
    // The names of a new task's files, its temporary file made (empty) as the names' claim; false when
    // none is free in 100 tries or the temporary file cannot be created at all.
    bool AssignFileNames(TDownTaskParam& param);
    // Waits until every change of DownTask.lst made so far is on disk; false when a write failed (it
    // is tried again every second). Never called with the download-list or a task's lock held.
    bool FlushTaskList();
    // Jobs the task settler has queued or runs (for tests and diagnostics).
    size_t SettlerPending() { return settler_.Pending(); }
    // The last activation on this list did not end with a clean deactivation (a kill, a crash, a
    // power cut): tasks read from the list re-check their data before they run.
    bool RecheckAfterUncleanStop() override { return uncleanStop_.load(); }
    // Replaces of DownTask.lst so far (changes close together share one).
    uint64_t TaskListWrites() { return listWriter_.Writes(); }
    // Adds that waited for the removal of a task of the same address (for tests).
    uint64_t RemovalWaits() const { return removalWaits_.load(); }

    // ---- Datagrams.
    // On a UDP listener thread: the raw block datagram from its sixth byte on. A block of a task the
    // routing table knows goes to that task at once on this thread, within the download budget (no
    // download-list lock, no hand-over to the scheduler); anything else is queued for the scheduler's
    // lookup. False when dropped (inactive, longer than 1080 bytes, queue full).
    bool QueueRawDatagram(const uint8_t* bytes, int32_t length, uint32_t peerIp, uint16_t peerPort);
    // Peer commands 16-19, 21, 23, 25, 27, 31, 32, 36 and 39 from the read handler; ignored while
    // inactive or shorter than their code's minimum (TaskManagerPeers.cpp). Answers and blocks go to
    // the task found by content hash under the download-list lock, after that lock is let go.
    virtual void DispatchPeerCommand(uint16_t code, uint32_t peerIp, uint16_t peerPort,
                                     const uint8_t* message, int32_t length);
    // A framed message, outside the upload budget.
    bool SendMessage(uint32_t peerIp, uint16_t peerPort, const uint8_t* bytes, int32_t length);
    // A raw block datagram within the upload budget (queued when the budget is spent).
    bool SendRawDatagram(uint32_t peerIp, uint16_t peerPort, const uint8_t* bytes, int32_t length);

    // ---- Scheduler steps (on the scheduler thread; public for tests and benchmarks).
    void Pump();
    void SecondTick();
    void DrainReceiveQueue();
    void DrainSendQueue();
    void DropIdleUploads();
    void ResetBandwidthBudgets();
    std::atomic<int32_t>& DownloadBudget() override { return downBudget_; }
    std::atomic<int32_t>& UploadBudget() { return upBudget_; }
    // Test seam: the length of the scheduler's "second" in ms (1000 unless set before Active).
    void SetSchedulerSecond(uint32_t ms) { schedulerSecondMs_ = ms; }
    uint32_t SchedulerSecond() const override { return schedulerSecondMs_.load(); }
    // The scheduler's sleep; every entry that gives a resting scheduler work wakes it.
    TSchedulerWake& SchedulerWake() override { return schedulerWake_; }
    // True when the last step found every task stopped or failed and nothing waits in the queues or
    // uploads: the scheduler may rest until its next second.
    bool SchedulerMayRest() override;
    // The scheduler's steps (TSchedulerHost): Pump and the send queue; SecondTick, the network check,
    // idle uploads and the indexes' periodic save.
    const std::atomic<bool>* SchedulerStop() override { return StopFlag(); }
    void SchedulerStep() override;
    void SchedulerSecondTick(bool& networkUp, int pass) override;
    bool SchedulerWatching() const override { return WatchingMissingFolders(); }
    uint32_t SchedulerNextDueMs() const override;
    // A task waits for its missing folder: the scheduler's seconds go on (they look for it), however
    // quiet the rest.
    bool WatchingMissingFolders() const { return watchingMissing_.load(); }
    // How often the scheduler began to rest (for tests).
    uint64_t SchedulerRests() const { return schedulerWake_.Rests(); }
    // How many of the scheduler's network checks found the network down (for tests).
    uint64_t NetworkDownChecks() const { return networkDownChecks_.load(); }
    // How often it began a rest without a deadline (for tests).
    uint64_t SchedulerSleeps() const { return schedulerWake_.Sleeps(); }
    // Reports a caught exception through OnLogInfoOutput as "'<where>' raised exception class ...".
    void ReportException(const char* where, const std::string& className, const std::string& message);

    // ---- TDownTaskHost.
    TWriteCacheMsg* WriteCacheRegistry() override { return &writeCache_; }
    TJobPool* HashPool() override { return &hashPool_; }
    std::mutex& DownListLock() override { return listFileLock_; }
    uint64_t ChangeTaskList(TTaskListChange change) override { return listWriter_.Queue(std::move(change)); }
    bool WaitTaskList(uint64_t ticket) override { return listWriter_.Wait(ticket); }
    bool DestinationInUse(const TDownTask& task, const std::string& path) override;
    bool IndexPathInUse(const TDownTask& task, const std::string& path) override;
    void PostToMainThread(std::function<void()> work) override { mainQueue_->Post(std::move(work)); }
    std::unique_ptr<TServerWorker> NewServerWorker(TDownTask& task, const TP2SDownSource& source) override;
    void DownFinish(TDownTask& task) override;
    void ResolvePickCodeError(TDownTask& task) override;
    bool UpBTSource(const TSHA1Digest& contentHash) override;
    void DeleteTempFile(const std::string& path) override;
    bool MakingFiles(const std::vector<std::string>& paths, TStorageError* error = nullptr,
                     const std::vector<std::string>& identities = {}) override;
    void FileMade(const std::string& path) override;
    void ReleasedFiles(const std::vector<std::string>& paths) override;
    bool MadeFile(const std::string& path) override;
    // Look-ups go to the server of the group that OnGetCmdAddr names for the key sum, as framed
    // messages through OnUDPSendBuffer.
    bool SendServerLookup(int32_t group, uint32_t keySum, const std::vector<uint8_t>& message,
                          TLookupServer& sentTo) override;
    TLookupIdentity LookupIdentity() override;
    bool SendPeerMessage(uint32_t ip, uint16_t port, const std::vector<uint8_t>& message) override;

protected:
    // Hands a queued raw block datagram to its task; the peer block transfer builds on this.
    virtual void HandBlockToTask(TDownTask& task, uint32_t peerIp, uint16_t peerPort, const uint8_t* payload,
                                 int32_t length);
    // One source-management step of a connecting or downloading task (TDownTask::ManageSources).
    virtual void ManageTaskSources(TDownTask& task);
    // What a peer asks of this service's shared files and uploads (queries 16, 17 and 39, block
    // requests 19, bitmap questions 31), answered in TaskManagerServe.cpp.
    virtual void HandlePeerRequest(uint16_t code, uint32_t peerIp, uint16_t peerPort, const uint8_t* message,
                                   int32_t length);

private:
    // Serving (TaskManagerServe.cpp).
    struct TFoundFile;
    // Who an answer (18) goes to: a query's sender, the address a relayed query names, or a block
    // requester without a valid token (unasked, with the file's size, never "busy").
    enum class TAnswerTo { Asker, Named, Requester };
    // The answer (18) to a query for hash with the asked size, DownType and name, sent to ip:port with
    // the token of ip:port where the asker can tell it from a bitmap (readsToken: it marked its query).
    void ReplyQueryFile(const TSHA1Digest& hash, int64_t askedSize, uint8_t downType, const std::string& name,
                        uint32_t ip, uint16_t port, TAnswerTo to = TAnswerTo::Asker, bool readsToken = false);
    void HandleRequestBlocks(uint32_t peerIp, uint16_t peerPort, const uint8_t* message, int32_t length);
    // The block datagrams one request makes, gathered to go out together.
    struct TRawBatch {
        static constexpr int32_t kMax = 16;
        uint32_t Ip = 0;
        uint16_t Port = 0;
        int32_t Count = 0;
        std::array<int32_t, kMax> Length{};
        std::array<std::array<uint8_t, kBlockDatagramHead + kBlockDataMax>, kMax> Bytes;
    };
    // SendRawDatagram, gathering into batch what may go now (to the batch's address, while it has
    // room).
    bool sendRawDatagram(uint32_t peerIp, uint16_t peerPort, const uint8_t* bytes, int32_t length,
                         TRawBatch* batch);
    // Sends what the batch gathered and empties it.
    void flushBatch(TRawBatch& batch);
    // Under the upload-list lock: the requester's upload of this file, or a new one (null when none can
    // be made). created tells which.
    // A proven request may take the slot of the oldest upload to an unproven peer when the list is full.
    TUpTask* FindOrCreateUpload(const TRequestBlocks& request, bool proven, bool& created);
    // Under the upload-list lock: the requester's upload of this file, or null.
    TUpTask* findUpload(const TRequestBlocks& request);
    // Under the upload-list lock: a stop (no blocks) ends the upload it names and is remembered a while.
    void stopUpload(const TRequestBlocks& request, uint32_t peerIp, uint32_t now);
    bool recentlyStopped(const TRequestBlocks& request, uint32_t peerIp, uint32_t now);
    // Under the upload-list lock: the upload's blocks read from the running download of its hash.
    bool ServeFromDownload(TUpTask& upload, const std::vector<int32_t>& indices, uint32_t peerIp,
                           uint16_t peerPort, const TSendRawDatagram& send);
    // Under the upload-list lock: for a proven request, the oldest upload to an unproven peer is freed.
    bool freeUnprovenSlot();
    // OnIsKnownServer, false without a handler.
    bool isKnownServer(uint32_t ip, uint16_t port);
    void answerBitmap(uint32_t peerIp, uint16_t peerPort, const uint8_t* message, int32_t length);
    // A shared file for the hash (or, with a name, the shared file of that name).
    bool findSharedFile(const TSHA1Digest& hash, const std::string& name, TFoundFile& found);
    // What the list's questions read of a task (its paths, address, content hash and kind), as last read
    // under its lock: the answer while its lock is busy.
    struct TTaskPaths {
        std::string Destination;
        std::string Index;
        std::string Temp;
        std::string Url;
        TSHA1Digest Hash{};
        uint8_t DownType = 0;
    };
    // A task's lock as a standard lockable.
    struct TTaskLock {
        TDownTask& Task;
        void lock() { Task.Lock(); }
        void unlock() { Task.Unlock(); }
        bool try_lock() { return Task.TryLockTask(); }
    };
    struct TTaskEntry {
        std::shared_ptr<TDownTask> Task;
        uint32_t Handle = 0;
        // OnDeleteDownTask fires when it leaves the list (not for an update package another replaced).
        bool NotifyOnDelete = true;
        TTaskPaths Paths;  // under shapeLock_
    };

    // Under listLock_. Shape changes also take shapeLock_.
    std::vector<TTaskEntry>::iterator findEntry(uint32_t handle);
    std::vector<TTaskEntry>::iterator findEntry(const TDownTask* task);
    uint32_t appendTask(std::shared_ptr<TDownTask> task, bool notifyOnDelete);
    // Takes the entry out of the list; the task goes to `freed` to be released after the lock.
    void eraseEntry(std::vector<TTaskEntry>::iterator it, std::vector<std::shared_ptr<TDownTask>>& freed);
    // Takes the entry out of the list; its threads are taken under the lock, and with removeFiles its
    // line, index (and with deleteFiles its temporary file) go on the settler, which frees it.
    void removeEntry(std::vector<TTaskEntry>::iterator it, bool removeFiles, bool deleteFiles,
                     std::vector<std::shared_ptr<TDownTask>>& freed);
    TTaskPaths pathsOf(TDownTask& task, bool wait);
    // Under listLock_, never waiting for the task's lock: its paths as they are when its lock is free
    // (kept as the entry's), else as last read. entryHash: its content hash alone, the same way.
    TTaskPaths entryPaths(TTaskEntry& entry);
    TSHA1Digest entryHash(TTaskEntry& entry);
    bool pathInUse(const TDownTask* self, const std::string& selfUrl, const std::string& path, bool index);
    // The references a path question took, kept (one a task) until the scheduler's next step drops them
    // with no lock held: the asker may hold its own task's lock, and the last reference to another
    // task must not go there (freeing a task joins its threads and syncs its file).
    void parkReferences(std::vector<std::shared_ptr<TDownTask>>& references);
    // The references a step took under the list's lock to use after it, parked as it ends.
    struct TParkOnExit {
        TTaskManager& Manager;
        std::vector<std::shared_ptr<TDownTask>> Tasks;
        std::shared_ptr<TDownTask> Keep(std::shared_ptr<TDownTask> task) {
            if (task && std::find(Tasks.begin(), Tasks.end(), task) == Tasks.end()) Tasks.push_back(task);
            return task;
        }
        ~TParkOnExit() {
            if (!Tasks.empty()) Manager.parkReferences(Tasks);
        }
    };
    // Commands take the tasks they act on out of the list under its lock and act on them after it, so
    // the list lock is never held while a task's lock is waited for; the copies are parked at the end.
    std::shared_ptr<TDownTask> taskOf(uint32_t handle);
    std::vector<std::shared_ptr<TDownTask>> listedTasks();
    void releaseParked();
    void fireDeleteDownTask(TDownTask& task);
    // AddDownTask and DeleteDownTask under the list lock.
    // previousIndex: what the new task's line replaces when AddDownTask saves it.
    std::shared_ptr<TDownTask> addDownTask(TDownTaskParam& param, const std::string& keyText,
                                           uint32_t& handle, std::string& previousIndex);
    // Its part under the list lock, which never waits for a task's: a task found in the list (AddResult
    // 1) is left for addDownTask to restart after the lock.
    std::shared_ptr<TDownTask> addListed(TDownTaskParam& param, const std::string& keyText, uint32_t& handle,
                                         std::string& previousIndex,
                                         std::vector<std::shared_ptr<TDownTask>>& freed);
    void deleteDownTask(uint32_t handle, bool deleteFiles);
    // After the list was read at start: what an interrupted run left behind and no line claims goes.
    void removeLeftovers(const std::string& listFile);
    // Writes the ledger's pending releases and syncs it, before each write of the list: a line's
    // removal never reaches the disk before the release of the files it leaves; 0 or an errno.
    int settleLedger();
    // Takes a task whose line could not be written out of the list again, with its files; false when it
    // is gone already or finished meanwhile (it stays).
    bool refuseAdd(TDownTask& task);
    // A removal with files begins and ends; an add waits for those of its address (bounded).
    uint64_t beginRemoval(const std::string& url);
    void endRemoval(uint64_t id);
    void waitForRemovals(const std::string& url);
    // The ledger of made files: beside the list file.
    std::string ledgerPath();
    // A task from a line of DownTask.lst; null when its line is to go.
    std::shared_ptr<TDownTask> loadListedTask(const std::string& line);
    // Tasks whose folder was missing at load come back when their index is there again: looked at on
    // the settler, one look at a time, so a hung disk holds no lock and piles up nothing.
    void queueReturnsOfMissingTasks();
    // A found task takes the record's DownType and restarts when a slot is free.
    void reuseTask(TDownTask& task, const TDownTaskParam& param);
    // An add that goes after its names were chosen gives up their claim (its temporary file).
    void dropNameClaim(const std::string& temp, const std::string& index);
    void removeOlderOfType(uint8_t downType, std::vector<std::shared_ptr<TDownTask>>& freed);
    // Starts the waiting tasks picked under the list's lock, in list order, while slots are free.
    void startWaitingTasks(const std::vector<std::shared_ptr<TDownTask>>& waiting);
    // Whether a task leaves the list after its scheduler step, and whether the client is told.
    enum class TPumpErase { No, Notify, AsEntrySays };
    // One scheduler step of a task, without the list lock.
    TPumpErase pumpTask(TDownTask& task);
    void freeAllTasks();
    // Hands the waiting half of a stop to the settler. A task has at most one such job queued: stops
    // that come while it waits join it, so a flood of starts and stops queues nothing more.
    void settleStop(std::shared_ptr<TDownTask> task, TDownTask::TTakenThreads threads);
    // A settler job's end: the scheduler is woken from the main thread (a slot may have come free).
    void settled();
    void sendUploadClosed(TUpTask& upload);
    void networkCheck(bool& lastUp);
    void applyPeerBlockRate();
    // QueueRawDatagram's direct way: true when the block went to its task.
    bool takeRoutedBlock(const uint8_t* bytes, int32_t length, uint32_t peerIp, uint16_t peerPort);
    // Under listLock_: the routing table from every task's current hashes.
    void publishRoutes();
    // Runs work through RunGuarded; an exception is also reported through OnLogInfoOutput under the
    // name where, its class and message apart. True when it ran through.
    bool runReported(const char* where, const std::function<void()>& work);

    std::atomic<bool> active_{false};
    std::atomic<bool> enableBTType_{false};
    std::atomic<bool> autoStartOnActive_{false};
    std::atomic<bool> autoGetBestName_{false};
    std::atomic<bool> deleteOnCompleted_{false};
    std::atomic<int32_t> maxDownTaskCount_{5};
    std::atomic<int32_t> maxSourceCount_{20};
    std::atomic<int32_t> maxSeaFileCount_{10};
    std::atomic<int32_t> maxPeerCandidates_{kDefaultPeerCandidates};
    std::atomic<int32_t> maxUpFileCount_{5};
    std::atomic<int32_t> maxDownBandwide_{INT32_MAX};
    std::atomic<int32_t> maxUpBandwide_{INT32_MAX};
    std::atomic<int32_t> peerBlocksPerSecond_{0};
    std::atomic<int32_t> readyReadBlockSize_{128};
    mutable std::mutex textLock_;  // leaf: guards the three texts and the proxy event
    std::string downListFileName_;
    std::string urlProtocolHead_ = "sorrel://";
    std::string tempFileDirectory_;
    std::string tlsCaFile_;
    TGetProxyEvent getProxy_;
    std::atomic<const std::atomic<bool>*> stopFlag_{nullptr};
    mutable std::mutex identityLock_;  // leaf
    TSessionIdentity identity_;
    uint32_t sessionValue_ = 0;
    std::atomic<uint32_t> schedulerSecondMs_{1000};

    // Outer: every hold of it is checked never to wait for a task's lock (Debug).
    TSharedRecursiveMutex listLock_{TLockRank::Outer};
    std::mutex shapeLock_;
    std::vector<TTaskEntry> tasks_;
    std::mutex parkedLock_;  // leaf
    std::vector<std::shared_ptr<TDownTask>> parked_;
    uint32_t nextHandle_ = 1;                   // under listLock_
    std::atomic<bool> deleting_{false};         // a delete runs: waiting tasks are not started
    std::atomic<bool> returnsQueued_{false};    // a look for missing tasks' folders is on the settler
    std::atomic<bool> watchingMissing_{false};  // some listed task's folder was missing at the last look
    std::mutex listFileLock_;                   // DownTask.lst writers
    // Removals with files under way, by lowered source address, until their files are gone: an add of
    // the same address waits for them, so it gets the same names back. Declared before the list
    // writer, whose last completions end them.
    std::mutex removalsLock_;  // leaf
    std::condition_variable removalsEnded_;
    std::vector<std::pair<uint64_t, std::string>> removals_;
    uint64_t lastRemoval_ = 0;
    std::atomic<uint64_t> removalWaits_{0};
    // The files this data folder made; bound to the list's folder at each use (TaskManagerList.cpp).
    TTaskFileLedger ledger_;
    TTaskListWriter listWriter_{[this] { return DownListFileName(); }, listFileLock_,
                                [this](const std::string& path) { ReleasedFiles({path}); },
                                [this] { return settleLedger(); }};
    TSharedRecursiveMutex uploadLock_;
    std::vector<std::unique_ptr<TUpTask>> uploads_;
    std::atomic<uint32_t> uploadHandleCounter_{0};
    // Stops of the last moments, under the upload-list lock.
    struct TRecentStop {
        uint32_t UserId = 0;
        uint32_t Ip = 0;
        uint8_t Kind = 0;
        TSHA1Digest Hash{};
        std::string Name;
        uint32_t Tick = 0;
    };
    static constexpr size_t kRecentStops = 64;
    static constexpr uint32_t kStopHoldMs = 500;
    std::vector<TRecentStop> recentStops_;
    TServeLimits serveLimits_;

    // Block routing for the listener threads; rebuilt by the scheduler when routesDirty_ is set (a task
    // added, a hash the table missed, every second).
    TBlockRoutes routes_;
    std::atomic<bool> routesDirty_{true};
    TStaticBufferQueue receiveQueue_;
    TStaticBufferQueue sendQueue_;
    std::atomic<int32_t> downBudget_{INT32_MAX};
    std::atomic<int32_t> upBudget_{INT32_MAX};

    TWriteCacheMsg writeCache_;
    TJobPool hashPool_;
    TMainThreadQueue ownQueue_;
    TMainThreadQueue* mainQueue_ = &ownQueue_;
    TServerWorkerFactory workerFactory_;

    TSchedulerWake schedulerWake_;
    TNetworkWatch networkWatch_;  // the scheduler's only
    std::atomic<uint64_t> networkDownChecks_{0};
    std::atomic<bool> tasksAtRest_{false};  // set by each Pump
    // The tick the first waiting task's retry is due at, when retryWaiting_; set by each Pump.
    std::atomic<bool> retryWaiting_{false};
    std::atomic<uint32_t> retryDue_{0};
    // Files last written before it may be an interrupted run's leftovers; later ones are this run's.
    const std::filesystem::file_time_type runStart_ = std::filesystem::file_time_type::clock::now();

    std::mutex activeLock_;  // one activation change at a time
    std::atomic<bool> uncleanStop_{false};
    std::unique_ptr<TFTPThread> scheduler_;
    // Whether the manager still lives, for work it posted to a main-thread queue it does not own.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::mutex stopsLock_;  // leaf
    // The threads of stops whose settler job is queued and has not begun, by task.
    std::map<const TDownTask*, std::vector<TDownTask::TTakenThreads>> stopsQueued_;
    // Last: its destructor runs the jobs still queued, which use the members above.
    TTaskSettler settler_{4};
};

}  // namespace sorrel
