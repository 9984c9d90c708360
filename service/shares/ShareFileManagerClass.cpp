#include "service/shares/ShareFileManagerClass.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <random>

#include "common/ByteOrder.h"
#include "common/UDPClientClass.h"
#include "platform/DateTime.h"
#include "platform/Tick.h"

namespace sorrel {

namespace {

// Batch ids start above the range of single-report ids (below 999), so the answer to a single report
// can never be taken for a batch's.
std::atomic<int32_t> g_nextBatchId{999};

constexpr uint32_t kPauseMs = 2;
constexpr int kFilesPerSave = 3;

struct TFileFacts {
    int64_t Size = 0;
    double LastWriteTime = 0;
};

// A regular file's size and last-write time; false when it is not there.
bool fileFacts(const std::string& path, TFileFacts& facts) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    facts.Size = st.st_size;
    TDateTime when = 0;
    if (!UnixTimeToLocalDateTime(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec), when)) when = 0;
    facts.LastWriteTime = when;
    return true;
}

// What a walk over the list does with one record.
enum class TStep { Next, Remove, Stop };

// Records per hold of the list's lock during a walk.
constexpr int kWalkChunk = 512;

// Walks the list from the last record to the first, at most kWalkChunk records per hold of its lock, so
// look-ups are never kept waiting for a whole walk. With readFacts each file's facts are read between the
// holds (a stat per file, which must not happen under the lock); visit then gets them (null: the file is
// gone). A record that moved while the lock was free is read again under it. afterHold runs between
// holds, the lock free. Returns the number of records removed.
int walkList(TDBFileServer& list, bool readFacts, const std::function<bool()>& stop,
             const std::function<TStep(TShareFileInfo&, const TFileFacts*)>& visit,
             const std::function<void()>& afterHold = {}) {
    int removed = 0;
    list.Lock(true);
    int next = list.Count() - 1;
    list.Lock(false);
    std::vector<std::string> paths;
    std::vector<std::optional<TFileFacts>> facts;
    while (next >= 0 && !stop()) {
        int snapshotFirst = next;
        paths.clear();
        if (readFacts) {
            list.Lock(true);
            snapshotFirst = next = std::min(next, list.Count() - 1);
            for (int i = next; i >= 0 && i > next - kWalkChunk; --i)
                paths.push_back(list.GetItem(i)->Path);
            list.Lock(false);
            facts.assign(paths.size(), std::nullopt);
            for (size_t k = 0; k < paths.size(); ++k) {
                TFileFacts f;
                if (fileFacts(paths[k], f)) facts[k] = f;
            }
        }
        bool stopped = false;
        list.Lock(true);
        next = std::min(next, list.Count() - 1);
        const int low = std::max(0, next - kWalkChunk + 1);
        for (int i = next; i >= low; --i) {
            TShareFileInfo* info = list.GetItem(i);
            TFileFacts live;
            const TFileFacts* f = nullptr;
            if (readFacts) {
                const size_t k = static_cast<size_t>(snapshotFirst - i);
                if (k < paths.size() && paths[k] == info->Path)
                    f = facts[k] ? &*facts[k] : nullptr;
                else if (fileFacts(info->Path, live))
                    f = &live;
            }
            const TStep step = visit(*info, f);
            if (step == TStep::Remove) {
                list.DeleteAt(i, false);
                ++removed;
            }
            if (step == TStep::Stop || stop()) {
                stopped = true;
                break;
            }
        }
        list.Lock(false);
        if (afterHold) afterHold();
        if (stopped) break;
        next = low - 1;  // removals were at this chunk's indices: the ones below did not move
    }
    return removed;
}

int32_t hashByteSum(const TSHA1Digest& hash) {
    int32_t sum = 0;
    for (uint8_t b : hash)
        sum += b;
    return sum;
}

// The calling thread at the lowest CPU priority and in the idle I/O class, so sharing never slows a
// download. Failures leave the thread as it was.
void lowerThisThreadPriority() {
    const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 19);
    constexpr int kWhoProcess = 1;  // a thread id counts as a process here
    constexpr int kClassIdle = 3;
    constexpr int kClassShift = 13;
    syscall(SYS_ioprio_set, kWhoProcess, tid, kClassIdle << kClassShift);
}

}  // namespace

TShareFilesManager::TShareFilesManager(TShareFilesHost& host, std::string dataFile,
                                       const std::atomic<bool>* stopFlag, TShareFilesOptions options)
    : host_(host),
      stopFlag_(stopFlag),
      options_(options),
      list_(std::move(dataFile)) {  // the list loads itself
    worker_ = std::thread([this] { workerMain(); });
}

TShareFilesManager::~TShareFilesManager() {
    {
        std::lock_guard guard(gateLock_);
        terminate_.store(true);
    }
    gate_.notify_all();
    if (worker_.joinable()) worker_.join();
    list_.SaveToFile(unsaved_.load());
}

void TShareFilesManager::saveList() {
    // Cleared before the image is taken: a record changed in place after that keeps the flag.
    unsaved_.store(false);
    if (!list_.SaveToFile(true)) unsaved_.store(true);
}

void TShareFilesManager::saveTogether() {
    {
        std::lock_guard guard(saveTurnLock_);
        if (saveRunning_) {
            saveAgain_ = true;
            return;
        }
        saveRunning_ = true;
    }
    for (;;) {
        list_.SaveToFile(false);
        std::lock_guard guard(saveTurnLock_);
        if (!saveAgain_) {
            saveRunning_ = false;
            return;
        }
        saveAgain_ = false;
    }
}

void TShareFilesManager::SetEnabled(bool enabled) {
    {
        std::lock_guard guard(gateLock_);
        enabled_.store(enabled);
    }
    gate_.notify_all();
}

bool TShareFilesManager::stopping() const {
    return terminate_.load() || (stopFlag_ && stopFlag_->load());
}

bool TShareFilesManager::passGate() {
    std::unique_lock guard(gateLock_);
    gate_.wait(guard, [this] { return enabled_.load() || terminate_.load(); });
    return !stopping();
}

void TShareFilesManager::workerMain() {
    lowerThisThreadPriority();
    uint32_t nextRun = 0;
    bool first = true;
    while (passGate()) {
        const uint32_t now = GetTickCount();
        if (first || static_cast<int32_t>(now - nextRun) >= 0 || workPending_.load() ||
            !hashingDone_.load()) {
            first = false;
            RunCycle();
            const uint32_t before = GetTickCount();
            std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
            nextRun = before + options_.CycleIntervalMs;
            continue;
        }
        // Idle, the worker sleeps until its next cycle or until the list signals work (an add, a
        // removal, a report asked for, the end). It looks every slice only while batches wait for their
        // answers, which may come at any moment.
        const bool batchesWaiting = PendingBatches() > 0;
        const uint32_t untilNext =
            static_cast<uint32_t>(std::max<int32_t>(1, static_cast<int32_t>(nextRun - now)));
        const uint32_t sleepMs = batchesWaiting ? std::min(options_.SliceMs, untilNext) : untilNext;
        std::unique_lock guard(gateLock_);
        gate_.wait_for(guard, std::chrono::milliseconds(sleepMs),
                       [this] { return terminate_.load() || workPending_.load() || !enabled_.load(); });
    }
}

void TShareFilesManager::RunCycle() {
    // Taken at the start: a change made during the cycle runs the next one at once, and a cycle that
    // could not report (offline) does not make the worker spin.
    workPending_.store(false);
    if (revalidate_.exchange(false)) Revalidate();
    ExpireBatches();
    if (!stopping()) HashPass();
    if (!stopping()) ReportPass();
    cycles_.fetch_add(1);
}

bool TShareFilesManager::AddFile(const std::string& path, const std::string& hashText, int64_t size) {
    TSHA1Digest hash{};
    if (!HexToSHA1Digest(hashText, hash)) hash = {};
    TFileFacts facts;
    if (!fileFacts(path, facts)) return false;
    const bool hasHash = !SHA1DigestIsZero(hash);
    bool changed = false;
    {
        list_.Lock(true);
        TShareFileInfo old;
        if (list_.FindByPath(path, &old, true) < 0) {
            TShareFileInfo info;
            info.FileSize = size > 0 ? size : facts.Size;
            info.Path = path;
            info.OwnerCount = 1;
            info.LastWriteTime = facts.LastWriteTime;
            info.Hash = hash;
            info.ShareFileStatus = hasHash ? sfsUpServer : sfsCalcHash;
            changed = list_.AddFileInfo(info, false);
        } else if (hasHash && !SHA1DigestEqual(hash, old.Hash)) {
            old.FileSize = size;
            old.Hash = hash;
            old.LastWriteTime = facts.LastWriteTime;
            old.TimeStamp = 0;
            old.ShareFileStatus = sfsUpServer;
            changed = list_.AddFileInfo(old, true);
        }
        list_.Lock(false);
    }
    if (changed) saveTogether();  // outside the lock: look-ups do not wait for the disk
    if (changed) {
        {
            std::lock_guard guard(gateLock_);
            workPending_.store(true);
        }
        gate_.notify_all();
    }
    return changed;
}

void TShareFilesManager::RemoveFile(const std::string& path) {
    if (!list_.DeleteFileInfo(path)) return;
    {
        // Set under the gate's lock: the sleeping worker cannot miss it between its check and its wait.
        std::lock_guard guard(gateLock_);
        workPending_.store(true);
    }
    gate_.notify_all();
}

bool TShareFilesManager::LocateFile(const TSHA1Digest& hash, std::string& path, int64_t& size) {
    TShareFileInfo info;
    if (SHA1DigestIsZero(hash) || list_.FindByHash(hash, &info) < 0) return false;
    path = info.Path;
    size = info.FileSize;
    return true;
}

void TShareFilesManager::RequestReport(bool clearLast) {
    reportAll_.store(true);
    if (clearLast) lastFullReportTick_.store(0);
    Wake();
}

void TShareFilesManager::Wake() {
    {
        std::lock_guard guard(gateLock_);
        workPending_.store(true);
    }
    gate_.notify_all();
}

size_t TShareFilesManager::PendingBatches() {
    std::lock_guard guard(batchLock_);
    return batches_.size();
}

void TShareFilesManager::Revalidate() {
    const double serverTime = host_.ServerTime();
    const double staleDays = static_cast<double>(options_.ReReportHours) / 24.0;
    const int removed = walkList(
        list_, true, [this] { return stopping(); },
        [&](TShareFileInfo& info, const TFileFacts* facts) {
            if (!facts) return TStep::Remove;
            if (SHA1DigestIsZero(info.Hash) || facts->LastWriteTime != info.LastWriteTime ||
                info.ShareFileStatus == sfsCalcing)
                info.ShareFileStatus = sfsCalcHash;
            else if (std::fabs(serverTime - info.TimeStamp) > staleDays)
                info.ShareFileStatus = sfsUpServer;
            else
                info.ShareFileStatus = sfsOK;
            return TStep::Next;
        });
    if (removed > 0) unsaved_.store(true);
}

void TShareFilesManager::HashPass() {
    hashingDone_.store(false);
    int hashed = 0;
    while (passGate()) {
        std::string path;
        const int removed = walkList(
            list_, true, [] { return false; },
            [&](TShareFileInfo& info, const TFileFacts* facts) {
                if (info.ShareFileStatus == sfsDelete || !facts) return TStep::Remove;
                if (info.ShareFileStatus != sfsCalcHash) return TStep::Next;
                info.ShareFileStatus = sfsCalcing;
                path = info.Path;
                return TStep::Stop;
            });
        if (removed > 0) unsaved_.store(true);
        if (path.empty()) {
            hashingDone_.store(true);
            return;
        }

        // Outside the lock: the file is read in the pausing mode.
        TSHA1Digest hash{};
        TFileFacts before, facts;
        if (fileFacts(path, before) &&
            CalcFileSegmentedHash(path, hash, nullptr, nullptr, false, &terminate_) && !stopping()) {
            if (options_.AfterHashRead) options_.AfterHashRead(path);
            // A file written while it was read has a hash of neither content: it is read again.
            const bool changed = !fileFacts(path, facts) || facts.Size != before.Size ||
                                 facts.LastWriteTime != before.LastWriteTime;
            list_.Lock(true);
            // The record may have been removed or replaced while the file was read.
            const int index = list_.FindByPath(path, nullptr, true);
            TShareFileInfo* info = index >= 0 ? list_.GetItem(index) : nullptr;
            if (info && info->ShareFileStatus == sfsCalcing && changed) {
                info->ShareFileStatus = sfsCalcHash;
                list_.Lock(false);
                return;  // the worker runs the next cycle at once, as after a save
            }
            if (info && info->ShareFileStatus == sfsCalcing) {
                info->TimeStamp = 0;
                info->Hash = hash;
                info->ShareFileStatus = sfsUpServer;
                info->FileSize = facts.Size;
                info->LastWriteTime = facts.LastWriteTime;
                workPending_.store(true);
                unsaved_.store(true);
            }
            list_.Lock(false);
            if (++hashed % kFilesPerSave == 0) {
                saveList();
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
    }
}

void TShareFilesManager::ReportPass() {
    if (!host_.Online() || host_.UserId() == 0) return;
    const int32_t n = host_.ShareServerCount();
    if (n <= 0) return;
    std::vector<THashServerInfo> servers(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i)
        host_.ShareServer(i, servers[i].Ip, servers[i].Port);

    const bool reportAll = reportAll_.load();
    const uint32_t last = lastFullReportTick_.load();
    const bool fullDue = reportAll && (last == 0 || GetTickCount() - last > options_.FullReportIntervalMs);

    // Full batches go out between the walk's holds of the lock: a send pauses.
    std::vector<THashServerInfo> ready;
    const int removed = walkList(
        list_, true, [this] { return stopping(); },
        [&](TShareFileInfo& info, const TFileFacts* facts) {
            if (info.ShareFileStatus == sfsDelete || !facts) return TStep::Remove;
            const bool take =
                info.ShareFileStatus == sfsUpServer || (info.ShareFileStatus == sfsOK && fullDue);
            if (!take || SHA1DigestIsZero(info.Hash)) return TStep::Next;
            info.ShareFileStatus = sfsUping;
            THashServerInfo& server = servers[static_cast<size_t>(hashByteSum(info.Hash) % n)];
            server.Files.emplace_back(info.Path, info.Hash);
            if (static_cast<int32_t>(server.Files.size()) == kHashesPerBatch) {
                ready.push_back(THashServerInfo{server.Ip, server.Port, std::move(server.Files)});
                server.Files.clear();
            }
            return TStep::Next;
        },
        [&] {
            for (THashServerInfo& batch : ready)
                sendBatch(batch);
            ready.clear();
        });
    if (removed > 0) unsaved_.store(true);
    for (THashServerInfo& server : servers)
        if (!server.Files.empty() && !stopping()) sendBatch(server);

    if (reportAll) {
        reportAll_.store(false);
        // Only a report that took place counts, so a request inside the interval does not push it back.
        if (fullDue) lastFullReportTick_.store(GetTickCount() | 1);
    }
}

void TShareFilesManager::sendBatch(THashServerInfo& server) {
    TUpHashInfo batch;
    batch.Id = g_nextBatchId.fetch_add(1);
    batch.SentTick = GetTickCount();
    batch.ServerIp = server.Ip;
    batch.ServerPort = server.Port;
    batch.Files.swap(server.Files);

    std::vector<uint8_t> body(kHeadSize + 20 * batch.Files.size());
    PutLE(body.data() + 0, CMD_SHARE_REPORT_BATCH, 2);
    PutLE(body.data() + 4, host_.UserId(), 4);
    PutLE(body.data() + 8, static_cast<uint32_t>(batch.Id), 4);
    body[12] = 1;
    PutLE(body.data() + 13, host_.SessionValue(), 4);
    for (size_t i = 0; i < batch.Files.size(); ++i)
        std::memcpy(body.data() + kHeadSize + 20 * i, batch.Files[i].second.data(), 20);

    const uint32_t ip = batch.ServerIp;
    const uint16_t port = batch.ServerPort;
    {
        std::lock_guard guard(batchLock_);
        batches_.push_back(std::move(batch));
    }
    if (ip != 0 && port != 0) host_.SendToServer(ip, port, body.data(), static_cast<int32_t>(body.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
}

bool TShareFilesManager::ReportSingle(const TSHA1Digest& hash) {
    if (SHA1DigestIsZero(hash)) return false;
    uint32_t ip = 0;
    uint16_t port = 0;
    if (!host_.ShareServer(hashByteSum(hash), ip, port) || ip == 0 || port == 0) return false;
    static thread_local std::mt19937 random{std::random_device{}()};
    uint8_t body[kHeadSize + 20] = {};
    PutLE(body + 0, CMD_SHARE_REPORT_BATCH, 2);
    PutLE(body + 4, host_.UserId(), 4);
    PutLE(body + 8, random() % 999, 4);  // no batch is kept: its answer is ignored
    body[12] = 0;
    PutLE(body + 13, host_.SessionValue(), 4);
    std::memcpy(body + kHeadSize, hash.data(), 20);
    return host_.SendToServer(ip, port, body, sizeof body);
}

void TShareFilesManager::HandleReportReply(const TRecvData& data) {
    if (data.BodyLength < 9) return;
    const int32_t id = static_cast<int32_t>(GetLE(data.Body + 4, 4));
    TUpHashInfo batch;
    {
        std::lock_guard guard(batchLock_);
        auto it = batches_.begin();
        for (; it != batches_.end(); ++it)
            if (it->Id == id) break;
        // Only the server the batch went to answers for it.
        if (it == batches_.end() || it->ServerIp != data.PeerIP || it->ServerPort != data.PeerPort) return;
        batch = std::move(*it);
        batches_.erase(it);
    }
    if (data.Body[8] != 1) return;  // refused: the records keep Uping until the next revalidation
    std::vector<uint32_t> owners(batch.Files.size(), 0);
    for (size_t i = 0; i < owners.size(); ++i) {
        const int32_t at = 9 + static_cast<int32_t>(4 * i);
        if (at + 4 <= data.BodyLength) owners[i] = static_cast<uint32_t>(GetLE(data.Body + at, 4));
    }
    list_.Lock(true);
    settleBatch(batch, &owners);
    list_.Lock(false);
    saveList();
}

void TShareFilesManager::ExpireBatches() {
    TUpHashInfo batch;
    {
        std::lock_guard guard(batchLock_);
        const uint32_t now = GetTickCount();
        auto it = batches_.end();
        while (it != batches_.begin()) {
            --it;
            if (now - it->SentTick > options_.BatchExpiryMs) break;
            if (it == batches_.begin()) return;
        }
        if (it == batches_.end()) return;
        batch = std::move(*it);
        batches_.erase(it);
    }
    list_.Lock(true);
    settleBatch(batch, nullptr);
    list_.Lock(false);
}

void TShareFilesManager::settleBatch(const TUpHashInfo& batch, const std::vector<uint32_t>* owners) {
    const double serverTime = owners ? host_.ServerTime() : 0;
    for (size_t i = 0; i < batch.Files.size(); ++i) {
        const auto& [path, hash] = batch.Files[i];
        const int index = list_.FindByPath(path, nullptr, true);
        TShareFileInfo* info = index >= 0 ? list_.GetItem(index) : nullptr;
        // A record that was replaced by another hash meanwhile is not this batch's any more.
        if (!info || !SHA1DigestEqual(info->Hash, hash)) continue;
        if (info->ShareFileStatus == sfsDelete) {
            list_.DeleteFileInfo(path, false);
        } else if (owners) {
            info->TimeStamp = serverTime;
            info->OwnerCount = static_cast<int32_t>((*owners)[i]);
            info->ShareFileStatus = sfsOK;
        } else if (info->ShareFileStatus == sfsUping) {
            info->ShareFileStatus = sfsUpServer;
        }
    }
}

}  // namespace sorrel
