// TFlowWindow: the small window that floats on the desktop while the ShowFlowWind setting is on. A link
// dragged onto it from a browser is added through the new-task dialog; while tasks run the main window's
// poll feeds it one task at a time, and it draws that task's speed as a graph of 36 columns (the newest
// at the right, 360 KB/s full scale) under the task's progress; a double click opens the main window,
// another button than the left opens the tray menu, and dragging it moves it (its place is kept in
// Syscfg.ini, section FlowWindow).
//
// Failure contract: a drop whose text is no download address (IsDownloadUrl: a local path, a javascript:
// address, control characters...) adds nothing and the drag shows that it is refused. A position that
// cannot be written leaves the old one in the file. Where the desktop cannot place windows or keep them
// on top (Wayland), the window still takes drops and shows progress; it is placed by the desktop and its
// position is neither read nor saved, since nothing true could be saved.
//
// Window thread only. The main window owns it and may delete it at any time (it closes itself on close).
#pragma once

#include <QImage>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/window/FlowDrop.h"

class QLabel;
class QMenu;

namespace sorrel {

class IClientCommands;

class TFlowWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSide = 48;
    static constexpr int kColumns = 36;
    static constexpr int64_t kFullScale = 368640;  // bytes a second for a full column
    static constexpr int kFullHeight = 35;
    static constexpr int kGraphLeft = 4;
    static constexpr int kGraphBottom = 40;
    static constexpr uint32_t kGraphColour = 0xDDA175;       // 0x00BBGGRR
    static constexpr uint32_t kBackgroundColour = 0xECFCFF;  // 0x00BBGGRR
    static constexpr int kDefaultTop = 55;
    static constexpr int kRightMargin = 100;

    // Placed as Syscfg.ini (settingsFile) says, or at the defaults; shows nothing until shown.
    TFlowWindow(IClientCommands& commands, std::string settingsFile, QWidget* parent = nullptr);
    ~TFlowWindow() override;

    // The idle picture (0) or the busy background (1) over the window's background; hides the label.
    void ShowIcon(int index);
    // The busy view: the task's speed history moved on by this speed, and its progress text with "%".
    void ShowTaskProgress(uint32_t task, int64_t speed, const QString& progress);
    // Forgets a task's speed history (the main window deletes the task).
    void RemoveTaskHistory(uint32_t task);
    // The new-task dialog on an empty address.
    void actNewTaskExecute();

    // The column heights that the next progress of the task moves on from, oldest first; empty when the
    // task has none.
    std::vector<int32_t> TaskHistory(uint32_t task) const;
    // What the window shows now (under the label).
    const QImage& Picture() const { return canvas_; }
    // The screen under the window could be had for the background (else the plain colour is used).
    bool BackgroundGrabbed() const { return grabbed_; }
    // Whether the desktop lets a program place its windows (false on Wayland).
    static bool CanPlaceWindows();

    // The main window: shown on a double click; asked to show a page (1 downloading) after an add.
    std::function<void()> OnShowMainWindow;
    std::function<void(int page)> OnShowPage;
    // The menu that other buttons than the left open at the cursor (the tray menu).
    QPointer<QMenu> PopupMenu;

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct TSpeedHistory {
        uint32_t Task = 0;
        std::array<int32_t, kColumns> Heights{};
    };

    void placeFromSettings();
    void savePosition();
    // The screen under the window, darkened, as the background; the plain colour where none can be had.
    void takeBackground();
    void renderPictures();
    void showCanvas();
    void beginDrag(const QPointF& globalPos);
    void endOwnDrag();
    void popupMenu(const QPoint& globalPos);
    // The posted half of a drop: the add runs after the drag has ended.
    void flowDrop();

    IClientCommands& commands_;
    std::string settingsFile_;
    QLabel* Image1 = nullptr;
    QLabel* LabRave = nullptr;
    std::array<QImage, 2> ilMenuNormal_;
    QImage background_;
    QImage canvas_;
    bool grabbed_ = false;
    bool activated_ = false;
    std::vector<TSpeedHistory> histories_;
    TDroppedLink drop_;
    // A drag by the window system (its end is seen as the last of the moves) or by the window itself.
    bool systemMove_ = false;
    bool ownDrag_ = false;
    bool pressed_ = false;  // a drag button is down on the window; a move far enough starts the drag
    QPointF dragStart_;
    QPoint windowStart_;
    QTimer positionSave_;
};

}  // namespace sorrel
