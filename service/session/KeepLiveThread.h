// TKeepLiveThread: runs the session's keep-alive rounds, one at once when started and then one after
// every interval (30 s for NAT types 1 to 3, else 60 s). While the session has no server to talk to it
// sleeps without a deadline until ServerChanged() reports one (then the round runs at once), so an
// idle service without servers never wakes for it.
//
// Stopping: Terminate() wakes the sleep at once and cancels the session's waiting request, so the
// thread ends within one transport wait slice. The program's stop flag gives no signal: it is seen
// after a round and whenever the sleep is woken. The destructor terminates and joins. The thread never
// frees itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace sorrel {

class TServerSession;

class TKeepLiveThread {
public:
    TKeepLiveThread(TServerSession& session, const std::atomic<bool>* stopFlag);
    ~TKeepLiveThread();
    TKeepLiveThread(const TKeepLiveThread&) = delete;
    TKeepLiveThread& operator=(const TKeepLiveThread&) = delete;

    // Starts the thread (once); its first round runs at once.
    void Start();
    // Asks the thread to end; returns at once.
    void Terminate();
    // Terminate, then wait for the thread.
    void WaitFor();
    bool Terminated() const { return terminated_.load(); }
    // Any thread: the session's servers may have changed (the settings were read again). Wakes a
    // thread that sleeps for want of a server; otherwise the next round stays at its due time.
    void ServerChanged();
    // Whether the thread sleeps until a server is set (for tests).
    bool WaitingForServer() const { return waitingForServer_.load(); }
    // Rounds finished so far, and whether the loop still runs (for diagnostics and tests).
    uint32_t Rounds() const { return rounds_.load(); }
    bool Running() const { return running_.load(); }

private:
    void Execute();
    // The pause after a round; false when it ended early on termination or the stop flag.
    bool WaitInterval();
    bool stopped() const;

    TServerSession& session_;
    const std::atomic<bool>* stopFlag_;
    std::atomic<bool> terminated_{false};
    std::atomic<uint32_t> rounds_{0};
    std::atomic<bool> running_{false};
    std::atomic<bool> waitingForServer_{false};
    std::mutex lock_;
    std::condition_variable wake_;
    bool poked_ = false;  // under lock_
    std::thread thread_;
};

}  // namespace sorrel
