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
#include <string>
#include <vector>

#include "client/app/ClientCommands.h"
#include "client/app/SharedTaskMemory.h"
#include "common/SystemOptionUnit.h"
#include "platform/SingleInstance.h"

class QAction;
class QLabel;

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

    // A window message; the sender's result.
    int64_t HandleMessage(const TInstanceMessage& message);

    void HideAppToTrayIcon();
    void ShowAppWindow();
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
    // The window icon's menu, prepared for the current state: move and maximise greyed while
    // maximised, restore only while maximised, size always greyed.
    QMenu& SystemMenu() { return systemMenu_; }
    void PrepareSystemMenu();

    QString RecentUrls;
    bool HandOffInProgress() const { return handOffInProgress_; }
    QSystemTrayIcon& TrayIcon() { return tray_; }
    QMenu& TrayMenu() { return trayMenu_; }
    // The last balloon asked for (title, text), for the status parts and the tests.
    QString LastBalloonTitle, LastBalloonText;
    // When the service stops with the client: the program whose leftover processes are ended.
    std::string ServiceProgram;

signals:
    // Asked to end the application now (the close-now message, a session end).
    void QuitRequested();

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
    void updateShowHideCheck();
    void swapMaxButtons(bool maximised);
    void saveFramePosition();
    void writeIni(const char* section, const char* key, const std::string& value);

    IClientCommands& commands_;
    TSystemParam& settings_;
    TSharedTaskMemory* block_;
    TSkinPanel* frame_ = nullptr;
    QWidget* pages_ = nullptr;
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
    bool quietClose_ = false;
    bool updateRunning_ = false;
    bool handOffInProgress_ = false;
    bool firstHide_ = true;
    bool statusStarted_ = false;
    bool centred_ = false;
    bool framing_ = false;  // a system move or resize began; its end writes the position
};

}  // namespace sorrel
