/*
 * Runs the pick-code lookup on a TThreadEvent. run extracts the code and gives the order call a
 * breaker that records the HTTP client in use and reports stop requests. Abandon requests the stop
 * and disconnects the recorded client, under the same lock that Track takes.
 */
#include "client/links/PickCodeLookup.h"

#include "common/HTTPClient.h"
#include "common/Order.h"

namespace sorrel {

TPickCodeLookup::TPickCodeLookup(std::string pageAddress) : pageAddress_(std::move(pageAddress)) {
    thread_.OnExecute = [this](TThreadEvent&) { run(); };
    thread_.OnTerminate = [this](TThreadEvent&) {
        if (OnTerminate) OnTerminate(*this);
    };
}

TPickCodeLookup::~TPickCodeLookup() {
    Abandon();
    thread_.WaitFor();
}

bool TPickCodeLookup::Start() {
    return thread_.Start();
}

void TPickCodeLookup::Abandon() {
    thread_.RequestStop();
    // The lock keeps run from swapping the client between the null check and Disconnect.
    std::lock_guard guard(clientLock_);
    if (client_ != nullptr) client_->Disconnect();
}

void TPickCodeLookup::run() {
    const std::string code = GetPickCodeFromUrl(pageAddress_, true);
    // An address without a pick code ends the thread with found_ still false.
    if (code.empty()) return;
    TOrderBreak breaker;
    breaker.Track = [this](THTTPClient* client) {
        std::lock_guard guard(clientLock_);
        client_ = client;
    };
    breaker.Stopped = [this] { return thread_.StopRequested(); };
    answer_ = TNewDown{};
    // A stop requested during the call turns even a successful answer into not found.
    found_ = VarroDiskOrder().GetPickCodeInfo(code, answer_, breaker) && !thread_.StopRequested();
}

}  // namespace sorrel
