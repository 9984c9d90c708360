// The command module's request thread as window tests see it: SettleRequests waits until the requests
// handed to it have been asked and their answers taken on the window thread; TRequestGate holds it busy,
// as a poll stuck on a silent service holds it, until released.
#pragma once

#include <QCoreApplication>
#include <QTest>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "client/channel/DataModulefrm.h"

namespace sorrel::test {

// Every request handed over before the call has been asked, and its answer taken (a modal window the
// answer opens included).
inline bool SettleRequests(TDM& dm, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto reached = std::make_shared<std::atomic<bool>>(false);
    if (!dm.PostRequest([reached] { reached->store(true); })) return false;
    if (!QTest::qWaitFor([&reached] { return reached->load(); }, static_cast<int>(limit.count())))
        return false;
    // The answers were queued before the marker ran.
    QCoreApplication::processEvents();
    return true;
}

// Holds the request thread from construction until Release or destruction (so the module can always
// end): requests handed over meanwhile wait behind it.
class TRequestGate {
public:
    explicit TRequestGate(TDM& dm) {
        dm.PostRequest([opened = open_.get_future().share()] { opened.wait(); });
    }
    ~TRequestGate() { Release(); }
    TRequestGate(const TRequestGate&) = delete;
    TRequestGate& operator=(const TRequestGate&) = delete;

    void Release() {
        if (!released_.exchange(true)) open_.set_value();
    }

private:
    std::promise<void> open_;
    std::atomic<bool> released_{false};
};

}  // namespace sorrel::test
