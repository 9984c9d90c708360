// TSorrelMainForm: the client's borderless main window: its frame (moved by the top strip, resized at
// its edges through the window system), the messages it answers from other programs and from itself,
// the two link hand-offs (copy-data texts and the shared block), the tray icon and the close logic.
//
// Everything runs on the window thread. Outside input (copy-data texts, the shared block) is read by
// its length and checked before use. A message that leads to a modal dialog is answered first and the
// dialog opened afterwards, so a sender never waits on a person.
#pragma once

#include <QMenu>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "client/ui/ClientCommands.h"
#include "client/ui/SharedTaskMemory.h"
#include "common/SystemOptionUnit.h"
#include "platform/SingleInstance.h"

class QAction;
class QLabel;
class QScreen;

namespace sorrel {

class TDM;
class TMainFormViews;
class TSkinButton;
class TSkinPanel;

class TSorrelMainForm : public QWidget {
    Q_OBJECT
public:
    // The block may be null (it could neither be opened nor created).
    TSorrelMainForm(IClientCommands& commands, TSystemParam& settings, TSharedTaskMemory* block,
                    QWidget* parent = nullptr);
    ~TSorrelMainForm() override;

    // The creation steps after the controls: register with the service, hand the program's own
    // arguments to itself, take a hand-off that already waits, restore the saved maximised state.
    void FormCreate(const QStringList& args);

    // The work area (page tree, task pages, detail tabs, actions and menus), polling the service
    // through the command module; before FormCreate. Null until attached.
    TMainFormViews* AttachViews(TDM& dm);
    TMainFormViews* Views() const { return views_; }
    // The strip at the window's foot where the account's login controls stand.
    QWidget* UserPanel() const { return userPanel_; }
    // The status line's place at the window's foot (TMainFormStatus fills it).
    QWidget* StatusPanel() const { return statusPanel_; }

    // A window message from another program; the sender's result. Only the messages other programs
    // may send are taken here.
    int64_t HandleMessage(const TInstanceMessage& message);
    // A message of the client's own parts (the command module's notices and watcher, the dialogs):
    // session, login and network state, page requests, settings. Never taken from outside.
    void HandleOwnMessage(uint32_t msg, uint32_t wParam, uint32_t lParam);

    // Without a system tray (TrayAvailable answers false) hiding to the tray minimises to the task bar.
    void HideAppToTrayIcon();
    // The first show at start-up: hidden stays hidden only while a tray can bring the window back.
    void ShowAtStart(bool hidden);
    void ShowAppWindow();
    // Brings the window up and adds the address with the new-task dialog (the clipboard monitor's way).
    void AddLink(const std::string& url);
    void RestoreApp();
    void MaximizeApp();
    void MinimizeApp();
    void ToggleMainWindow();
    void ShowBalloon(const QString& title, const QString& text);
    // The session ends: close at once without any question.
    void QueryEndSession();
    // The exit command of the menus: close without the close setting.
    void ExitApplication();

    // Border parts of a point for a panel of the given size (edge width 3).
    enum THitPart {
        htClient,
        htCaption,
        htLeft,
        htRight,
        htTop,
        htTopLeft,
        htTopRight,
        htBottom,
        htBottomLeft,
        htBottomRight
    };
    static THitPart BorderHitTest(int width, int height, int edge, QPoint point);
    static Qt::CursorShape BorderCursor(THitPart part);
    // A size asked for that is at least the work area's width and height becomes exactly the work area.
    static QSize FitResizeToWorkArea(QSize requested, QSize workArea);
    // A maximised window's rectangle: left and top at least the work area's, width and height at most
    // the work area's.
    static QRect KeepInsideWorkArea(QRect rect, QRect workArea);
    // The size the window first opens at: wide enough for every column of the task list, within the
    // work area (also its smallest size, on a screen smaller than that).
    void FitFirstSize(const QRect& workArea);
    // The window icon's menu, prepared for the current state: move and maximise greyed while
    // maximised, restore only while maximised, size always greyed.
    QMenu& SystemMenu() { return systemMenu_; }
    void PrepareSystemMenu();

    QString RecentUrls;
    // Whether the desktop shows a system tray now; unset asks Qt. Tests answer for it.
    std::function<bool()> TrayAvailable;
    bool HandOffInProgress() const { return handOffInProgress_; }
    QSystemTrayIcon& TrayIcon() { return tray_; }
    QMenu& TrayMenu() { return trayMenu_; }
    // The last balloon asked for (title, text), for the status parts and the tests.
    QString LastBalloonTitle, LastBalloonText;
    // When the service stops with the client: the program and the data folder of the service that is
    // ended when it is still there (a service of another data folder is left running).
    std::string ServiceProgram;
    std::string ServiceDataDir;

signals:
    // Asked to end the application now (the close-now message, a session end).
    void QuitRequested();
    // A page of the task views is asked for: 1 downloading, 3 finished.
    void ShowPage(int page);
    // Own messages that the status and login parts answer (login, session and network state, login
    // done, apply settings).
    void OwnMessage(uint32_t msg, uint32_t wParam, uint32_t lParam);

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildFrame();
    void buildTray();
    int64_t copyData(const TInstanceMessage& message);
    int64_t sharedTask(uint64_t kind, const std::vector<uint8_t>* copy);
    void sharedTaskSecondStage(uint8_t kind, const std::vector<uint8_t>& copy);
    void registerSharedTaskWindow();
    void addTask(const TDownTaskParam& param);
    bool closeQuery();
    // The running-tasks question before exiting; `running` the service's count (0 without an answer).
    bool confirmExitWhileRunning(int running);
    bool trayAvailable() const;
    void updateShowHideCheck();
    void swapMaxButtons(bool maximised);
    void saveFramePosition();
    void writeIni(const char* section, const char* key, const std::string& value);
    void watchScreen(QScreen* screen);
    void fitMaximisedToWorkArea();
    void keepInsideWorkArea();
    void setWindowGeometry(const QRect& rect);
    // The size a window starts from before it is fitted to its columns and the work area.
    static constexpr QSize kFirstSize{800, 600};
    void noteNormalGeometry();

    IClientCommands& commands_;
    TSystemParam& settings_;
    TSharedTaskMemory* block_;
    TSkinPanel* frame_ = nullptr;
    QWidget* pages_ = nullptr;
    QWidget* statusPanel_ = nullptr;
    QWidget* userPanel_ = nullptr;
    TMainFormViews* views_ = nullptr;
    QWidget* titleStrip_ = nullptr;
    QLabel* titleLabel_ = nullptr;
    QLabel* iconLabel_ = nullptr;
    QMenu systemMenu_;
    TSkinButton* btnMin_ = nullptr;
    TSkinButton* btnMax_ = nullptr;
    TSkinButton* btnRestore_ = nullptr;
    TSkinButton* btnClose_ = nullptr;
    QSystemTrayIcon tray_;
    QMenu trayMenu_;
    QAction* actShowHideMainForm_ = nullptr;
    QTimer positionSave_;
    bool exitFlag_ = false;
    // A close decided on waits for the service's running count (asked off the window thread); the
    // answer closes again with the decision kept.
    bool closeAsking_ = false;
    bool closeDecided_ = false;
    int closeRunning_ = -1;
    bool quietClose_ = false;
    bool updateRunning_ = false;
    bool handOffInProgress_ = false;
    bool firstHide_ = true;
    bool statusStarted_ = false;
    bool centred_ = false;
    bool framing_ = false;  // a system move or resize began; its end writes the position
    bool fitting_ = false;  // the window is being fitted to the work area
    // The size a person chose (maximised or not), kept apart from the window system's state: a window
    // manager may report a hidden or minimised window as not maximised.
    bool maximised_ = false;
    // Shown maximised and not yet reported maximised by the window manager (see changeEvent).
    bool maximising_ = false;
    // Minimised here and not yet reported minimised by the window manager (see changeEvent).
    bool minimising_ = false;
    // The last geometry of the normal (not maximised, not minimised) window; empty until there was one.
    QRect normalGeometry_;
    QMetaObject::Connection screenWatch_;
};

}  // namespace sorrel
