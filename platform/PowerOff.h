// Powering the machine off, as the automatic shutdown asks: a seam with the desktop's real one behind
// it (logind over D-Bus, in the client) and a recording one for tests, which never powers anything off.
//
// Contract: PowerOff asks once and answers once through `done`, on the caller's thread (at once or
// later); the caller never waits for the answer. accepted false means the request was refused or could
// not be made, with a reason a person can read.
#pragma once

#include <functional>
#include <string>

namespace sorrel {

class IPowerOff {
public:
    using TDone = std::function<void(bool accepted, const std::string& reason)>;
    virtual ~IPowerOff() = default;
    virtual void PowerOff(TDone done) = 0;
};

// Counts the requests and answers them at once, accepting unless told to refuse.
class TRecordingPowerOff : public IPowerOff {
public:
    void PowerOff(TDone done) override {
        ++Calls;
        done(!Refuse, Refuse ? RefuseReason : std::string());
    }
    int Calls = 0;
    bool Refuse = false;
    std::string RefuseReason = "refused";
};

}  // namespace sorrel
