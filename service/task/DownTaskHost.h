// What a download task needs of its owner (the task manager): limits and switches, the service's
// download budget, the write-cache registry and hashing pool, the task list file, the main-thread
// queue, range workers for its server sources, and the events the service answers.
//
// Thread rules: every member may be called from any task thread (scheduler, range workers, the main
// thread, finish threads, segment checks), sometimes with the task's lock held, so none of them may
// wait for a task's lock or for the manager's download-list lock.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/ProxyUnit.h"
#include "common/SHA1.h"
#include "service/storage/StorageError.h"
#include "service/storage/TaskListFile.h"

namespace sorrel {

class TDownTask;
class TJobPool;
class TWriteCacheMsg;
struct TP2SDownSource;

// A range worker as its task sees it: it fetches on a thread of its own and calls the task's
// NextRange and TakeServerData from there.
// The server a look-up went to; its answer counts only from there. IPv4 in network byte order.
struct TLookupServer {
    uint32_t Ip = 0;
    uint16_t Port = 0;
    bool operator==(const TLookupServer&) const = default;
};

struct TLookupIdentity {
    uint32_t UserId = 0;
    uint8_t NatType = 0;
    uint32_t Session = 0;
    // What peers are told of this service (IPv4 in network byte order).
    uint32_t OutsideIp = 0;
    uint16_t OutsidePort = 0;
    uint16_t ClientVersion = 0;
};

class TServerWorker {
public:
    // Stops the worker and waits for its thread; never called with the task's lock held.
    virtual ~TServerWorker() = default;
    virtual void Start(int64_t fileSize) = 0;
    // Asks the thread to end and breaks its connection; returns at once.
    virtual void Stop() = 0;
    virtual bool Stopped() const = 0;
    // Why the worker stopped itself (its server's answer or the connection's failure); empty while it
    // runs, when it was stopped from outside or ran out of ranges.
    virtual std::string StopReason() const { return {}; }
    // The server's refusal that made it stop, when it stopped for one: an HTTP 401, 403, 404 or 410, a
    // 416 for a part inside the size the task knows, or a redirect it may not follow; 0 otherwise.
    virtual int RefusedStatus() const { return 0; }
    // The address it fetches from now (a redirect may have moved it); empty: its source's.
    virtual std::string Address() const { return {}; }
    // The task's version count its running FTP transfer was checked under (TakeFtpVersion); -1 when
    // none was (HTTP answers are checked by their heads).
    virtual int64_t AnswerGeneration() const { return -1; }
    // The id of the server source the worker belongs to.
    virtual uint32_t SourceId() const = 0;
};

class TDownTaskHost {
public:
    virtual ~TDownTaskHost() = default;

    // Tasks in states 0, 2, 3 and 4.
    virtual int32_t RunningCount() = 0;
    virtual int32_t MaxDownTaskCount() { return 5; }
    virtual int32_t MaxSourceCount() { return 20; }
    virtual int32_t MaxSeaFileCount() { return 10; }
    // Candidate peers a task keeps from look-up answers; further entries are dropped.
    virtual int32_t MaxPeerCandidates() { return 256; }
    // 1 KB blocks a second for the whole service; 0 or less is unlimited.
    virtual int32_t MaxDownBandwide() { return INT32_MAX; }
    virtual bool EnableBTType() { return false; }
    // Segment hashes are asked of the servers and compared.
    virtual bool SegmentHashSwitch() { return true; }
    // File names that peers report vote for the task's file name (the service leaves it off).
    virtual bool AutoGetBestName() { return false; }
    // The service's download budget for this second (1 KB blocks), changed with atomic operations.
    virtual std::atomic<int32_t>& DownloadBudget() = 0;
    // Null: the task writes straight to its data file.
    virtual TWriteCacheMsg* WriteCacheRegistry() { return nullptr; }
    // The shared pool for segment checks; null gives each task a worker of its own.
    virtual TJobPool* HashPool() { return nullptr; }
    virtual const std::atomic<bool>* StopFlag() { return nullptr; }
    virtual TGetProxyEvent GetProxyEvent() { return {}; }
    virtual std::string UrlProtocolHead() { return "sorrel://"; }

    // The task list file and the lock every writer of it holds (a leaf lock).
    virtual std::string DownListFileName() = 0;
    virtual std::mutex& DownListLock() = 0;
    // Changes the task list file; the ticket to give WaitTaskList. May be called under the task's lock.
    // The default commits at once (DownListLock taken inside) and answers 1, or 0 when the write
    // failed; the task manager queues the change for its writer thread.
    virtual uint64_t ChangeTaskList(TTaskListChange change);
    // True once the change of that ticket is on disk, false when its write failed. Never called with
    // a task's lock held.
    virtual bool WaitTaskList(uint64_t ticket) { return ticket != 0; }
    // Another task of the list already uses this destination path.
    virtual bool DestinationInUse(const TDownTask& task, const std::string& path) {
        (void)task;
        (void)path;
        return false;
    }
    // Another task of the list uses this index path.
    virtual bool IndexPathInUse(const TDownTask& task, const std::string& path) {
        (void)task;
        (void)path;
        return false;
    }

    // Before the task makes these files (its temporary file and index), and once it deleted them or
    // gave them up: the start-up sweep removes only what was made and never released.
    // False when they could not be recorded (error, when given, says why): they are not made then.
    // identities go with the paths of the same place (see MadeFileIdentity in TaskFileNames.h), when
    // known before the file is made (an index's); FileMade records a data file's once it exists.
    virtual bool MakingFiles(const std::vector<std::string>& paths, TStorageError* error = nullptr,
                             const std::vector<std::string>& identities = {}) {
        (void)paths;
        (void)error;
        (void)identities;
        return true;
    }
    virtual void FileMade(const std::string& path) { (void)path; }
    virtual void ReleasedFiles(const std::vector<std::string>& paths) { (void)paths; }
    // Whether the service recorded this file as made by it and has not given it up, and the file there
    // is still the one it made.
    virtual bool MadeFile(const std::string& path) {
        (void)path;
        return false;
    }

    // The service did not stop cleanly last time: tasks read at start check their data again.
    virtual bool RecheckAfterUncleanStop() { return false; }
    // Runs work on the service's main thread, in order; never runs it on the caller's thread.
    virtual void PostToMainThread(std::function<void()> work) = 0;
    // A range worker for a new server source, not started yet; null when none can be made. The default
    // makes a TP2SDownFile (service/sources/P2SDownFile.h) with GetProxyEvent and TlsCaFile.
    virtual std::unique_ptr<TServerWorker> NewServerWorker(TDownTask& task, const TP2SDownSource& source);
    // A CA file that range workers trust for https in addition to the system store; empty for none.
    virtual std::string TlsCaFile() { return {}; }

    // Look-ups at the product's servers. Sends `message` (a look-up as service/PeerMessages encodes it)
    // to the server of `group` that the address book picks by `keySum` (the 20 key bytes added as
    // unsigned numbers) and says where it went; false when no server is known or nothing was sent. The
    // default sends nothing: the task manager forwards it to the service's UDP transport.
    virtual bool SendServerLookup(int32_t group, uint32_t keySum, const std::vector<uint8_t>& message,
                                  TLookupServer& sentTo) {
        (void)group;
        (void)keySum;
        (void)message;
        (void)sentTo;
        return false;
    }
    // Who this service is on the servers (user id, NAT type, session), for the peer look-up.
    virtual TLookupIdentity LookupIdentity() { return {}; }
    // A framed message to a peer (IPv4 in network byte order); false when nothing was sent.
    virtual bool SendPeerMessage(uint32_t ip, uint16_t port, const std::vector<uint8_t>& message) {
        (void)ip;
        (void)port;
        (void)message;
        return false;
    }

    // Events. DownFinish runs on the task's finish thread with the task's lock held.
    virtual void DownFinish(TDownTask& task) { (void)task; }
    virtual void ResolvePickCodeError(TDownTask& task) { (void)task; }
    // The 10 MB offer; true when it was taken.
    virtual bool UpBTSource(const TSHA1Digest& contentHash) {
        (void)contentHash;
        return false;
    }
    // A file that could not be deleted now, for a later retry.
    virtual void DeleteTempFile(const std::string& path) { (void)path; }
};

}  // namespace sorrel
