#include "client/window/frmFlowWindow.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QLinearGradient>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QScreen>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <utility>

#include "client/ui/ClientCommands.h"
#include "client/ui/widgets/WinColor.h"
#include "platform/IniFile.h"

namespace sorrel {
namespace {

constexpr const char* kSection = "FlowWindow";
constexpr int kOpacity = 230;
// How dark the screen under the window gets behind the pictures' transparent parts (of 255).
constexpr int kDarkening = 90;

// The window's own picture at any scale: a badge with a downward arrow into a tray.
void paintIdleIcon(QPainter& p) {
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient fill(0, 6, 0, 42);
    fill.setColorAt(0, QColor(0x5B, 0x9B, 0xE6));
    fill.setColorAt(1, QColor(0x2C, 0x68, 0xBE));
    p.setPen(QPen(QColor(0x24, 0x55, 0x9A), 1));
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(6.5, 6.5, 35, 35), 9, 9);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRect(QRectF(21, 12, 6, 12));
    QPainterPath head;
    head.moveTo(14, 22);
    head.lineTo(34, 22);
    head.lineTo(24, 32);
    head.closeSubpath();
    p.drawPath(head);
    p.drawRoundedRect(QRectF(13, 34, 22, 3), 1.5, 1.5);
}

// The busy view's panel: the graph's field with a base line and a faint half-scale line.
void paintBusyBackground(QPainter& p) {
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0xC9, 0xBE, 0x9C), 1));
    QColor panel = WinColor(TFlowWindow::kBackgroundColour);
    panel.setAlpha(215);
    p.setBrush(panel);
    p.drawRoundedRect(QRectF(1.5, 1.5, 45, 45), 5, 5);
    p.setRenderHint(QPainter::Antialiasing, false);
    const int bottom = TFlowWindow::kGraphBottom;
    const int left = TFlowWindow::kGraphLeft;
    const int right = left + TFlowWindow::kColumns - 1;
    p.setPen(QColor(0xE4, 0xDC, 0xC2));
    p.drawLine(left, bottom - TFlowWindow::kFullHeight / 2, right, bottom - TFlowWindow::kFullHeight / 2);
    p.setPen(QColor(0x9C, 0x8E, 0x6A));
    p.drawLine(left, bottom + 1, right, bottom + 1);
}

QImage pictureAt(qreal ratio, void (*paint)(QPainter&)) {
    const int side = int(std::ceil(TFlowWindow::kSide * ratio));
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    QPainter p(&image);
    paint(p);
    return image;
}

int clampedInt(int64_t value) {
    return int(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

}  // namespace

TFlowWindow::TFlowWindow(IClientCommands& commands, std::string settingsFile, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      commands_(commands),
      settingsFile_(std::move(settingsFile)) {
    setObjectName("TFlowWindow");
    setAttribute(Qt::WA_DeleteOnClose);
    // Shown beside the main window, it leaves the focus where it was.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFixedSize(kSide, kSide);
    setWindowOpacity(kOpacity / 255.0);
    setToolTip(QStringLiteral("VarroSorrel"));
    setAcceptDrops(true);

    Image1 = new QLabel(this);
    Image1->setObjectName("Image1");
    Image1->setGeometry(0, 0, kSide, kSide);
    Image1->setToolTip(QStringLiteral("Sorrel - Varro网盘专用客户端"));
    Image1->installEventFilter(this);

    LabRave = new QLabel(QStringLiteral("0.0%"), this);
    LabRave->setObjectName("LabRave");
    LabRave->setGeometry(0, 1, kSide, 14);
    LabRave->setAlignment(Qt::AlignCenter);
    QFont small = LabRave->font();
    small.setPixelSize(10);
    small.setBold(true);
    LabRave->setFont(small);
    LabRave->setStyleSheet(QStringLiteral("color: #2b3a55; background: transparent;"));
    LabRave->hide();
    LabRave->installEventFilter(this);

    positionSave_.setSingleShot(true);
    positionSave_.setInterval(300);
    connect(&positionSave_, &QTimer::timeout, this, [this] {
        systemMove_ = false;
        savePosition();
    });

    placeFromSettings();
    renderPictures();
    background_ = QImage(1, 1, QImage::Format_ARGB32_Premultiplied);
    background_.fill(WinColor(kBackgroundColour));
    ShowIcon(0);
}

TFlowWindow::~TFlowWindow() = default;

bool TFlowWindow::CanPlaceWindows() {
    return !QGuiApplication::platformName().startsWith(QStringLiteral("wayland"));
}

void TFlowWindow::placeFromSettings() {
    if (!CanPlaceWindows()) return;
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect desktop = screen != nullptr ? screen->geometry() : QRect(0, 0, 1024, 768);
    // A missing key, or one that is no number, takes its default.
    const TIniFile ini(settingsFile_);
    const int64_t left = ini.ReadInteger(kSection, "Left", desktop.x() + desktop.width() - kRightMargin);
    const int64_t top = ini.ReadInteger(kSection, "Top", desktop.y() + kDefaultTop);
    move(clampedInt(left), clampedInt(top));
}

void TFlowWindow::savePosition() {
    // Where the desktop places the window itself its position is unknown: nothing is written.
    if (!CanPlaceWindows()) return;
    TIniFile ini(settingsFile_);
    ini.WriteInteger(kSection, "Top", y());
    ini.WriteInteger(kSection, "Left", x());
}

void TFlowWindow::renderPictures() {
    const qreal ratio = devicePixelRatioF();
    ilMenuNormal_[0] = pictureAt(ratio, paintIdleIcon);
    ilMenuNormal_[1] = pictureAt(ratio, paintBusyBackground);
}

void TFlowWindow::takeBackground() {
    // Offscreen and Wayland give no picture of the screen; a null grab means the same.
    const QString platform = QGuiApplication::platformName();
    const bool grabbable = platform != QStringLiteral("offscreen") && platform != QStringLiteral("minimal") &&
                           !platform.startsWith(QStringLiteral("wayland"));
    QScreen* under = screen();
    QPixmap shot;
    if (grabbable && under != nullptr) {
        const QPoint at = pos() - under->geometry().topLeft();
        shot = under->grabWindow(0, at.x(), at.y(), kSide, kSide);
    }
    grabbed_ = !shot.isNull();
    if (!grabbed_) {
        background_ = QImage(1, 1, QImage::Format_ARGB32_Premultiplied);
        background_.fill(WinColor(kBackgroundColour));
        return;
    }
    background_ = shot.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter p(&background_);
    p.fillRect(background_.rect(), QColor(0, 0, 0, kDarkening));
}

void TFlowWindow::ShowIcon(int index) {
    if (LabRave->isVisible()) LabRave->hide();
    const qreal ratio = devicePixelRatioF();
    const int side = int(std::ceil(kSide * ratio));
    canvas_ = QImage(side, side, QImage::Format_ARGB32_Premultiplied);
    canvas_.setDevicePixelRatio(ratio);
    QPainter p(&canvas_);
    p.drawImage(QRectF(0, 0, kSide, kSide), background_);
    p.drawImage(QPointF(0, 0), ilMenuNormal_[size_t(std::clamp(index, 0, 1))]);
    p.end();
    showCanvas();
}

void TFlowWindow::showCanvas() {
    Image1->setPixmap(QPixmap::fromImage(canvas_));
}

void TFlowWindow::ShowTaskProgress(uint32_t task, int64_t speed, const QString& progress) {
    ShowIcon(1);
    speed = std::clamp<int64_t>(speed, 0, kFullScale);
    auto record = std::find_if(histories_.begin(), histories_.end(),
                               [task](const TSpeedHistory& h) { return h.Task == task; });
    if (record == histories_.end()) {
        histories_.push_back(TSpeedHistory{task, {}});
        record = std::prev(histories_.end());
    }
    std::array<int32_t, kColumns>& heights = record->Heights;
    heights.back() = int32_t(std::nearbyint(double(speed) / double(kFullScale) * kFullHeight));
    QPainter p(&canvas_);
    const QColor colour = WinColor(kGraphColour);
    // Each column a line from the base up by its height; the newest at the right.
    for (int i = 0; i < kColumns; ++i) {
        const int height = heights[size_t(i)];
        if (height > 0) p.fillRect(QRect(kGraphLeft + i, kGraphBottom + 1 - height, 1, height), colour);
    }
    p.end();
    // The history moves one column to the left for the next call; the newest column keeps its height.
    std::move(heights.begin() + 1, heights.end(), heights.begin());
    showCanvas();
    LabRave->setText(progress + QStringLiteral("%"));
    LabRave->show();
    LabRave->raise();
}

void TFlowWindow::RemoveTaskHistory(uint32_t task) {
    std::erase_if(histories_, [task](const TSpeedHistory& h) { return h.Task == task; });
}

std::vector<int32_t> TFlowWindow::TaskHistory(uint32_t task) const {
    for (const TSpeedHistory& h : histories_)
        if (h.Task == task) return {h.Heights.begin(), h.Heights.end()};
    return {};
}

void TFlowWindow::actNewTaskExecute() {
    commands_.AddDownTask(TDownTaskParam{}, {});
}

void TFlowWindow::showEvent(QShowEvent* event) {
    // The first showing: the screen it will cover becomes its background (taken before it is mapped).
    if (!activated_) {
        activated_ = true;
        renderPictures();
        takeBackground();
        ShowIcon(0);
    }
    QWidget::showEvent(event);
}

void TFlowWindow::resizeEvent(QResizeEvent* event) {
    // Rounded corners: the corner pixels are cut.
    QRegion shape(rect());
    const int r = width() - 1, b = height() - 1;
    for (const QPoint corner : {QPoint(0, 0), QPoint(r, 0), QPoint(0, b), QPoint(r, b)})
        shape -= QRegion(corner.x(), corner.y(), 1, 1);
    setMask(shape);
    QWidget::resizeEvent(event);
}

void TFlowWindow::moveEvent(QMoveEvent* event) {
    // A move by the window system ends with its last move event.
    if (systemMove_) positionSave_.start();
    QWidget::moveEvent(event);
}

void TFlowWindow::dragEnterEvent(QDragEnterEvent* event) {
    const QMimeData* data = event->mimeData();
    if (data != nullptr && DroppedLinkAccepted(ReadDroppedLink(*data)))
        event->acceptProposedAction();
    else
        event->ignore();
}

void TFlowWindow::dragMoveEvent(QDragMoveEvent* event) {
    const QMimeData* data = event->mimeData();
    if (data != nullptr && DroppedLinkAccepted(ReadDroppedLink(*data)))
        event->acceptProposedAction();
    else
        event->ignore();
}

void TFlowWindow::dropEvent(QDropEvent* event) {
    const QMimeData* data = event->mimeData();
    TDroppedLink link = data != nullptr ? ReadDroppedLink(*data) : TDroppedLink{};
    if (!DroppedLinkAccepted(link)) {
        event->ignore();
        return;
    }
    // Nothing is taken from the source (it keeps its data); the task is added once the drag is over.
    event->setDropAction(Qt::IgnoreAction);
    event->accept();
    drop_ = std::move(link);
    QMetaObject::invokeMethod(this, &TFlowWindow::flowDrop, Qt::QueuedConnection);
}

void TFlowWindow::flowDrop() {
    const TDroppedLink link = std::exchange(drop_, {});
    if (!DroppedLinkAccepted(link)) return;
    TDownTaskParam param;
    param.MainUrl = link.Address;
    param.LinkTitle = link.Title;
    // The new-task dialog runs its own loop, and the answer comes later: the window may be freed meanwhile.
    const QPointer<TFlowWindow> self(this);
    commands_.AddDownTask(param, [self](bool added) {
        if (!self.isNull() && added && self->OnShowPage) self->OnShowPage(1);
    });
}

void TFlowWindow::beginDrag(const QPointF& globalPos) {
    pressed_ = false;
    QWindow* window = windowHandle();
    if (window != nullptr && window->startSystemMove()) {
        systemMove_ = true;
        return;
    }
    // Without the window system's move the window follows the pointer itself.
    ownDrag_ = true;
    move(windowStart_ + (globalPos - dragStart_).toPoint());
}

void TFlowWindow::endOwnDrag() {
    if (!ownDrag_) return;
    ownDrag_ = false;
    if (pos() != windowStart_) savePosition();
}

void TFlowWindow::popupMenu(const QPoint& globalPos) {
    if (!PopupMenu.isNull()) PopupMenu->popup(globalPos);
}

bool TFlowWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched != Image1 && watched != LabRave) return QWidget::eventFilter(watched, event);
    switch (event->type()) {
        case QEvent::MouseButtonPress: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            // The picture: the left button drags, another opens the menu. The label: the right button
            // opens its menu, any other drags.
            const bool menu =
                watched == Image1 ? mouse->button() != Qt::LeftButton : mouse->button() == Qt::RightButton;
            if (menu) {
                popupMenu(mouse->globalPosition().toPoint());
            } else {
                // A drag begins only when the pointer moves with the button held: a move started at the
                // press would take the second click of a double click, and outlive a release that went
                // to the window the double click brought up.
                pressed_ = true;
                dragStart_ = mouse->globalPosition();
                windowStart_ = pos();
            }
            return true;
        }
        case QEvent::MouseMove: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->buttons() == Qt::NoButton) {
                // The release went elsewhere: whatever was held is let go.
                pressed_ = false;
                endOwnDrag();
                break;
            }
            if (ownDrag_) {
                move(windowStart_ + (mouse->globalPosition() - dragStart_).toPoint());
                return true;
            }
            if (pressed_ && (mouse->globalPosition() - dragStart_).manhattanLength() >=
                                QApplication::startDragDistance()) {
                beginDrag(mouse->globalPosition());
                return true;
            }
            break;
        }
        case QEvent::MouseButtonRelease:
            pressed_ = false;
            if (ownDrag_) {
                endOwnDrag();
                return true;
            }
            break;
        case QEvent::MouseButtonDblClick:
            pressed_ = false;
            endOwnDrag();
            if (OnShowMainWindow) OnShowMainWindow();
            return true;
        default:
            break;
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace sorrel
