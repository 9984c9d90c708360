#include "common/ThreadEventClass.h"

namespace sorrel {

TThreadEvent::~TThreadEvent() {
    RequestStop();
    WaitFor();
}

bool TThreadEvent::Start() {
    if (thread_.joinable() || finished_.load()) return false;
    thread_ = std::thread([this] {
        if (OnExecute) OnExecute(*this);
        if (OnTerminate) OnTerminate(*this);
        finished_.store(true, std::memory_order_release);
    });
    return true;
}

void TThreadEvent::WaitFor() {
    if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
    thread_.join();
}

}  // namespace sorrel
