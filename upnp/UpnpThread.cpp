/*
 * Runs each UPnP add or get-all request on a thread of its own and keeps those threads in a locked
 * list. CSimpleThread owns the std::jthread, CSThread adds run state and a done event that WaitFor
 * blocks on, and CUpnpThread picks a job by kind and reports it through its callback. TJobList
 * starts jobs, reaps those that have finished, and stops them all.
 */
#include "upnp/UpnpThread.h"

#include <chrono>
#include <system_error>

#include "upnp/Jobs.h"

namespace sorrel::upnp {

bool CSimpleThread::Join() {
    if (!thread_.joinable()) return true;
    // Joining the current thread would throw with resource_deadlock_would_occur, so it is left
    // joinable instead.
    if (IsCurrent()) return false;
    thread_.join();
    return true;
}

CSThread::~CSThread() {
    Stop();
}

bool CSThread::Start() {
    // A job still running cannot start twice; an ended thread is joined before its slot is reused.
    if (thread_.Exists() && state_ == Running && !finished_) return false;
    thread_.Join();
    finished_ = false;
    {
        std::lock_guard lock(doneLock_);
        done_ = false;
    }
    try {
        // Set before Launch, so a very short run cannot set Idle first and then be overwritten
        // with Running.
        state_ = Running;
        thread_.Launch([this](std::stop_token stop) { ThreadProc(stop); });
    } catch (const std::system_error&) {
        state_ = Idle;
        finished_ = true;
        return false;
    }
    return true;
}

void CSThread::ThreadProc(std::stop_token stop) {
    Run(stop);
    state_ = Idle;
    // Finished is set before done_ is raised, so a woken waiter already sees it.
    finished_ = true;
    {
        std::lock_guard lock(doneLock_);
        done_ = true;
    }
    doneEvent_.notify_all();
}

bool CSThread::Signal() {
    if (state_ == Idle && !thread_.Exists()) return false;
    {
        std::lock_guard lock(doneLock_);
        done_ = true;
    }
    doneEvent_.notify_all();
    return true;
}

bool CSThread::WaitFor(uint32_t milliseconds) {
    std::unique_lock lock(doneLock_);
    // The predicate skips spurious wakeups; with 0 ms it returns done_ as it is now.
    return doneEvent_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return done_; });
}

void CSThread::Stop() {
    thread_.RequestStop();
    // From the job's own thread Join fails, so the state stays Running.
    if (thread_.Join()) state_ = Idle;
}

CUpnpThread::CUpnpThread(CUpnpNatManager& manager, const std::atomic<bool>& running, UPNP_MAPPING_ENTRY add)
    : manager_(manager), running_(running), kind_(0), add_(std::move(add)) {}

CUpnpThread::CUpnpThread(CUpnpNatManager& manager, const std::atomic<bool>& running, TGetAllRecord getAll)
    : manager_(manager), running_(running), kind_(2), getAll_(getAll) {}

CUpnpThread::~CUpnpThread() {
    // The thread reads the records: it goes first.
    Stop();
}

uint32_t CUpnpThread::Run(std::stop_token stop) {
    const TWaitControl wait{&running_, stop};
    if (kind_ == 0) {
        const int32_t result = AddMappingJob(add_, manager_, wait);
        // No callback after a stop request, which is why a stopped job never reports.
        if (add_.Callback != nullptr && !stop.stop_requested())
            add_.Callback(0, result, add_.ExternalPort, add_.UserData);
    } else {
        const int32_t count = GetAllMappingsJob(manager_, wait);
        if (getAll_.Callback != nullptr && !stop.stop_requested())
            getAll_.Callback(2, count, 0, getAll_.UserData);
    }
    return 0;
}

bool TJobList::StartJob(std::unique_ptr<CUpnpThread> job) {
    std::vector<std::unique_ptr<CUpnpThread>> finished;
    bool started = false;
    {
        std::lock_guard lock(lock_);
        for (auto it = jobs_.begin(); it != jobs_.end();) {
            // A job on the calling thread is kept, since destroying it would mean joining itself.
            if ((*it)->Finished() && !(*it)->OnOwnThread()) {
                finished.push_back(std::move(*it));
                it = jobs_.erase(it);
            } else {
                ++it;
            }
        }
        // Started while listed, so a StopAllJobs on another thread always finds a started job.
        started = job->Start();
        jobs_.push_back(std::move(job));
    }
    finished.clear();  // joins threads that have already ended, outside the lock
    return started;
}

void TJobList::StopAllJobs() {
    std::vector<std::unique_ptr<CUpnpThread>> taken;
    {
        std::lock_guard lock(lock_);
        // Emptying the list under the lock lets every stop and join run outside it.
        taken.swap(jobs_);
    }
    std::vector<std::unique_ptr<CUpnpThread>> own;
    for (auto& job : taken) {
        job->Stop();
        if (job->OnOwnThread()) own.push_back(std::move(job));  // asked to stop; joined later
    }
    taken.clear();
    // Jobs stopped from their own thread go back on the list, so a later StartJob or StopAllJobs
    // joins them.
    if (!own.empty()) {
        std::lock_guard lock(lock_);
        for (auto& job : own)
            jobs_.push_back(std::move(job));
    }
}

size_t TJobList::Count() const {
    std::lock_guard lock(lock_);
    return jobs_.size();
}

}  // namespace sorrel::upnp
