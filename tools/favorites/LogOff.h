// Ending the user's desktop session so that a changed Favorites folder takes effect. The page gets
// an implementation handed in; tests give a recording one, so no test ever ends a session.
#pragma once

#include <string>

namespace caskel {

class TLogOff {
public:
    virtual ~TLogOff() = default;
    // False with a reason when the session could not be ended.
    virtual bool LogOff(std::string& error) = 0;
};

// logind: "loginctl terminate-session" for $XDG_SESSION_ID, run by argument list.
class TLogindLogOff : public TLogOff {
public:
    bool LogOff(std::string& error) override;
};

}  // namespace caskel
