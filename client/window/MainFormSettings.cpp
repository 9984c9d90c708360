/*
 * Applies the current system parameters to the window when the form's own-message signal carries
 * WM_APPLY_SETTINGS, and filters the form's events so a minimised window can go to the tray.
 * ApplySettings stores hideOnMinimize_, which eventFilter reads on each window-state change.
 * clipboardWatched_ keeps the last clipboard switch, so the monitor is toggled only when the
 * setting changes.
 */
#include "client/window/MainFormSettings.h"

#include <QAction>
#include <QEvent>
#include <QLabel>
#include <QTimer>

#include "client/channel/DataModulefrm.h"
#include "client/channel/MainFormMessages.h"
#include "client/window/MainForm.h"
#include "client/window/MainFormViews.h"
#include "platform/DebugLog.h"

namespace sorrel {

TMainFormSettings::TMainFormSettings(TDM& dm, TSorrelMainForm& form) : QObject(&form), dm_(dm), form_(form) {
    // Only WM_APPLY_SETTINGS is acted on; both message parameters are ignored.
    connect(&form_, &TSorrelMainForm::OwnMessage, this, [this](uint32_t msg, uint32_t, uint32_t) {
        if (msg == WM_APPLY_SETTINGS) ApplySettings();
    });
    form_.installEventFilter(this);
}

void TMainFormSettings::ApplySettings() {
    TSystemParam& settings = dm_.SystemParam();
    dm_.NotifySettingsChanged();
    const bool floating = settings.ShowFlowWind;
    if (TMainFormViews* views = form_.Views())
        if (QAction* action = views->Action("actShowFlowWindow")) action->setChecked(floating);
    if (SetFloatingWindow) SetFloatingWindow(floating);
    // The tray hint copies the title's text only when a label named lblTitle exists; otherwise it
    // stays as it was.
    if (auto* title = form_.findChild<QLabel*>("lblTitle")) form_.TrayIcon().setToolTip(title->text());
    // Only MinType 1 hides on minimise; any other value keeps the window on the taskbar.
    hideOnMinimize_ = settings.MinType == 1;
    if (settings.AddIERightMenu)
        settings.AddBrowserMenu();
    else
        settings.RemoveBrowserMenu();
    const bool watch = settings.WatchClipbord;
    // clipboardWatched_ starts false, so a first apply with WatchClipbord off does nothing, and
    // one with it on switches the monitor on.
    if (watch != clipboardWatched_) {
        clipboardWatched_ = watch;
        if (SetClipboardMonitor)
            SetClipboardMonitor(watch);
        else
            OutputDebugString(std::string("client: clipboard monitor ") + (watch ? "on" : "off") +
                              " (not part of this build)");
    }
}

bool TMainFormSettings::eventFilter(QObject* watched, QEvent* event) {
    // A window minimised by any means (its button, the window manager) goes to the tray when asked to.
    const bool tray = form_.TrayAvailable ? form_.TrayAvailable() : QSystemTrayIcon::isSystemTrayAvailable();
    if (watched == &form_ && event->type() == QEvent::WindowStateChange && hideOnMinimize_ && tray &&
        form_.isMinimized())
        QTimer::singleShot(0, &form_, [form = &form_] {
            if (form->isMinimized()) form->HideAppToTrayIcon();
        });
    // The event always goes on to the base filter; this filter never consumes it.
    return QObject::eventFilter(watched, event);
}

}  // namespace sorrel
