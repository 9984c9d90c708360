// Job threads and the job list. Every add and get-all runs on a thread of its own (CUpnpThread); the job
// list keeps them until they are stopped, and drops the finished ones whenever a new job starts.
//
// Threads: a job stops cooperatively: Stop asks it to stop (its waits look every 10 ms), then joins it.
// The callback runs only when the job was not asked to stop, so once StopAllJobs has returned no callback
// of the jobs it stopped runs any more. StopAllJobs called on a job's own thread (from its callback)
// stops and joins every other job and leaves its own, already asked to stop, to be joined later.
// Lock: the job list's lock is held only to take entries in or out, never while joining.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "upnp/UpnpNat.h"

namespace sorrel::upnp {

// The interface of a worker.
class IRunable {
public:
    virtual ~IRunable() = default;
    virtual bool Start() = 0;
    virtual bool Signal() = 0;
    virtual bool WaitFor(uint32_t milliseconds) = 0;
    virtual void Stop() = 0;

protected:
    virtual uint32_t Run(std::stop_token) { return 0; }
};

// Holds the thread; joins it when destroyed (never from the thread itself).
class CSimpleThread {
public:
    CSimpleThread() = default;
    ~CSimpleThread() { Join(); }
    CSimpleThread(const CSimpleThread&) = delete;
    CSimpleThread& operator=(const CSimpleThread&) = delete;

    template <typename F>
    void Launch(F&& body) {
        thread_ = std::jthread(std::forward<F>(body));
    }
    void RequestStop() { thread_.request_stop(); }
    bool Exists() const { return thread_.joinable(); }
    bool IsCurrent() const { return thread_.get_id() == std::this_thread::get_id(); }
    // False when called on the thread itself, which then stays to be joined later.
    bool Join();

private:
    std::jthread thread_;
};

// A run-once worker: Start runs Run on a new thread.
class CSThread : public IRunable {
public:
    enum TState : int32_t { Idle = 0, Running = 1 };

    ~CSThread() override;
    bool Start() override;
    // Sets the done event while the thread runs.
    bool Signal() override;
    // True when the done event is set within the time.
    bool WaitFor(uint32_t milliseconds) override;
    // Asks the thread to stop and joins it (unless called on the thread itself).
    void Stop() override;

    TState State() const { return state_; }
    bool Finished() const { return finished_; }
    bool OnOwnThread() const { return thread_.IsCurrent(); }

private:
    void ThreadProc(std::stop_token stop);

    std::atomic<TState> state_{Idle};
    std::atomic<bool> finished_{false};  // the thread has left Run and will end at once
    std::mutex doneLock_;
    std::condition_variable doneEvent_;
    bool done_ = false;
    CSimpleThread thread_;
};

// The record of a get-all job.
struct TGetAllRecord {
    UPNP_JOB_CALLBACK Callback = nullptr;
    uint32_t UserData = 0;
};

// One job: its kind (0 add, 2 get-all), its record, and what it works on.
class CUpnpThread : public CSThread {
public:
    CUpnpThread(CUpnpNatManager& manager, const std::atomic<bool>& running, UPNP_MAPPING_ENTRY add);
    CUpnpThread(CUpnpNatManager& manager, const std::atomic<bool>& running, TGetAllRecord getAll);
    ~CUpnpThread() override;

    int16_t Kind() const { return kind_; }

protected:
    uint32_t Run(std::stop_token stop) override;

private:
    CUpnpNatManager& manager_;
    const std::atomic<bool>& running_;
    int16_t kind_;
    UPNP_MAPPING_ENTRY add_;
    TGetAllRecord getAll_;
};

class TJobList {
public:
    ~TJobList() { StopAllJobs(); }
    // Drops finished jobs, appends the new one and starts it; false when its thread could not start.
    bool StartJob(std::unique_ptr<CUpnpThread> job);
    void StopAllJobs();
    size_t Count() const;

private:
    mutable std::mutex lock_;
    std::vector<std::unique_ptr<CUpnpThread>> jobs_;
};

}  // namespace sorrel::upnp
