/*
 * Runs the server session's keep-alive on its own thread, one round per interval, until it is
 * terminated or the shared stop flag is set. Terminate sets the flag under the lock, wakes the
 * waiter and cancels the session. WaitFor terminates and then joins.
 */
#include "service/KeepLiveThread.h"

#include <algorithm>
#include <chrono>

#include "service/ServerSession.h"

namespace sorrel {

TKeepLiveThread::TKeepLiveThread(TServerSession& session, const std::atomic<bool>* stopFlag)
    : session_(session), stopFlag_(stopFlag) {}

TKeepLiveThread::~TKeepLiveThread() {
    WaitFor();
}

void TKeepLiveThread::Start() {
    // Once the thread is terminated it is never started again.
    if (thread_.joinable() || terminated_.load()) return;
    running_ = true;
    thread_ = std::thread([this] {
        Execute();
        running_ = false;
    });
}

void TKeepLiveThread::Terminate() {
    {
        std::lock_guard guard(lock_);
        terminated_ = true;
    }
    wake_.notify_all();
    // Cancelling the session cuts short a keep-alive round that is still in progress.
    session_.Cancel();
}

void TKeepLiveThread::WaitFor() {
    Terminate();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool TKeepLiveThread::stopped() const {
    return terminated_.load() || (stopFlag_ != nullptr && stopFlag_->load());
}

void TKeepLiveThread::Execute() {
    while (!stopped()) {
        try {
            session_.KeepAlive();
        } catch (...) {
            // A round that failed is a round without answer; the next one tries again.
        }
        // Failed rounds are counted too.
        ++rounds_;
        if (!WaitInterval()) break;
    }
}

bool TKeepLiveThread::WaitInterval() {
    const uint32_t interval = session_.KeepAliveInterval();
    // The external stop flag never notifies, so the wait is split into slices. With an interval of
    // 1000 and a slice of 300, it waits 300, 300, 300 and then 100.
    const uint32_t slice = std::max<uint32_t>(session_.Options().SliceMs, 1);
    std::unique_lock guard(lock_);
    for (uint32_t waited = 0; waited < interval; waited += slice) {
        if (wake_.wait_for(guard, std::chrono::milliseconds(std::min(slice, interval - waited)),
                           [this] { return stopped(); }))
            return false;
    }
    return !stopped();
}

}  // namespace sorrel
