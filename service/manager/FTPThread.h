// TFTPThread: the task manager's scheduler. Every 5 ms one scheduler step (TTaskManager::Pump) and,
// when the upload budget allows, the send queue; once a "second" (1000 ms unless the manager's test
// seam says otherwise) the budgets are refilled (SecondTick) and the network state is checked (tasks
// that were running restart when it comes back); every 2nd second idle uploads are dropped and every
// 30th the indexes of downloading tasks are saved.
//
// While no task runs (every task stopped or failed), no upload exists and both datagram queues are
// empty, a step would find nothing to do: the thread then rests until its next second unless the
// manager wakes it first (a task added or started, a datagram queued, an upload made), so an idle
// service costs no CPU and what arrives is still handled at once. Once two whole seconds have passed
// that way their work has nothing left to do either, and the thread rests until it is woken: an idle
// service does not wake at all. A wake after such a rest starts with a fresh second. A task waiting
// for its retry counts as at rest until the retry is due: the thread rests until then.
//
// Stopping: Terminate asks the loop to end and wakes its sleep; WaitFor joins. The owner joins it
// without holding the download-list lock (a step in progress needs that lock to finish). An
// exception in a step ends that step only and is reported by the host.
//
// The scheduler knows its owner only as a TSchedulerHost: the steps to run and when it may rest.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "common/CmdStreamClass.h"

namespace sorrel {

// The scheduler's sleep, owned by the task manager so that any thread may wake it whether or not a
// scheduler runs.
class TSchedulerWake {
public:
    // Any thread: something may need the next step now.
    void Wake();
    // Sets the flag under the sleep's lock and wakes the sleeper, so the flag is never missed.
    void SetAndNotify(std::atomic<bool>& flag);
    // Sleeps for the time, until ended() holds or until a Wake came after the last Arm; not counted as a
    // rest (work is running, the next step is due within the time anyway).
    void PauseFor(std::chrono::milliseconds time, const std::function<bool()>& ended);
    // Sleeps until the time, until ended() holds or until a Wake came after the last Arm.
    void RestUntil(std::chrono::steady_clock::time_point until, const std::function<bool()>& ended);
    // Sleeps until ended() holds or a Wake came after the last Arm, however long that takes.
    void RestUntilWoken(const std::function<bool()>& ended);
    // At the start of a step: wakes before it are served by that step.
    void Arm() { requested_.store(false); }
    uint64_t Rests() const { return rests_.load(); }
    // How many of them had no deadline.
    uint64_t Sleeps() const { return sleeps_.load(); }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    std::atomic<bool> requested_{false};
    std::atomic<bool> resting_{false};
    std::atomic<uint64_t> rests_{0};
    std::atomic<uint64_t> sleeps_{0};
};

// Wakes the scheduler when the scope ends: declared before a lock, it wakes after the lock is released
// and the change made under it is visible to the step it starts.
struct TWakeSchedulerOnExit {
    TSchedulerWake& Wake;
    ~TWakeSchedulerOnExit() { Wake.Wake(); }
};

// What the scheduler runs and asks (the task manager implements it). Every call but SchedulerWake and
// SchedulerStop comes from the scheduler's thread; a step's exception is reported by the host and ends
// only that step.
class TSchedulerHost {
public:
    virtual ~TSchedulerHost() = default;
    // The sleep any thread may wake.
    virtual TSchedulerWake& SchedulerWake() = 0;
    // The service's stop flag, or null.
    virtual const std::atomic<bool>* SchedulerStop() = 0;
    // The length of a "second" in ms.
    virtual uint32_t SchedulerSecond() const = 0;
    // The 5 ms step: one pass over the tasks, then the send queue when the upload budget allows.
    virtual void SchedulerStep() = 0;
    // The second's work: budgets refilled and the network checked (networkUp is the state last seen);
    // `pass` counts seconds modulo kIndexSaveEvery (idle uploads dropped every kIdleUploadEvery,
    // downloading tasks' indexes saved at 0).
    virtual void SchedulerSecondTick(bool& networkUp, int pass) = 0;
    // True when the last step found nothing to do: the scheduler may rest until its next second.
    virtual bool SchedulerMayRest() = 0;
    // Something waits that only the seconds notice (a missing folder): no rest without a deadline.
    virtual bool SchedulerWatching() const = 0;
    // The ms until a task's retry is due (the deadline of a rest that would have none); 0: none waits.
    virtual uint32_t SchedulerNextDueMs() const { return 0; }
};

class TFTPThread {
public:
    static constexpr uint32_t kPollMs = 5;
    static constexpr int kIdleUploadEvery = 2;
    static constexpr int kIndexSaveEvery = 30;
    // Seconds passed at rest after which the thread rests until woken.
    static constexpr int kQuietSecondsBeforeSleep = 2;

    explicit TFTPThread(TSchedulerHost& host);
    // Terminates and joins.
    ~TFTPThread();
    TFTPThread(const TFTPThread&) = delete;
    TFTPThread& operator=(const TFTPThread&) = delete;

    void Start();
    void Terminate();
    bool Terminated() const { return terminated_.load(); }
    void WaitFor();
    // Scratch for the peer code's replies; used only on this thread.
    TCmdStream& Scratch() { return scratch_; }

private:
    void execute();
    // Sleeps kPollMs or until terminated.
    void pause();
    // Until the tick count passes `last` + the second, unless woken or terminated.
    void rest(uint32_t last);
    // rest(), or without a deadline once enough seconds passed with nothing to do.
    void restAfter(uint32_t last, int quietSeconds);
    bool stopRequested() const;

    TSchedulerHost& host_;
    TCmdStream scratch_;
    std::atomic<bool> terminated_{false};
    std::thread thread_;
};

}  // namespace sorrel
