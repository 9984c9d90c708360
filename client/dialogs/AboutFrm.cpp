/*
 * Builds the about box entirely in code, inside the frame, title and close button that
 * BuildSkinDialogFrame supplies. The banner is painted into a pixmap at the dialog's device pixel
 * ratio, and the labels and buttons are stacked in one vertical layout. One event filter,
 * installed on the frame, the title and the address label, handles left mouse presses. A press on
 * the address opens it, through OnOpenUrl when set. A press anywhere else on the panel starts a
 * system window move.
 */
#include "client/dialogs/AboutFrm.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <QWindow>

#include "client/ui/widgets/SkinDialogFrame.h"
#include "client/ui/widgets/WinColor.h"

namespace sorrel {
namespace {

// The banner, painted at the screen's scale so it stays sharp at 2x.
QPixmap banner(qreal scale) {
    // The logical size is fixed; the pixmap has size times scale pixels and carries the ratio, so
    // at 2x it holds 594 by 128 pixels and lays out as 297 by 64.
    const QSize size(297, 64);
    QPixmap pixmap(size * scale);
    pixmap.setDevicePixelRatio(scale);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // The gradient runs diagonally, from the top-left corner to the bottom-right.
    QLinearGradient fill(0, 0, size.width(), size.height());
    fill.setColorAt(0, QColor(0x00, 0x99, 0xC5));
    fill.setColorAt(1, QColor(0x0E, 0x58, 0xAA));
    p.fillRect(QRect(QPoint(0, 0), size), fill);
    p.setPen(Qt::white);
    QFont font = p.font();
    font.setPointSize(18);
    font.setBold(true);
    p.setFont(font);
    // The text is inset 16 pixels on each side and centred vertically.
    p.drawText(QRect(16, 0, size.width() - 32, size.height()), Qt::AlignVCenter | Qt::AlignLeft,
               QStringLiteral("VarroSorrel"));
    return pixmap;
}

}  // namespace

TAboutForm::TAboutForm(const QString& webAddress, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
    setObjectName("AboutForm");
    setWindowTitle(QStringLiteral("关于窗口"));
    const TSkinDialogFrame parts = BuildSkinDialogFrame(*this, QStringLiteral("关于窗口"), "lblCaption");
    btnClose = parts.Close;
    // These filters make presses on the frame and the title drag the dialog.
    parts.Frame->installEventFilter(this);
    parts.Title->installEventFilter(this);
    imgBanner = new QLabel(parts.Frame);
    imgBanner->setObjectName("imgBanner");
    // The scale is read once, at construction.
    imgBanner->setPixmap(banner(devicePixelRatioF()));
    lbl4 = new QLabel(QStringLiteral("VarroSorrel 2.1测试版 (Ver 2.1.11.121)"), parts.Frame);
    lbl4->setObjectName("lbl4");
    lblLine1 = new QLabel(QStringLiteral("网盘文件高速下载与分享工具"), parts.Frame);
    lblLine1->setObjectName("lblLine1");
    lblLine2 = new QLabel(QStringLiteral("下载服务与客户端同在本机运行，只听本机的命令。"), parts.Frame);
    lblLine2->setObjectName("lblLine2");
    lblLine2->setWordWrap(true);
    lblURL = new QLabel(webAddress, parts.Frame);
    lblURL->setObjectName("lblURL");
    QPalette palette = lblURL->palette();
    palette.setColor(QPalette::WindowText, WinColor(0x0EAA71));
    lblURL->setPalette(palette);
    lblURL->setCursor(Qt::PointingHandCursor);
    // The address label shares the same filter, which opens the address instead of dragging.
    lblURL->installEventFilter(this);
    lblURL->setVisible(!webAddress.isEmpty());
    btnOK = new QPushButton(QStringLiteral("关闭"), parts.Frame);
    btnOK->setObjectName("btnOK");
    btnOK->setDefault(true);
    // Both buttons accept the dialog.
    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnClose, &QPushButton::clicked, this, &QDialog::accept);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(btnOK);
    auto* layout = new QVBoxLayout(parts.Frame);
    layout->setContentsMargins(12, 0, 12, 12);
    layout->setSpacing(8);
    layout->addWidget(parts.Title);
    layout->addWidget(imgBanner);
    for (QLabel* line : {lbl4, lblLine1, lblLine2, lblURL})
        layout->addWidget(line);
    layout->addStretch(1);
    layout->addLayout(buttons);
    setMinimumSize(321, 236);
}

bool TAboutForm::eventFilter(QObject* watched, QEvent* event) {
    // Anything but a left press goes to the base filter unchanged.
    if (event->type() != QEvent::MouseButtonPress ||
        static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton)
        return QDialog::eventFilter(watched, event);
    if (watched == lblURL) {
        const QUrl url = QUrl::fromUserInput(lblURL->text());
        if (OnOpenUrl)
            OnOpenUrl(url);
        else
            QDesktopServices::openUrl(url);
        return true;
    }
    // A left press on any other filtered widget drags the window; before the window has a native
    // handle it falls through.
    if (windowHandle() != nullptr) {
        windowHandle()->startSystemMove();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

}  // namespace sorrel
