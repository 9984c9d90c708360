/*
 * Runs OnExecute on its own thread, catches its failure into a guarded text, then runs OnTerminate
 * and marks the thread finished last.
 */
#include "common/ThreadEventClass.h"

#include "common/WorkerGuard.h"
#include "platform/WaitRules.h"

namespace sorrel {

TThreadEvent::~TThreadEvent() {
    RequestStop();
    WaitFor();
}

bool TThreadEvent::Start() {
    // finished_ also stays true after the thread has been joined, so a second Start is refused
    // either way.
    if (thread_.joinable() || finished_.load()) return false;
    thread_ = std::thread([this] {
        if (OnExecute)
            RunGuarded(
                "TThreadEvent", [this] { OnExecute(*this); },
                [this](const std::string& reason) {
                    std::lock_guard guard(failureLock_);
                    // An empty reason becomes "failed", so Failed reports true for every caught
                    // failure.
                    failure_ = reason.empty() ? "failed" : reason;
                });
        // OnTerminate runs even after a failed body; a failure inside it is caught but not
        // recorded.
        if (OnTerminate) RunGuarded("TThreadEvent.OnTerminate", [this] { OnTerminate(*this); });
        finished_.store(true, std::memory_order_release);
    });
    return true;
}

bool TThreadEvent::Failed() const {
    std::lock_guard guard(failureLock_);
    return !failure_.empty();
}

std::string TThreadEvent::FailureText() const {
    std::lock_guard guard(failureLock_);
    return failure_;
}

void TThreadEvent::WaitFor() {
    // Joining from the thread itself would never return, so that call is skipped.
    if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
    CheckedJoin(thread_, "A thread join");
}

}  // namespace sorrel
