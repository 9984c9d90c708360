// The main window's side of the floating window: it creates, shows and frees the window as the
// ShowFlowWind setting and the action actShowFlowWindow say (saving the setting when it changes), and
// feeds it from the poll of the task views: the idle picture while no task runs, else one downloading
// task at a time, each for about three ticks. A deleted task's speed history goes with it.
//
// Window thread only. The floating window may close itself; the reference to it then clears.
#pragma once

#include <QObject>
#include <QPointer>
#include <cstdint>

#include "client/channel/ServicePoll.h"

namespace sorrel {

class IClientCommands;
class TFlowWindow;
class TSorrelMainForm;
class TSystemParam;

class TMainFormFlow : public QObject {
    Q_OBJECT
public:
    // Hooks into the form's task views (attached before) and takes over actShowFlowWindow.
    TMainFormFlow(IClientCommands& commands, TSystemParam& settings, TSorrelMainForm& form);
    ~TMainFormFlow() override;

    // On: the window is created when there is none and shown; off: it is freed. The setting takes the
    // value (and Syscfg.ini with it) when it differs.
    void ShowFlowWindow(bool on);
    TFlowWindow* FlowWindow() const;
    // A tick's answers: the idle picture while nothing runs, else the row in hand to the window.
    void UpdateFlowWindow(const TPollSnapshot& snapshot);

private:
    void addToTick(TPollQuery& query) const;

    IClientCommands& commands_;
    TSystemParam& settings_;
    TSorrelMainForm& form_;
    QPointer<TFlowWindow> flow_;
    // The row the next tick starts from, and the ticks that move it on every third time.
    int32_t cursor_ = 0;
    int ticks_ = 0;
};

}  // namespace sorrel
