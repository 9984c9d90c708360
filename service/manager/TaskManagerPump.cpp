// The scheduler's work: one step over every task, the per-second budgets, the raw block datagram
// queues and the idle uploads.
#include <algorithm>
#include <cstring>

#include "common/ByteOrder.h"
#include "common/UrlCrack.h"
#include "common/WorkerGuard.h"
#include "platform/Tick.h"
#include "service/manager/FTPThread.h"
#include "service/manager/TaskManager.h"
#include "service/peers/PeerMessages.h"
#include "service/task/SpeedBudget.h"

namespace sorrel {

namespace {

const char* const kCannotCreateText = "无法创建下载文件";

// Entry layout of both queues: 4 bytes IPv4, 2 port, 2 length, then the bytes.
constexpr int32_t kEntryHead = 8;

void writeEntry(void* block, uint32_t ip, uint16_t port, const uint8_t* bytes, int32_t length) {
    auto* p = static_cast<uint8_t*>(block);
    std::memcpy(p, &ip, 4);
    PutLE(p + 4, port, 2);
    PutLE(p + 6, uint16_t(length), 2);
    std::memcpy(p + kEntryHead, bytes, size_t(length));
}

void readEntry(const void* block, uint32_t& ip, uint16_t& port, const uint8_t*& bytes, int32_t& length) {
    const auto* p = static_cast<const uint8_t*>(block);
    std::memcpy(&ip, p, 4);
    port = uint16_t(GetLE(p + 4, 2));
    length = int32_t(GetLE(p + 6, 2));
    bytes = p + kEntryHead;
}

}  // namespace

void TTaskManager::Pump() {
    // Released after the list lock: freeing a task joins its threads.
    std::vector<std::shared_ptr<TDownTask>> freed;
    std::vector<std::shared_ptr<TDownTask>> tasks;
    {
        auto guard = LockTaskList();
        if (routesDirty_.exchange(false)) publishRoutes();
        tasks.reserve(tasks_.size());
        for (const TTaskEntry& e : tasks_)
            tasks.push_back(e.Task);
    }
    // Each queued block is handed to its task under that task's lock alone.
    if (downBudget_.load() > 0) DrainReceiveQueue();
    // Each task's step runs without the list lock: it may join sources it drops or restarts, and
    // commands must not wait for that. The references keep the tasks alive meanwhile.
    const std::atomic<bool>* stop = StopFlag();
    bool atRest = true;
    bool retrying = false;
    uint32_t firstDue = 0;
    std::vector<std::pair<TDownTask*, TPumpErase>> leaving;
    for (size_t i = tasks.size(); i-- > 0;) {
        if (stop && stop->load()) {
            atRest = false;
            break;
        }
        const TPumpErase erase = pumpTask(*tasks[i]);
        if (erase != TPumpErase::No) {
            leaving.emplace_back(tasks[i].get(), erase);
            continue;
        }
        const TDownTask& task = *tasks[i];
        const uint8_t state = task.State();
        // One that waits for its source's retry needs no step before then.
        if (state == tsWaiting && !task.WaitingDue() && !task.CheckPending()) {
            const uint32_t due = task.WaitingUntil();
            if (!retrying || int32_t(due - firstDue) < 0) firstDue = due;
            retrying = true;
            continue;
        }
        if ((state != tsStopped && state != tsFailed) || task.DeletedWhileVerifying()) atRest = false;
    }
    retryDue_.store(firstDue);
    retryWaiting_.store(retrying);
    std::vector<std::shared_ptr<TDownTask>> waiting;
    {
        auto guard = LockTaskList();
        for (const auto& [task, erase] : leaving) {
            // A command may have taken it out meanwhile (and told the client).
            auto it = findEntry(task);
            if (it == tasks_.end()) continue;
            if (erase == TPumpErase::Notify || it->NotifyOnDelete) fireDeleteDownTask(*task);
            eraseEntry(it, freed);
        }
        if (RunningCount() < MaxDownTaskCount() && !deleting_.load())
            for (const TTaskEntry& e : tasks_)
                if (e.Task->State() == tsWaiting && e.Task->WaitingDue()) waiting.push_back(e.Task);
    }
    startWaitingTasks(waiting);
    tasksAtRest_.store(atRest);
    // The last references may go here: with no lock held.
    tasks.clear();
    waiting.clear();
    freed.clear();
    routes_.ReleaseRetired();
    releaseParked();
}

void TTaskManager::publishRoutes() {
    TOuterLockSection noTaskLockWaits;
    TBlockRoutes::TTable routes;
    TBlockRoutes::TTable keyRoutes;
    routes.reserve(tasks_.size());
    const TBlockRoutes::TView previous = routes_.Read();
    // Newest first, as FindTaskByHash looks.
    for (auto it = tasks_.rbegin(); it != tasks_.rend(); ++it) {
        TDownTask& task = *it->Task;
        TSHA1Digest hash{};
        // Never waits for a task's lock under the list's: a busy task keeps the hash it was routed by,
        // and the next publication looks again.
        TTaskLock lock{task};
        if (std::unique_lock taskGuard(lock, std::try_to_lock); taskGuard.owns_lock()) {
            hash = task.Storage().Param.BrenmoorHash;
        } else {
            previous.ContentHashOf(&task, hash);
            routesDirty_ = true;
        }
        if (std::any_of(hash.begin(), hash.end(), [](uint8_t b) { return b != 0; }))
            routes.push_back({hash, false, it->Task});
        if (!task.KeyText().empty()) keyRoutes.push_back({task.KeyHash(), true, it->Task});
    }
    routes.insert(routes.end(), keyRoutes.begin(), keyRoutes.end());
    routes_.Publish(std::move(routes));
}

void TTaskManager::SchedulerStep() {
    runReported("ThreadExecute", [&] { Pump(); });
    if (UploadBudget().load() > 0) runReported("ThreadExecute", [&] { DrainSendQueue(); });
}

void TTaskManager::SchedulerSecondTick(bool& networkUp, int pass) {
    runReported("ThreadExecute", [&] {
        SecondTick();
        networkCheck(networkUp);
    });
    if (pass % TFTPThread::kIdleUploadEvery == 0) runReported("ThreadExecute", [&] { DropIdleUploads(); });
    if (pass == 0) runReported("ThreadExecute", [&] { SaveTaskIndexes(true); });
}

uint32_t TTaskManager::SchedulerNextDueMs() const {
    if (!retryWaiting_.load()) return 0;
    // Bounded: a task's own clock (a test's) may run apart from this one.
    const int32_t left = int32_t(retryDue_.load() - GetTickCount());
    return uint32_t(std::clamp<int32_t>(left, 1, 60000));
}

bool TTaskManager::SchedulerMayRest() {
    if (!tasksAtRest_.load() || receiveQueue_.ReadyCount() > 0 || sendQueue_.ReadyCount() > 0) return false;
    auto guard = LockUploadList();
    return uploads_.empty();
}

TTaskManager::TPumpErase TTaskManager::pumpTask(TDownTask& task) {
    task.UpdateStatistics();
    task.CheckAnnounce();
    const uint8_t state = task.State();
    if (task.DeletedWhileVerifying() && task.FinishDone() && state != tsVerifying) {
        // Deleted while it verified: its finish step removed its line and files.
        return TPumpErase::AsEntrySays;
    }
    switch (state) {
        case tsInit: {
            uint8_t taskType = 0;
            {
                TTaskLock lock{task};
                std::lock_guard taskGuard(lock);
                taskType = task.Storage().Param.TaskType;
            }
            if (taskType == 1) {
                task.BeginResolveIfDue(kResolveRetryMs);
            } else if (task.FilesCreated()) {
                // Checked and moved under one hold: only a task still initialising begins to seek.
                TTaskLock lock{task};
                std::lock_guard taskGuard(lock);
                if (task.State() == tsInit) task.Move(TTaskEvent::Seek);
            } else {
                // A link task that waited for a slot gets its files now; one that cannot have them
                // fails instead of being tried again every step. The save syncs: the settler does it,
                // when the index saved at the add does not already lead a restart to these files.
                std::string previousIndex;
                bool saveDue = false;
                const bool created = task.CreateFilesUnsaved(previousIndex, saveDue);
                if (saveDue)
                    settler_.Post(&task, [task = task.shared_from_this(), previousIndex] {
                        RunGuarded("TTaskManager.CreateFiles", [&] {
                            if (task->CreationSaveNeeded(previousIndex))
                                task->UpdateTaskList(false, false, previousIndex);
                        });
                    });
                if (!created && task.State() == tsInit) task.StorageFailed(kCannotCreateText);
            }
            break;
        }
        case tsConnecting:
        case tsDownloading:
            if (task.BlockBudget() > 0) task.DrainBlockQueue();
            ManageTaskSources(task);
            break;
        case tsFinished:
            if (task.FinishDone() && (DeleteOnCompleted() || task.Record().DownType == 1))
                return TPumpErase::Notify;
            break;
        default:
            break;
    }
    return TPumpErase::No;
}

void TTaskManager::startWaitingTasks(const std::vector<std::shared_ptr<TDownTask>>& waiting) {
    const std::atomic<bool>* stop = StopFlag();
    for (const std::shared_ptr<TDownTask>& candidate : waiting) {
        if (stop && stop->load()) return;
        if (RunningCount() >= MaxDownTaskCount()) return;
        TDownTask& task = *candidate;
        // Checked and moved under one hold of its lock: one stopped or deleted since it was picked (after
        // the list's lock) stays so.
        TTaskLock lock{task};
        std::lock_guard taskGuard(lock);
        if (task.State() != tsWaiting) continue;
        const uint8_t taskType = task.Storage().Param.TaskType;
        task.ResetSourceSearch();
        task.Move(taskType == 0 && task.FilesCreated() ? TTaskEvent::Seek : TTaskEvent::Start);
    }
}

void TTaskManager::SecondTick() {
    ResetBandwidthBudgets();
    queueReturnsOfMissingTasks();
    // Content hashes change under their tasks' locks (a look-up answer, a resolution): the table
    // follows within a second, and the slow way covers the meantime.
    routesDirty_ = true;
    auto guard = LockTaskList();
    for (size_t i = tasks_.size(); i-- > 0;) {
        TTaskEntry& e = tasks_[i];
        if (!e.Task) {
            std::lock_guard shape(shapeLock_);
            tasks_.erase(tasks_.begin() + std::ptrdiff_t(i));
            continue;
        }
        e.Task->RefillBudgets();
        TTaskPaths paths = pathsOf(*e.Task, false);
        if (!paths.Destination.empty() || !paths.Index.empty()) {
            std::lock_guard shape(shapeLock_);
            e.Paths = std::move(paths);
        }
    }
}

void TTaskManager::ResetBandwidthBudgets() {
    const int32_t down = MaxDownBandwide();
    const int32_t up = MaxUpBandwide();
    RefillBudget(downBudget_, down);
    upBudget_.exchange(up > 0 ? up : INT32_MAX);
}

bool TTaskManager::QueueRawDatagram(const uint8_t* bytes, int32_t length, uint32_t peerIp,
                                    uint16_t peerPort) {
    if (!Active() || !bytes || length < 0 || length > kRawPayloadMax) return false;
    if (takeRoutedBlock(bytes, length, peerIp, peerPort)) return true;
    void* block = nullptr;
    if (!receiveQueue_.AllocBuffer(block)) return false;
    writeEntry(block, peerIp, peerPort, bytes, length);
    if (!receiveQueue_.PushReady(block)) {
        receiveQueue_.FreeBuffer(block);
        return false;
    }
    schedulerWake_.Wake();
    return true;
}

bool TTaskManager::takeRoutedBlock(const uint8_t* bytes, int32_t length, uint32_t peerIp, uint16_t peerPort) {
    constexpr int32_t kHead = kBlockDatagramHead - 5;
    // Blocks already waiting for the budget keep their place: the queue goes first.
    if (length < kHead || GetLE(bytes + 20, 4) == 0 || receiveQueue_.ReadyCount() > 0) return false;
    const TBlockRoutes::TView routes = routes_.Read();
    TDownTask* task = routes.Find(bytes, bytes[24] == 2);
    if (!task || !task->FilesCreated()) return false;
    if (downBudget_.fetch_sub(1) <= 0) {
        downBudget_.fetch_add(1);
        return false;
    }
    HandBlockToTask(*task, peerIp, peerPort, bytes, length);
    return true;
}

void TTaskManager::DrainReceiveQueue() {
    while (Active() && !(scheduler_ && scheduler_->Terminated()) && downBudget_.load() > 0) {
        void* block = nullptr;
        if (!receiveQueue_.PopReady(block)) return;
        downBudget_.fetch_sub(1);
        uint32_t ip = 0;
        uint16_t port = 0;
        const uint8_t* payload = nullptr;
        int32_t length = 0;
        readEntry(block, ip, port, payload, length);
        // The head alone is read here: nothing of the block is copied on its way to the task.
        constexpr int32_t kHead = kBlockDatagramHead - 5;
        if (length >= kHead && GetLE(payload + 20, 4) != 0) {
            TSHA1Digest hash{};
            std::copy(payload, payload + hash.size(), hash.begin());
            std::shared_ptr<TDownTask> task;
            {
                // Found under the list's lock, handed the block after it (a last reference goes here,
                // with no lock held).
                auto guard = LockTaskList();
                const bool zero = std::all_of(hash.begin(), hash.end(), [](uint8_t b) { return b == 0; });
                task = zero ? nullptr : FindTaskByHash(hash);
                // A task without a key text has no key hash to match.
                if (!task && payload[24] == 2) {
                    for (auto it = tasks_.rbegin(); it != tasks_.rend() && !task; ++it)
                        if (!it->Task->KeyText().empty() && SHA1DigestEqual(it->Task->KeyHash(), hash))
                            task = it->Task;
                }
            }
            if (task && task->FilesCreated()) {
                // The routing table missed it: it is rebuilt at the next step.
                routesDirty_ = true;
                HandBlockToTask(*task, ip, port, payload, length);
            }
        }
        receiveQueue_.FreeBuffer(block);
    }
}

bool TTaskManager::SendMessage(uint32_t peerIp, uint16_t peerPort, const uint8_t* bytes, int32_t length) {
    if (!OnUDPSendBuffer) return false;
    bool sent = false;
    RunGuarded("TTaskManager.SendMessage",
               [&] { sent = OnUDPSendBuffer(*this, peerIp, peerPort, bytes, length, true); });
    return sent;
}

bool TTaskManager::SendRawDatagram(uint32_t peerIp, uint16_t peerPort, const uint8_t* bytes, int32_t length) {
    return sendRawDatagram(peerIp, peerPort, bytes, length, nullptr);
}

bool TTaskManager::sendRawDatagram(uint32_t peerIp, uint16_t peerPort, const uint8_t* bytes, int32_t length,
                                   TRawBatch* batch) {
    if (!bytes || length < 0) return false;
    const bool local = peerIp != 0 && peerIp == SessionIdentity().OutsideIp;
    if (local || upBudget_.fetch_sub(1) - 1 >= 0) {
        if (batch && batch->Ip == peerIp && batch->Port == peerPort && batch->Count < TRawBatch::kMax &&
            length <= int32_t(batch->Bytes[0].size())) {
            const auto at = size_t(batch->Count++);
            std::memcpy(batch->Bytes[at].data(), bytes, size_t(length));
            batch->Length[at] = length;
            return true;
        }
        if (!OnUDPSendBuffer) return false;
        bool sent = false;
        RunGuarded("TTaskManager.SendRawDatagram",
                   [&] { sent = OnUDPSendBuffer(*this, peerIp, peerPort, bytes, length, false); });
        return sent;
    }
    if (length > kRawPayloadMax) return false;
    void* block = nullptr;
    if (!sendQueue_.AllocBuffer(block)) return false;
    writeEntry(block, peerIp, peerPort, bytes, length);
    if (!sendQueue_.PushReady(block)) {
        sendQueue_.FreeBuffer(block);
        return false;
    }
    schedulerWake_.Wake();
    return true;
}

void TTaskManager::flushBatch(TRawBatch& batch) {
    const int32_t count = batch.Count;
    batch.Count = 0;
    if (count == 0) return;
    std::array<TDatagramRef, TRawBatch::kMax> refs;
    for (int32_t i = 0; i < count; ++i)
        refs[size_t(i)] = {batch.Bytes[size_t(i)].data(), batch.Length[size_t(i)]};
    if (OnUDPSendRawBatch) {
        RunGuarded("TTaskManager.SendRawDatagram",
                   [&] { OnUDPSendRawBatch(*this, batch.Ip, batch.Port, refs.data(), count); });
        return;
    }
    if (!OnUDPSendBuffer) return;
    for (int32_t i = 0; i < count; ++i)
        RunGuarded("TTaskManager.SendRawDatagram", [&] {
            OnUDPSendBuffer(*this, batch.Ip, batch.Port, static_cast<const uint8_t*>(refs[size_t(i)].Data),
                            refs[size_t(i)].Length, false);
        });
}

void TTaskManager::DrainSendQueue() {
    while (Active()) {
        if (upBudget_.fetch_sub(1) - 1 <= 0) {
            upBudget_.fetch_add(1);
            return;
        }
        void* block = nullptr;
        if (!sendQueue_.PopReady(block)) {
            upBudget_.fetch_add(1);
            return;
        }
        uint32_t ip = 0;
        uint16_t port = 0;
        const uint8_t* bytes = nullptr;
        int32_t length = 0;
        readEntry(block, ip, port, bytes, length);
        if (OnUDPSendBuffer)
            RunGuarded("TTaskManager.DrainSendQueue",
                       [&] { OnUDPSendBuffer(*this, ip, port, bytes, length, false); });
        sendQueue_.FreeBuffer(block);
    }
}

void TTaskManager::DropIdleUploads() {
    const uint32_t now = GetTickCount();
    auto guard = LockUploadList();
    for (size_t i = uploads_.size(); i-- > 0;) {
        if (!uploads_[i]) {
            uploads_.erase(uploads_.begin() + std::ptrdiff_t(i));
            continue;
        }
        // Last activity may lie ahead (a new upload's grace): a signed difference.
        const int32_t idle = int32_t(now - uploads_[i]->LastActivity.load());
        if (idle <= int32_t(TUpTask::kIdleMs)) continue;
        std::unique_ptr<TUpTask> upload = std::move(uploads_[i]);
        uploads_.erase(uploads_.begin() + std::ptrdiff_t(i));
        if (OnDeleteUpTask)
            RunGuarded("TTaskManager.OnDeleteUpTask", [&] { OnDeleteUpTask(*this, *upload); });
    }
}

void TTaskManager::networkCheck(bool& lastUp) {
    // Read again only when the kernel reported an interface, address or route change.
    const bool up = networkWatch_.Connected();
    if (!up) networkDownChecks_.fetch_add(1);
    if (up && !lastUp) {
        // Started after the list's lock, each under its own, from the end of the list.
        std::vector<std::shared_ptr<TDownTask>> tasks = listedTasks();
        for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) {
            const uint8_t state = (*it)->State();
            if (state == tsInit || state == tsConnecting || state == tsDownloading)
                RunGuarded("TTaskManager.StartDownTask", [&] { (*it)->Restart(); });
        }
        parkReferences(tasks);
    }
    lastUp = up;
}

}  // namespace sorrel
