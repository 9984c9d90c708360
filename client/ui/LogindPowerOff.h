// The real power-off: logind's Manager.PowerOff on the system bus, interactive, so the desktop may ask
// the person for the right to do it. The call is asynchronous; its answer comes on the window thread.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <string>

#include "platform/PowerOff.h"

namespace sorrel {

// The reason shown for a refused power-off, from the bus's error name and message.
std::string PowerOffRefusalText(const QString& errorName, const QString& message);

class TLogindPowerOff : public IPowerOff {
public:
    // Answers are dropped once the context object is gone.
    explicit TLogindPowerOff(QObject* context) : context_(context) {}
    void PowerOff(TDone done) override;

private:
    QPointer<QObject> context_;
};

}  // namespace sorrel
