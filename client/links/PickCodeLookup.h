// TPickCodeLookup: asks the net-disk web service, on a thread of its own, what it knows of a file page
// (its pick-code information: name, SHA-1, mirrors).
//
// Threads: the owner sets OnTerminate and calls Start; Answer and Found are read only after OnTerminate
// has run (on the lookup thread). Abandon, from any thread, breaks the request in progress and ends the
// thread soon; the destructor abandons and waits, so the thread never outlives the object.
//
// Failure contract: no answer, a refusal or an answer that is not usable leaves Found false; nothing
// raises.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "common/Common.h"
#include "common/ThreadEventClass.h"

namespace sorrel {

class THTTPClient;

class TPickCodeLookup {
public:
    // pageAddress: a file-page address or a bare pick code.
    explicit TPickCodeLookup(std::string pageAddress);
    ~TPickCodeLookup();
    TPickCodeLookup(const TPickCodeLookup&) = delete;
    TPickCodeLookup& operator=(const TPickCodeLookup&) = delete;

    std::function<void(TPickCodeLookup& sender)> OnTerminate;

    bool Start();
    void Abandon();
    bool Abandoned() const { return thread_.StopRequested(); }
    bool Finished() const { return thread_.Finished(); }

    bool Found() const { return found_; }
    const TNewDown& Answer() const { return answer_; }

private:
    void run();

    const std::string pageAddress_;
    TNewDown answer_{};
    bool found_ = false;
    std::mutex clientLock_;
    THTTPClient* client_ = nullptr;  // guarded by clientLock_; the request in progress
    // Last: joined first.
    TThreadEvent thread_;
};

}  // namespace sorrel
