// TShareFilesManager: the files this installation shares. It keeps the share list (TDBFileServer over
// UserData.db), computes each shared file's content hash on a low-priority worker, reports the hashes to
// the share servers (group 1 of the address book) in batches of at most 60 and records their answers,
// and answers look-ups of a content hash.
//
// Record status: CalcHash -> Calcing -> UpServer -> Uping -> OK; OK -> UpServer after 12 hours (at
// revalidation) or in a full report; Uping -> UpServer when a batch got no answer within the expiry;
// any record -> removed when its file is gone or it is marked Delete.
//
// Failure contract: nothing raises. A missing file is dropped from the list; a file whose hashing failed
// keeps Calcing until the next revalidation. A batch without an accepted answer is reported again after
// the expiry. While offline or without a user id nothing is sent; hashing goes on.
//
// Threads: the worker runs the cycles; UDP work threads run AddFile, RemoveFile and HandleReportReply;
// any thread runs LocateFile and ReportSingle. Lock order: the share list's lock, then batchLock_ (a leaf);
// gateLock_ is never held with either. Walks of the list (report pass, hashing pass's search,
// revalidation) hold its lock for at most a few hundred records at a time and read files' facts between
// the holds; full batches are sent between the holds too. The hashing pass never reads a file under the
// lock, and saves let the lock go while they write. A pending batch holds copies of its
// records' paths and hashes, never pointers into the list. The destructor tells the worker to end and
// waits: the wait is signalled, so it notices at once, or when the file being hashed stops.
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

#include "common/DBFileManagerClass.h"
#include "common/SHA1.h"

namespace sorrel {

struct TRecvData;

enum : uint16_t {
    CMD_SHARE_REPORT_BATCH = 13,  // service -> group-1 server
    CMD_SHARE_REPORT_REPLY = 14,  // group-1 server -> service
};

// What the share manager needs of the core object (the session and the address book behind it).
class TShareFilesHost {
public:
    virtual ~TShareFilesHost() = default;
    virtual bool Online() = 0;
    virtual uint32_t UserId() = 0;
    virtual uint32_t SessionValue() = 0;
    virtual double ServerTime() = 0;  // TDateTime
    // Group 1 of the address book: its size, and the server it picks for a number.
    virtual int32_t ShareServerCount() = 0;
    virtual bool ShareServer(int32_t number, uint32_t& ip, uint16_t& port) = 0;
    // A framed fire-and-forget message; ip in network order.
    virtual bool SendToServer(uint32_t ip, uint16_t port, const uint8_t* body, int32_t length) = 0;
};

struct TShareFilesOptions {
    uint32_t CycleIntervalMs = 120000;        // a cycle runs at least this often
    uint32_t SliceMs = 50;                    // the worker's sleep slice while batches await answers
    uint32_t BatchExpiryMs = 10000;           // a batch without answer is reported again after this
    uint32_t FullReportIntervalMs = 1200000;  // a full report at most this often
    int64_t ReReportHours = 12;               // an OK record older than this is reported again
    // Test hook on the worker: a file's bytes were read for its hash and are not yet checked unchanged
    // (the moment a write makes the hash one of neither content).
    std::function<void(const std::string& path)> AfterHashRead;
};

class TShareFilesManager {
public:
    static constexpr int32_t kHashesPerBatch = 60;
    static constexpr int32_t kHeadSize = 17;

    // Loads the share list; the worker waits, disabled, until SetEnabled(true). stopFlag may be null.
    TShareFilesManager(TShareFilesHost& host, std::string dataFile, const std::atomic<bool>* stopFlag,
                       TShareFilesOptions options = {});
    // Ends the worker and waits for it; saves the list when changed.
    ~TShareFilesManager();
    TShareFilesManager(const TShareFilesManager&) = delete;
    TShareFilesManager& operator=(const TShareFilesManager&) = delete;

    // Lets the worker run or holds it at its next gate (between files, in its idle wait).
    void SetEnabled(bool enabled);
    bool Enabled() const { return enabled_.load(); }

    // hashText: 40 hex digits, else the file is hashed. size <= 0: the file's own size. False when the
    // file does not exist or nothing changed. The list is saved before it returns, unless another
    // thread's save is under way: that thread then saves once more for every add that came meanwhile
    // (downloads finishing together share a save).
    bool AddFile(const std::string& path, const std::string& hashText, int64_t size);
    void RemoveFile(const std::string& path);
    // The newest record with the content hash (any status).
    bool LocateFile(const TSHA1Digest& hash, std::string& path, int64_t& size);
    // One hash to the group-1 server its byte sum picks; its answer is not awaited.
    bool ReportSingle(const TSHA1Digest& hash);
    // A full report at the next cycle (at most once per FullReportIntervalMs); clearLast forgets the last.
    void RequestReport(bool clearLast);
    // Runs a cycle soon: the session came online, so what the last cycle could not report goes now
    // rather than a whole cycle interval later.
    void Wake();
    // Command 14; taken only from the server the batch went to.
    void HandleReportReply(const TRecvData& data);

    // The share list, for readers that take its lock.
    TDBFileServer& List() { return list_; }
    size_t PendingBatches();
    // Completed cycles, for waiting on the worker.
    uint64_t Cycles() const { return cycles_.load(); }

    // One cycle's steps; the worker calls RunCycle.
    void RunCycle();
    void Revalidate();
    void ExpireBatches();
    void HashPass();
    void ReportPass();

private:
    struct TUpHashInfo {
        int32_t Id = 0;
        uint32_t SentTick = 0;
        uint32_t ServerIp = 0;
        uint16_t ServerPort = 0;
        std::vector<std::pair<std::string, TSHA1Digest>> Files;  // path, content hash
    };
    struct THashServerInfo {
        uint32_t Ip = 0;
        uint16_t Port = 0;
        std::vector<std::pair<std::string, TSHA1Digest>> Files;
    };

    void workerMain();
    bool stopping() const;
    // Blocks while disabled; false when the worker must end.
    bool passGate();
    void sendBatch(THashServerInfo& server);
    // Puts a finished batch's records back (expiry) or to OK (accepted answer); under the list's lock.
    void settleBatch(const TUpHashInfo& batch, const std::vector<uint32_t>* owners);
    // A forced save; outside the list's lock.
    void saveList();
    // AddFile's save, shared with the adds that come while one runs; outside the list's lock.
    void saveTogether();

    TShareFilesHost& host_;
    const std::atomic<bool>* stopFlag_;
    const TShareFilesOptions options_;
    TDBFileServer list_;

    std::mutex batchLock_;  // leaf
    std::deque<TUpHashInfo> batches_;

    std::atomic<bool> revalidate_{true};
    std::atomic<bool> reportAll_{true};
    std::atomic<bool> workPending_{true};
    std::atomic<bool> hashingDone_{false};
    std::atomic<uint32_t> lastFullReportTick_{0};  // 0 = never
    std::atomic<uint64_t> cycles_{0};
    // Records changed in place (a hash stored): the list does not count these, so the last save forces.
    std::atomic<bool> unsaved_{false};

    std::mutex saveTurnLock_;  // leaf
    bool saveRunning_ = false;
    bool saveAgain_ = false;

    std::mutex gateLock_;
    std::condition_variable gate_;
    std::atomic<bool> enabled_{false};
    std::atomic<bool> terminate_{false};  // also cancels the hashing of the current file
    std::thread worker_;
};

}  // namespace sorrel
