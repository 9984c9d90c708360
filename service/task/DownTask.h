// TDownTask: one download of the service. Its implementation is split by concern:
//   DownTaskLifecycle.cpp  creation, loading, start, stop, removal, destruction, storage hooks
//   DownTaskResolve.cpp    link resolution and the resolved file name
//   DownTaskStats.cpp      statistics, budgets, throttling, stall restarts, the 10 MB offer
//   DownTaskIntake.cpp     files, ranges for range workers, data intake, the write cache
//   DownTaskFinish.cpp     all data in, the finish thread, the move, the task list line
//   DownTaskSources.cpp    server sources and pending infos (the source discovery builds on them)
//   DownTaskVotes.cpp      file names that peers report, voted on
//   DownTaskVersion.cpp    the version of the file on its server, and starting over when it changes
//   DownTaskDiscovery.cpp  the per-step source management (range workers started and dropped, servers
//                          held back for peers, look-up rounds) and the entry points of the look-ups
//   TaskLookups.h/.cpp     TTaskLookups, the look-ups at the product's servers for more sources that
//                          the task owns: what was asked and where, and the answers taken
//   DownTaskPeers.cpp      the task's side of its peer sources: their entry points, the blocks taken
//   TaskPeers.h/.cpp       TTaskPeers, the peer sources the task owns (DownPeer.h): candidates, steps,
//                          block picks and requests, the queue of blocks waiting for the budget
//
// States (the same in service and client): 0 initialising, 1 waiting, 2 connecting, 3 downloading,
// 4 verifying, 5 stopped, 6 finished, 7 failed.
//
// Threads, and what each owns:
//   UDP work threads (client commands): BeginStop, Start, the readers, never under the download-list
//     lock. They own nothing of the task: they change the state and take the threads out under the
//     task's lock, and hand the rest to the manager's settler.
//   The task settler (the manager's): SettleStop, TakeThreads and Remove for a removal, the saves the
//     scheduler hands it. It owns the threads a stop or removal took out (joins them) and the waits for
//     the disk (cache write-out, data sync, index and line).
//   The scheduler: one step per task (statistics, budgets, CheckStall, ManageSources, the blocks that
//     waited for the budget), without the download-list lock. It owns the sources it drops (joined after
//     the task's lock).
//   UDP listener threads: ReceiveBlock for the peer blocks the manager routes to the task, under the
//     task's lock alone (they may drop a peer source and request the next batch); the walk over the peer
//     sources therefore holds the task's lock throughout.
//   Range workers: NextRange, TakeServerData, ThrottleWorker; each owns its connection and range.
//   Resolvers: the probe; the main thread owns the result (ResolveDone) and saves new files' index after
//     the task's lock.
//   The finish thread: the final check, the move, the record and the line; it owns the finish.
//   Segment checks (FlushSegment) and the write cache's writers (MarkFlushedBlocks): never the task's lock.
//
// Lock order: the manager's download-list lock, then the task's lock (recursive: the file manager takes
// it again inside calls the task makes under it), then the task list file lock, then the write-cache
// registry, a cache and the data lock. Nothing waits under the download-list lock or the task's lock (no
// sync, join, lookup or wait for another thread; Debug builds assert it, platform/WaitRules.h). Range
// workers, resolvers and the finish thread are stopped under the task's lock and joined only after it is
// released (TCollected), because their threads take that lock. The state changes only through Move,
// by the table of allowed moves (service/task/TaskStateRule.h).
//
// Failure contract: nothing raises. A task that cannot go on gets state 7 and an error text; data
// that was not written is never counted or claimed in the index; a finish never replaces a file.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/FTPTypes.h"
#include "common/FailReasonTable.h"
#include "common/ThreadEventClass.h"
#include "platform/WaitRules.h"
#include "service/peers/PeerMessages.h"
#include "service/storage/DiskCacheClass.h"
#include "service/storage/FileManager.h"
#include "service/task/DownTaskHost.h"
#include "service/task/TaskLookups.h"
#include "service/task/TaskPeers.h"
#include "service/task/TaskStateRule.h"

namespace sorrel {

class THTTPClient;
class TResponseHeaderInfo;
class TResolveUrl;
class TDownPeer;
struct TBlockQueue;
class TWriteCache;
class TDataStream;

enum TTaskState : uint8_t {
    tsInit = 0,
    tsWaiting = 1,
    tsConnecting = 2,
    tsDownloading = 3,
    tsVerifying = 4,
    tsStopped = 5,
    tsFinished = 6,
    tsFailed = 7,
};

// Bytes and speeds of one source for the statistics.
struct TSourceStats {
    int64_t BytesReceived = 0;
    uint32_t FirstDataTick = 0;
    int64_t AverageSpeed = 0;
    uint32_t Tick = 0;
    int64_t PreviousBytes = 0;
    int64_t CurrentSpeed = 0;
};

// A server source: one range worker on one address.
struct TP2SDownSource {
    uint32_t Id = 0;
    std::unique_ptr<TServerWorker> Worker;
    uint8_t State = 0;         // 3 active
    uint8_t RangeSupport = 1;  // the address takes ranges (REST for ftp)
    std::string Referer;
    std::string KeyUrl;
    std::string FetchUrl;
    uint32_t Deadline = 0;
    int32_t Attempts = 0;
    TSourceStats Stats;
};

// One row of the source table the client reads.
struct TSpeedInfo {
    // Peers.
    uint32_t UserId = 0;
    uint32_t OutsideIp = 0;
    uint16_t OutsidePort = 0;
    uint32_t LocalIp = 0;
    uint16_t LocalPort = 0;
    uint8_t NatType = 0;
    int32_t RequestWindow = 0;
    // Server sources.
    std::string Address;
    // Both.
    uint8_t State = 0;
    int64_t BytesReceived = 0;
    int64_t AverageSpeed = 0;
    int64_t CurrentSpeed = 0;
};

struct TDownSpeedInfos {
    static constexpr size_t kRows = 50;
    std::array<TSpeedInfo, kRows> Rows{};
    int32_t SourceCount = 0;
    int64_t CurrentSpeed = 0;
    int64_t PeerSpeed = 0;
    int64_t ServerSpeed = 0;
};

// A peer source as the task's statistics and stopping see it.
class TPeerSource {
public:
    // Sends the peer the stop message when asked to stop first.
    virtual ~TPeerSource() = default;
    virtual void Stop() = 0;
    virtual void FillSpeedRow(TSpeedInfo& row) const = 0;
    TSourceStats Stats;
};

// Candidate names for the file and their votes.
struct TFileNames {
    static constexpr size_t kMaxNames = 10;
    std::vector<std::pair<std::string, int32_t>> Names;
    int32_t BestVotes = 0;
    bool Settled = false;
};

class TDownTask : public TStorageOwner, public std::enable_shared_from_this<TDownTask> {
public:
    static constexpr int32_t kRestartBudget = 20;
    static constexpr uint32_t kStallMs = 30000;
    static constexpr uint32_t kStatisticsMs = 2000;
    static constexpr int64_t kAnnounceBytes = 10485760;
    static constexpr int32_t kMaxServerWorkers = 5;
    // The index is saved after this much data or this long, whichever comes first.
    static constexpr int64_t kSaveBytes = 64LL << 20;
    static constexpr uint32_t kSaveMs = 30000;
    // A source that answered without a size is asked again after this long.
    static constexpr uint32_t kNoSizeRetryMs = 30000;
    // A source without ranges whose connection broke is read again from the start this many times, at
    // once (the worker spacing apart), then the task fails with kWholeCutText.
    static constexpr int32_t kMaxWholeRestarts = 3;
    // Shown while a source without ranges is read by its one connection, and when it broke too often.
    static constexpr const char* kWholeOnlyText = "服务器不支持分段下载，正在用一个连接从头下载";
    static constexpr const char* kWholeCutText = "服务器不支持分段下载，连接多次中断";

    // A task for the record. Null, with the reason in error, when its paths or address would not fit
    // the index whole (a cut path names another file after a reload).
    static std::shared_ptr<TDownTask> Create(TDownTaskHost& host, const std::string& keyText,
                                             const TDownTaskParam& param, std::string* error = nullptr);
    // State 5, the finish thread, resolvers and sources stopped and joined, then the storage freed.
    // Must not run with the task's lock held or on one of the task's threads.
    ~TDownTask() override;
    TDownTask(const TDownTask&) = delete;
    TDownTask& operator=(const TDownTask&) = delete;

    // Lifecycle. Start is a person's start (or re-add): a source without ranges is read anew, its count
    // of broken reads starting from nothing. Restart is the service's own (after a stall, or when the
    // network comes back): the same, but that count goes on, so a source whose connection keeps
    // breaking fails the task after a few reads whatever restarts came between.
    void Start();
    void Restart();
    // The threads a stop or removal took out of the task, already asked to end; destroying the last
    // reference joins them (so it must happen off the shared locks: the task settler does it).
    struct TCollected;
    using TTakenThreads = std::shared_ptr<TCollected>;
    // A stop in two halves. BeginStop never waits: it sets state 5 and takes the task's range workers,
    // resolvers and peers out under the task's lock, asking each to end; null when the task was stopped
    // or finished already. SettleStop waits: it joins those threads, then saves the index (data synced
    // first) and the task's line. Stop does both on the caller's thread.
    TTakenThreads BeginStop();
    void SettleStop(TTakenThreads threads);
    bool Stop();
    // For a removal: state 5 and every thread taken out, whatever the state (a finished task has none).
    TTakenThreads TakeThreads();
    // Closes the data file, removes the task's line and index (and its temporary file with
    // deleteFiles). Waits for the disk: after TakeThreads, off the shared locks.
    void Remove(bool deleteFiles);
    // The file on the server has another size than the task was laid out for (its address resolved
    // again, or an answer's size): the task fails at once and says why, and the person's next start
    // begins again from nothing with the size the server gives then. The one way every finder of a
    // changed size goes; SizeChanged takes the task's lock, sizeChangedLocked is for its holders.
    void SizeChanged(int64_t size);
    inline static const std::string kSizeChangedText = FailReasonText(TFailReason::SizeChanged);
    // Reads the index at IndexFileName. False only when it could not be read at all (the list line
    // goes); an index read but rejected keeps its line and leaves the task failed and not running.
    // deferCheck: the re-hash of its data (after an unclean stop, or a change while away) is left for
    // CheckAfterLoad, so the task can be listed first; until then it is held from starting (a start
    // makes it wait).
    bool LoadIndex(bool startFlag, bool deferCheck = false);
    // The re-hash LoadIndex left: segments whose data no longer matches go back to be fetched, and
    // the task may start from then on. Reads the whole data file without the task's lock.
    void CheckAfterLoad();
    bool CheckPending() const { return checkPending_.load(); }
    // The task's index cannot be read now because its folder is missing (a disk not mounted): it stays
    // listed, failed with the reason, writes nothing, and is read from its index when started again.
    void MarkIndexUnavailable();
    bool IndexUnavailable() const { return indexUnavailable_.load(); }
    // Once the index of such a task is there again (the disk mounted), it is read and the task takes
    // the state a load gives it (startFlag: started, else stopped) without a person's start; one a
    // person stopped meanwhile stays stopped. True when it came back. Reads the disk: no lock held.
    bool ReturnIfIndexBack(bool startFlag);
    // The task is being deleted while it verifies: the finish step then removes it for good (list
    // line and index, and the temporary file when deleteFiles) instead of finishing it.
    void DeleteWhileVerifying(bool deleteFiles);

    // Link resolution. ResolveDone runs on the main thread (through the host's queue).
    void BeginResolve(const std::string& referrer, const std::string& url);
    void ResolveDone(const std::shared_ptr<TResolveUrl>& resolver);
    void TakeFileName(const std::string& resolvedName);
    // The scheduler's turn for a task that starts from an address: a resolution of the record's
    // address and referrer starts unless one runs or the last began less than retryMs ago.
    bool BeginResolveIfDue(uint32_t retryMs);

    // Scheduler work.
    void UpdateStatistics();
    void RefillBudgets();
    void CheckStall();
    void CheckAnnounce();
    // On a range worker's thread before it hands data in; never with the task's lock held.
    void ThrottleWorker(TServerWorker& worker, THTTPClient* client);
    // On a range worker's thread before a read: how much of `wanted` bytes it may take, its share of
    // what is left of the smallest speed budget (at least a block). A worker counts among the sharers
    // while it holds what JoinReaders gave it.
    int64_t ReadAllowance(int64_t wanted);
    std::shared_ptr<void> JoinReaders();

    // Data intake. CreateFiles makes the data file and saves the index and line; CreateFilesUnsaved
    // leaves that save (it syncs) to the caller: with saveDue set, UpdateTaskList(false, false,
    // previousIndex) once the caller holds no shared lock. True when the files exist.
    bool CreateFiles();
    bool CreateFilesUnsaved(std::string& previousIndex, bool& saveDue);
    // Whether the save due after CreateFilesUnsaved is needed for a restart: not when the index on disk
    // is previousIndex, still the task's, names the same temporary and destination files and claims no
    // block (saved at the add, before a slot was free). A restart then finds the task and its own
    // files from it, and the new layout, claiming nothing either, would add only the size, which the
    // task learns again; the first save with data (progress, all data in) writes it whole.
    bool CreationSaveNeeded(const std::string& previousIndex);
    void NextRange(TServerWorker& worker, int64_t& start, int64_t& end, int64_t position);
    // The count taken; -1 when the answer the data came in is of a version no longer fetched. With a
    // shared receive buffer that holds the bytes, the write cache keeps them there instead of a copy.
    int64_t TakeServerData(TServerWorker& worker, const uint8_t* data, THTTPClient* client, int64_t length,
                           int64_t offset, const TReceiveBuffer& holder = {});
    // The registry of write caches and receive buffers, if the host has one.
    TWriteCacheMsg* WriteCacheRegistry() { return host_.WriteCacheRegistry(); }
    // A range worker's HTTP answer, before its body: false when it is of another version of the file
    // than the one fetched so far (another ETag or Last-Modified, another size, or a whole 200 answer
    // to an If-Range request). Every part taken so far is then forgotten and the download starts over
    // on the new version, with the reason shown; a new size, or a file that keeps changing, fails the
    // task instead. generation: the one IfRangeValue gave as the request went out; an answer to a
    // request older than the last start-over is refused without starting over again. On the worker's
    // thread, without the task's lock (it may wait for the disk).
    bool TakeAnswerVersion(TServerWorker& worker, const THTTPClient& client, uint32_t generation);
    // The same for a range worker's FTP connection: the file's size (SIZE; -1 unknown) and MDTM time
    // (empty unknown) as the server gave them before the transfer.
    bool TakeFtpVersion(TServerWorker& worker, int64_t size, const std::string& modified,
                        uint32_t generation);
    // The If-Range value the worker's range requests carry: its source's server's first answer's strong
    // ETag, else its Last-Modified (tags are comparable only within one server: a request a redirect
    // sent to another server carries the date where there is one); generation counts the start-overs
    // so far.
    std::string IfRangeValue(const TServerWorker& worker, uint32_t& generation) const;
    int32_t VersionChanges() const;
    // Called under the task's lock: a write the cache asks of this adder is left owed (payForIntake).
    int64_t WriteData(const uint8_t* data, int64_t length, int32_t segment, int64_t offset);
    void MarkFlushedBlocks(TDataStream* stream, int64_t length, int64_t offset);
    bool CheckComplete();
    void AllDataReceived();
    // Adds the task's line (saving its index first) or removes it (deleting the index when asked, once
    // the line is gone). replaces: a previous index path whose line the new one takes over. dataFile:
    // on a removal, the data file deleted with the index once the line is gone (a kill before leaves the
    // task whole). The ticket of the list change, for the host's WaitTaskList; 0 when the change is
    // known to have failed.
    uint64_t UpdateTaskList(bool remove, bool deleteIndex, const std::string& replaces = {},
                            const std::string& dataFile = {});

    // Sources.
    void AddSourceInfo(const TP2SSourceInfo& info, bool lock);
    void RemoveSourceInfo(const std::string& keyUrl);
    void StartServerSource(const TP2SSourceInfo& info);
    void ResetSourceSearch();
    void ResetProgress();
    // Source discovery (DownTaskDiscovery.cpp). One source-management step, on the scheduler thread for
    // tasks in states 2 and 3; its halves return the number of peer or server sources.
    void ManageSources();
    int32_t ManagePeerSources();
    int32_t ManageServerSources();
    // A peer source joins the task (the peer transfer makes them).
    void AddPeerSource(std::unique_ptr<TPeerSource> peer);
    // Look-ups at the product's servers, sent through the host; each notes the server it went to.
    void FindPeers();
    void FindUrls();
    void FindFileByUrl();
    void RequestSegmentHashes();
    // Answers, from the peer-command dispatcher (without the manager's download-list lock); an answer
    // from any other server than the one the look-up went to changes nothing.
    void TakePeers(const TFindPeersReply& reply, const TLookupServer& from);
    void TakeUrls(const TFindUrlsReply& reply, const TLookupServer& from);
    void TakeFileByUrlReply(const TFindFileByUrl& reply, const TLookupServer& from);
    void TakeSegmentHashes(const TSegmentHashes& reply, const TLookupServer& from);
    // Peer block transfer (DownTaskPeers.cpp; the peer sources themselves are TTaskPeers).
    // A candidate entry becomes a peer source (nothing when the task is complete).
    void AddPeerSource(const TPeerEntry& entry);
    // From the peer-command dispatcher, without the manager's download-list lock (IPv4 network order).
    void TakeQueryReply(uint32_t peerIp, uint16_t peerPort, const TQueryFileReply& reply);
    void TakeBitmap(uint32_t peerIp, uint32_t userId, const TBytes& bitmap);
    // A file name a peer reported (its path or name) votes for the task's file name (DownTaskVotes.cpp).
    // Nothing once the name is settled; the name part is made safe before it counts.
    void VoteFileName(const std::string& reported);
    // A raw block datagram from its sixth byte on, on a UDP listener thread (or the scheduler for a
    // block that waited): taken within the task's block budget, else queued (256 entries; a full queue
    // drops it). A block whose hash names neither the task's file nor (kind 2) its key is not taken.
    void ReceiveBlock(uint32_t peerIp, uint16_t peerPort, const uint8_t* payload, int32_t length);
    void DrainBlockQueue();
    size_t QueuedBlocks() const;
    // Test readers, under the task's lock: the peer sources' states and request windows by user id.
    std::vector<std::pair<uint32_t, uint8_t>> PeerStates() const;
    // Segment checks that found data other than the expected, since the task was made.
    int32_t FailedSegmentChecks() const { return failedChecks_.load(); }

    // Copies taken under the task's lock.
    TSourceSearch SourceSearch() const;
    std::vector<TPeerEntry> Candidates() const;
    size_t PeerSourceCount() const;

    // The task's lock. Once the task is listed, the list's lock never waits for it (Debug builds assert).
    void MarkListed() { lock_.SetRank(TLockRank::Inner); }
    void Lock() { lock_.lock(); }
    void Unlock() { lock_.unlock(); }

    // TStorageOwner.
    void LockTask() override { lock_.lock(); }
    bool TryLockTask() override { return lock_.try_lock(); }
    void UnlockTask() override { lock_.unlock(); }
    bool UsesWriteCache() override;
    bool FlushSegment(int32_t segment) override;
    bool FlushWriteCache() override;
    void StorageFailed(const std::string& text) override;
    void SegmentReset(int64_t doneBytes) override;
    // Peers that wrote into the segment are dropped at their next step (DownTaskPeers.cpp).
    bool SegmentFailedCheck(int32_t segment) override;

    // Readers (any thread).
    uint8_t State() const { return ReportedTaskState(state_.load()); }
    // The one way the state changes (the task's own code included): the move the table allows for the
    // event from the present state, made under the task's lock; false when the table refuses it (a
    // stop stands against data, a removal against everything), and nothing changes then.
    bool Move(TTaskEvent event);
    std::string ErrorText() const;
    // Why the task last could not go on from its sources (a failed resolve, a range worker that gave up),
    // in short and without secrets; empty when it has none. Cleared when the task starts again or a
    // source answers; not kept across a restart of the service.
    std::string FailReason() const;
    bool FilesCreated() const { return filesCreated_.load(); }
    // Its index file was read but refused (kept listed at start-up so nothing is lost).
    bool IndexRejected() const { return indexRejected_.load(); }
    bool Complete() const { return complete_.load(); }
    bool FinishDone() const { return finishDone_.load(); }
    bool Resolving() const { return resolving_.load(); }
    // A source that serves no ranges is being read by its one connection.
    bool WholeOnly() const { return wholeOnly_.load(); }
    bool DeletedWhileVerifying() const { return deletedWhileVerifying_.load(); }
    int32_t RestartBudget() const { return restartBudget_.load(); }
    // Whether a waiting task may be started now: not before its source may be asked again.
    bool WaitingDue() const {
        if (checkPending_.load()) return false;
        return int32_t(tick() - waitingUntil_.load()) >= 0 || waitingUntil_.load() == 0;
    }
    // When a waiting task's source may be asked again (tick; 0: at once).
    uint32_t WaitingUntil() const { return waitingUntil_.load(); }
    int64_t DoneBytes() const { return doneBytes_.load(); }
    int64_t BytesThisRun() const { return bytesThisRun_.load(); }
    int64_t NetDiskHostBytes() const { return netDiskBytes_.load(); }
    int64_t OtherHostBytes() const { return otherBytes_.load(); }
    int64_t PeerBytes() const { return peerBytes_.load(); }
    // The peer and net-disk host counts since the last traffic report, set back to 0 as they are read.
    void TakeTrafficSinceReport(int64_t& peerBytes, int64_t& netDiskBytes) {
        peerBytes = peerBytes_.exchange(0);
        netDiskBytes = netDiskBytes_.exchange(0);
    }
    int64_t AverageSpeed() const { return averageSpeed_.load(); }
    int64_t RemainingSeconds() const { return remainingSeconds_.load(); }
    int32_t BlockBudget() const { return blockBudget_.load(); }
    int32_t ServerBudget() const { return serverBudget_.load(); }
    void SetServerLimit(int32_t kbPerSecond) { serverLimit_.store(kbPerSecond); }
    const std::string& KeyText() const { return keyText_; }
    const TSHA1Digest& KeyHash() const { return keyHash_; }
    double CreateTime() const { return createTime_; }
    // The storage with the task record; its fields change under the task's lock.
    TFileManager& Storage() { return *fm_; }
    const TFileManager& Storage() const { return *fm_; }
    // Copies taken under the task's lock.
    TDownTaskParam Record() const;
    TDownSpeedInfos SpeedInfos() const;
    size_t ServerSourceCount() const;
    size_t PendingInfoCount() const;
    std::vector<TP2SSourceInfo> PendingInfos() const;
    size_t ResolverCount() const;
    // The last finish check's result: 1 passed, 0 a segment failed, -1 the content hash differs.
    int LastCheckResult() const { return lastCheckResult_.load(); }
    // Waits until the finish step, when one runs, has ended (the thread is joined by the task).
    void WaitForFinish();
    // The millisecond clock (GetTickCount unless a test sets another).
    void SetTickSource(std::function<uint32_t()> tick) { tick_ = std::move(tick); }

private:
    TDownTask(TDownTaskHost& host, const std::string& keyText, const TDownTaskParam& param);

    // Lifecycle helpers (DownTaskLifecycle.cpp).
    void collectSources(TCollected& out, bool resolvers, bool servers, bool peers);
    // The move (a stop or a removal) and every thread taken out, under one hold of the task's lock.
    TTakenThreads takeThreads(TTaskEvent event);
    // The event that puts a task just read from its index where a start at load puts it.
    TTaskEvent loadedEvent(bool startFlag) const;
    void setError(const std::string& text);
    void setFailReason(const std::string& text);
    // Move without taking the task's lock, for the one caller that may hold locks ordered after it
    // (a storage failure reported under the write cache's or the data file's lock). The move itself is
    // one compare-and-swap against the table, so it never undoes a move made meanwhile.
    bool applyMove(TTaskEvent event);
    void attachWriteCache();
    // Keeps a node copied beforehand; the bytes accepted (0 or its length).
    int64_t writeNode(TDataNode node);
    // Writes the cache when an intake left that owed (its memory over twice the limit); never under
    // the task's lock, so commands do not wait behind the disk.
    void payForIntake();
    struct TPayAfterLock {
        TDownTask& task;
        ~TPayAfterLock() { task.payForIntake(); }
    };
    // The node's bytes from offset, cut at segment ends so that every node lies in one segment: a
    // segment's check writes out the pieces of its own key only. The count the cache took.
    int64_t writeBySegment(TDataNode node, int64_t length, int64_t offset);
    void detachWriteCache();
    // The task's line or index could not be written (error: what failed): it fails with the reason,
    // remembering the state it had; once the write is done (listWritten) it goes back to that state.
    void listWriteFailed(const TStorageError& error);
    void listWritten();
    // Waits for an index save under way and lets none start after it (the task's files are removed);
    // saveLast: saves the index once more first, so the last one says what is on disk.
    void closeIndex(bool saveLast);
    // Queues a change of the task's line and its ticket; after a removal, none but another removal.
    uint64_t queueListChange(TTaskListChange change);
    // Adds dataFile (when named) to a removal's deletions, with the host's later tries when it will not go.
    void deleteDataAfter(TTaskListChange& change, const std::string& dataFile);
    // LoadIndex under the task's lock; finishedOnDisk: a finish cut short after its move, whose record,
    // index and line the caller settles without the lock.
    bool loadIndexLocked(bool startFlag, bool deferCheck, bool& finishedOnDisk);
    // Reads the index of a task whose folder was missing, when it is there now; true when the task is
    // read (now or before). One reader at a time: a start and the return may race.
    bool readIndexAgain(bool startFlag);

    // Source discovery (DownTaskDiscovery.cpp).
    // False when the source should go (its worker stopped, or four periods without data).
    bool checkServerSource(TP2SDownSource& source, uint32_t now);
    // Puts an info back at the front of the pending list (no duplicate, no more than the limit).
    void putBackInfo(const TP2SSourceInfo& info);
    // A source whose server refused its ranges for good (TServerWorker::RefusedStatus): a 416 has its
    // address probed again (another size there is the resolver's size-changed case, the same size
    // refuses it); any other status refuses it at once. Under the lock.
    void refuseSource(const TP2SDownSource& source, int status, const std::string& reason);
    // The address gets no range worker any more until the task is started again; when no source is left
    // the task fails with the server's words. Under the lock.
    void dropRefusedAddress(const std::string& keyUrl, const std::string& reason);
    bool refusedAddress(const std::string& keyUrl) const;
    // Fails the task when an address was refused and no source, pending address or peer is left.
    void failIfNothingLeft();

    // Versions (DownTaskVersion.cpp). Under lock_: the server (scheme, host and port) of the source a
    // worker fetches for (empty when it has no source any more; a redirect's target counts as its
    // source's server), and whether an answer's body is of the version fetched from there.
    std::string workerAddress(const TServerWorker& worker) const;
    // Whether a redirect moved the worker to another server than its source's own.
    bool workerRedirected(const TServerWorker& worker) const;
    // TakeAnswerVersion and TakeFtpVersion: the answer's validators and file size (0 unknown).
    bool takeVersion(TServerWorker& worker, const TResponseHeaderInfo& answer, int64_t size,
                     bool wholeForIfRange, uint32_t generation);
    bool sameVersion(const TServerWorker& worker, const THTTPClient& client) const;

    // Peer block transfer (DownTaskPeers.cpp).
    void takeBlock(uint32_t peerIp, uint16_t peerPort, const uint8_t* payload, int32_t length);
    // Under lock_: whether a block payload's hash is the task's content hash, or its key hash for kind 2.
    bool namesTask(const uint8_t* payload) const;

    // Resolution (DownTaskResolve.cpp).
    // saveReplacing: set when new files were made, to the index their line replaces; the caller saves
    // once the task's lock is released.
    void resolveDoneLocked(TResolveUrl& resolver, std::optional<std::string>& saveReplacing);

    // CreateFiles under the task's lock: false when nothing was tried (no room), true when the index
    // and line are to be saved; created tells whether the files exist.
    bool createFilesLocked(std::string& previousIndex, bool& created);

    // Finish (DownTaskFinish.cpp).
    void finishTask(TThreadEvent& thread);
    void handleCheckFailure(int result);
    // Under the task's lock, after the disk refused data: segments with a block it never took start over.
    void resetSegmentsNotOnDisk();
    void sizeChangedLocked(int64_t size);
    // At a start after the size changed: the workers end and the data file closes, and the task is one
    // without files again, so its resolution lays the file out anew (its data file made again in place).
    void startOverIfDue();
    void removeAfterVerifying();
    bool moveToDestination();
    // Writes out the cache, then the index (in place once the batch, when given, is committed); false
    // when the index could not be saved.
    bool saveIndex(TReplaceBatch* batch = nullptr);
    // After data was taken, outside the task's lock: saves the index when enough came in or time passed.
    void saveWhenDue(int64_t received);

    uint32_t tick() const { return tick_(); }
    void wakeThrottled();

    TDownTaskHost& host_;
    std::function<uint32_t()> tick_;
    mutable TSharedRecursiveMutex lock_;  // of the inner rank once listed
    std::unique_ptr<TFileManager> fm_;
    std::string keyText_;
    TSHA1Digest keyHash_{};

    std::atomic<uint8_t> state_{tsInit};
    std::atomic<bool> filesCreated_{false};
    std::atomic<bool> startOverDue_{false};  // the size changed: the next start begins from nothing
    std::atomic<bool> complete_{false};
    std::atomic<bool> finishDone_{false};
    std::atomic<bool> resolving_{false};
    std::atomic<bool> wholeOnly_{false};
    // Under the lock: reads of a source without ranges begun since a person's start or a new version.
    int32_t wholeReads_ = 0;
    std::atomic<bool> announced_{false};
    std::atomic<bool> deletedWhileVerifying_{false};
    std::atomic<bool> deleteFilesAfterVerifying_{false};
    std::atomic<bool> indexRejected_{false};
    std::atomic<bool> indexUnavailable_{false};
    std::mutex reloadLock_;                  // leaf but for the task's lock: one readIndexAgain at a time
    std::atomic<bool> checkPending_{false};  // loaded, its data not checked yet: held from starting
    std::mutex indexSaveLock_;               // held across an index save; taken before the task's lock
    bool indexClosed_ = false;               // under indexSaveLock_
    std::mutex listOrderLock_;               // leaf: a removal's line change and the line changes after it
    bool lineRemoved_ = false;               // under listOrderLock_
    static constexpr uint8_t kNoStateBefore = 0xFF;
    std::atomic<uint8_t> stateBeforeListFailure_{kNoStateBefore};  // see listWriteFailed
    std::atomic<bool> destroying_{false};
    std::atomic<int32_t> restartBudget_{kRestartBudget};
    std::atomic<uint32_t> waitingUntil_{0};  // tick; 0 when a waiting task may start at once
    std::atomic<uint32_t> lastDataTick_{0};

    int32_t maxServerWorkers_ = kMaxServerWorkers;

    std::atomic<int32_t> blockBudget_{INT32_MAX};
    std::atomic<int32_t> serverBudget_{INT32_MAX};
    std::atomic<int32_t> blockLimit_{INT32_MAX};
    std::atomic<int32_t> serverLimit_{0};  // 0: unlimited
    std::atomic<int32_t> rangeReaders_{0};

    // The version of the file the range workers fetch, by server, as each server's first answer named
    // it.
    struct TFileVersion {
        std::string ETag, LastModified;
        int32_t Generation = 0;  // the start-overs before it was named
    };
    static constexpr int32_t kMaxVersionChanges = 3;
    // The version the task fetches is kept in its index (the header's reserved text, unused otherwise),
    // so a start after a stop asks with If-Range for that version, not whatever the server has then.
    void keepVersionLocked(const std::string& address, const TFileVersion& version, int64_t size);
    void takeKeptVersionLocked();
    std::map<std::string, TFileVersion> versions_;  // under the lock
    int32_t versionChanges_ = 0;                    // under the lock

    // The look-ups at the servers for more sources; reads the task's storage, host, clock and complete
    // flag and hands their answers to the peer sources and pending infos (a friend for that), all under
    // the lock.
    friend class TTaskLookups;
    TTaskLookups lookups_{*this};
    // Under the lock: when the last resolution of the record's address began (none yet: resolveStarted_
    // false), and when the last range worker started.
    bool resolveStarted_ = false;
    uint32_t lastResolveTick_ = 0;
    uint32_t lastWorkerStart_ = 0;

    // Addresses whose servers refused their ranges (lower case), with the server's words; a 416 one is
    // probed again first (Probing). Under the lock; cleared when the task is started again.
    struct TRefusal {
        std::string Reason;
        bool Probing = false;
    };
    std::map<std::string, TRefusal> refused_;
    // Under the lock.
    std::vector<std::unique_ptr<TP2SDownSource>> servers_;
    std::vector<TP2SSourceInfo> pendingInfos_;
    std::vector<std::shared_ptr<TResolveUrl>> resolvers_;
    // The peer sources, their candidates and the blocks waiting for the budget; reads the task's
    // storage, host, key, clock and complete flag (a friend for that), all under the lock.
    friend class TTaskPeers;
    TTaskPeers peerSources_{*this};
    std::atomic<uint32_t> sourceIdCounter_{1};

    std::unique_ptr<TThreadEvent> finishThread_;  // under the lock
    // Whether a finish thread's body still runs, for WaitForFinish (which never joins).
    std::mutex finishLock_;
    std::condition_variable finishEnded_;
    bool finishRunning_ = false;  // under finishLock_
    std::atomic<int> lastCheckResult_{0};
    int32_t finishFailures_ = 0;  // under the lock
    std::atomic<int32_t> failedChecks_{0};

    // The write cache: the pointer is read under a shared hold by writers and checks, which must not
    // take the task's lock, and replaced under an exclusive one.
    std::shared_mutex cacheLock_;
    TWriteCache* cache_ = nullptr;
    TDataStream* cacheStream_ = nullptr;

    std::atomic<int64_t> doneBytes_{0};
    std::atomic<int64_t> bytesSinceSave_{0};
    std::atomic<uint32_t> lastSaveTick_{0};
    std::atomic<bool> saving_{false};  // a periodic save runs, or the finish began (none may run then)
    std::atomic<int64_t> bytesThisRun_{0};
    std::atomic<int64_t> peerBytes_{0};
    std::atomic<int64_t> netDiskBytes_{0};
    std::atomic<int64_t> otherBytes_{0};

    TDownSpeedInfos speeds_;  // under the lock
    std::atomic<int64_t> averageSpeed_{0};
    std::atomic<int64_t> remainingSeconds_{0};
    std::atomic<uint32_t> startTick_{0};
    uint32_t lastStatisticsTick_ = 0;  // under the lock
    bool statisticsRan_ = false;       // under the lock

    TFileNames fileNames_;  // under the lock
    mutable std::mutex textLock_;
    std::string errorText_;   // under textLock_
    std::string failReason_;  // under textLock_
    double createTime_ = 0;

    // The throttle's wait: woken by refills and stops.
    std::mutex throttleLock_;
    std::condition_variable throttleWake_;
};

// Threads taken out of the task under its lock, stopped and joined after the lock is released.
struct TDownTask::TCollected {
    explicit TCollected(TDownTask& task) : task(task) {}
    TDownTask& task;
    std::vector<std::unique_ptr<TP2SDownSource>> servers;
    std::vector<std::shared_ptr<TResolveUrl>> resolvers;
    std::vector<std::unique_ptr<TPeerSource>> peers;

    // Asks every taken thread to end; returns at once (range workers break their connections).
    void Signal() {
        for (auto& s : servers)
            if (s->Worker) s->Worker->Stop();
        task.wakeThrottled();
    }
    ~TCollected() {
        // Peer sources are no threads; range workers and resolvers are.
        if (!servers.empty() || !resolvers.empty()) AssertMayWait("A join of a task's threads");
        Signal();
        for (auto& p : peers)
            p->Stop();
        // Destroying them waits for their threads.
        servers.clear();
        peers.clear();
        resolvers.clear();
    }
};

}  // namespace sorrel
