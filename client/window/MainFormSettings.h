// Applying the settings in the main window (WM_APPLY_SETTINGS, from the options dialog and once at
// start): the service is told to reload (217), the floating-window switch follows ShowFlowWind, the
// tray's hint becomes the title's text and minimising hides the window to the tray exactly when MinType
// is 1, the browser menu entries are added or removed as AddIERightMenu says, and the clipboard monitor
// is switched on or off as WatchClipbord says (only on a change).
//
// Window thread only.
#pragma once

#include <QObject>
#include <functional>

namespace sorrel {

class TDM;
class TSorrelMainForm;

class TMainFormSettings : public QObject {
    Q_OBJECT
public:
    TMainFormSettings(TDM& dm, TSorrelMainForm& form);

    void ApplySettings();
    bool HideOnMinimize() const { return hideOnMinimize_; }
    bool ClipboardWatched() const { return clipboardWatched_; }

    // The clipboard monitor's switch. Unset: the monitor is not part of this build and nothing happens
    // but a debug line.
    std::function<void(bool on)> SetClipboardMonitor;
    // The floating window's switch (TMainFormFlow::ShowFlowWindow); unset, only the action's check follows.
    std::function<void(bool show)> SetFloatingWindow;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    TDM& dm_;
    TSorrelMainForm& form_;
    bool hideOnMinimize_ = false;
    bool clipboardWatched_ = false;
};

}  // namespace sorrel
