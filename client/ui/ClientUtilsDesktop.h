// The client's helpers that meet the desktop: the folder dialog, showing a file in the desktop's file
// manager, bringing a window to the front, and whether a window manager maximises windows.
//
// All run on the window thread. None waits on another program: the file manager is asked without
// waiting for its answer, and the opener runs detached; only the window system's own server is asked
// and answered at once.
#pragma once

#include <QString>
#include <string>

class QWidget;

namespace sorrel {

// Asks for a folder in a modal dialog owned by the owner (else the active window), titled with the title,
// listing folders only; it starts in the root folder when one is given and preselects the folder when
// that exists. A folder that does not exist is cleared first. The new style allows making folders in
// the dialog. True when a folder was chosen, which then replaces the folder argument.
bool SelectFolder(const QString& title, const QString& root, QString& folder, bool newStyle,
                  QWidget* owner = nullptr);

// Where OpenFolderAndSelectFile turns. Tests replace the opener.
struct TFolderOpener {
    // The desktop's file manager on the session bus (org.freedesktop.FileManager1), when it is there.
    bool UseFileManagerBus = true;
    // Opens a folder given as its only argument; looked up in PATH unless absolute.
    std::string Opener = "xdg-open";
    // How long the bus may take to say whether a file manager is there; a person's click waits for it.
    int BusAnswerMs = 2000;
};

// A file that exists: the file manager shows its folder with the file selected (ShowItems); without a
// file manager on the bus, or for a path that is no file, the opener opens the path's folder. False
// when neither could be asked.
bool OpenFolderAndSelectFile(const std::string& path, const TFolderOpener& how = {});

// From now on the window opens on the middle of its parent's window (inside that screen's free area)
// each time it is shown; once shown, it stays where the person puts it. A dialog that names no position
// of its own is placed by the window manager's rules, which put one opened from a frameless window at the
// screen's edge.
void CentreOnParent(QWidget& window);

// Raises the window and asks for it to be the active one. True when it is the active window now; the
// window system answers the request later (a window manager may refuse it), so a first call on an
// inactive window usually gives false. A hidden window is not shown. It does not run the event loop, so
// no queued work runs inside the caller.
bool ForceForegroundWindow(QWidget* window);

// Whether a window manager maximises the window when asked through the window's state: always under
// Wayland; under X, while a window manager that lists both maximised states runs (its check window
// alive); never offscreen or on an X server without one. Where one does, the window must not be sized
// by hand while maximised: the manager takes that as the window resizing itself and ends the state.
// Asks the X server (a few round trips) each time, as a window manager may come or go.
bool WindowManagerMaximises(const QWidget* window);

}  // namespace sorrel
