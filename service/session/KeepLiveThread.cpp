#include "service/session/KeepLiveThread.h"

#include <chrono>

#include "service/session/ServerSession.h"

namespace sorrel {

TKeepLiveThread::TKeepLiveThread(TServerSession& session, const std::atomic<bool>* stopFlag)
    : session_(session), stopFlag_(stopFlag) {}

TKeepLiveThread::~TKeepLiveThread() {
    WaitFor();
}

void TKeepLiveThread::Start() {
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
    session_.Cancel();
}

void TKeepLiveThread::WaitFor() {
    Terminate();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TKeepLiveThread::ServerChanged() {
    {
        std::lock_guard guard(lock_);
        poked_ = true;
    }
    wake_.notify_all();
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
        ++rounds_;
        if (!WaitInterval()) break;
    }
}

bool TKeepLiveThread::WaitInterval() {
    const auto due =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(session_.KeepAliveInterval());
    std::unique_lock guard(lock_);
    const auto woken = [this] { return stopped() || poked_; };
    for (;;) {
        // A round without a server would find nothing to do: sleep until one is set instead of waking
        // every interval for nothing.
        const bool serverless = !session_.ServerSet();
        if (serverless) {
            waitingForServer_ = true;
            wake_.wait(guard, woken);
            waitingForServer_ = false;
        } else if (!wake_.wait_until(guard, due, woken)) {
            return !stopped();  // due
        }
        if (stopped()) return false;
        poked_ = false;
        // A server that appeared while none was set gets its round at once; any other change waits
        // for the due time.
        if (serverless && session_.ServerSet()) return true;
    }
}

}  // namespace sorrel
