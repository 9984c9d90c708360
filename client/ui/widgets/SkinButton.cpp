/*
 * Draws a push button from one picture of equal state cells, or as the platform button while no
 * usable picture is set. The mouse and enable handlers keep hover_ and pressed_ up to date;
 * DrawState folds them with selected_ into a state, CellOf maps that state to a cell, and
 * paintEvent draws the cell and the caption into a transparent buffer before copying it to the
 * widget. Setting the picture or the state count can refit the fixed size.
 */
#include "client/ui/widgets/SkinButton.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>

#include "client/ui/widgets/SkinArtwork.h"
#include "client/ui/widgets/WinColor.h"

namespace sorrel {

TSkinButton::TSkinButton(QWidget* owner) : QPushButton(owner) {
    setFixedSize(70, 29);
    setAttribute(Qt::WA_Hover);
    defaultImage_ = DefaultButtonImage(devicePixelRatioF());
}

void TSkinButton::SetBtnSytle(TBtnSytle style) {
    if (style == style_) return;
    style_ = style;
    if (style_ == bsDefault) defaultImage_ = DefaultButtonImage(devicePixelRatioF());
    update();
}

void TSkinButton::SetSelected(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    update();
}

void TSkinButton::SetStateCount(int count) {
    if (count <= 0 || count == stateCount_) return;
    stateCount_ = count;
    if (style_ == bsCustom && !picture_.isNull()) {
        // A custom button is one cell wide: a 256-pixel logical picture with 4 states gives 64,
        // and with 2 states 128.
        setFixedSize(int(picture_.width() / picture_.devicePixelRatio()) / stateCount_,
                     int(picture_.height() / picture_.devicePixelRatio()));
    }
    update();
}

void TSkinButton::SetPNGObject(const QImage& picture) {
    picture_ = picture;
    pictureChanged();
}

void TSkinButton::pictureChanged() {
    if (!picture_.isNull()) {
        const QSize logical = picture_.size() / picture_.devicePixelRatio();
        // The default style keeps the current width and takes only the picture's height.
        const int w = style_ == bsCustom ? logical.width() / stateCount_ : width();
        setFixedSize(w, logical.height());
    }
    update();
}

int TSkinButton::DrawState() const {
    // Disabled comes first, so a selected disabled button draws cell 3.
    if (!isEnabled()) return 3;
    if (selected_ || pressed_ || isDown()) return 2;
    return hover_ ? 1 : 0;
}

void TSkinButton::paintEvent(QPaintEvent* event) {
    // A picture narrower than the state count would give zero-pixel cells, so it falls back to the
    // platform button too.
    if (picture_.isNull() || picture_.width() < stateCount_) {
        // No picture: the platform's own button.
        QPushButton::paintEvent(event);
        return;
    }
    const qreal ratio = devicePixelRatioF();
    QImage buffer(size() * ratio, QImage::Format_ARGB32_Premultiplied);
    buffer.setDevicePixelRatio(ratio);
    buffer.fill(Qt::transparent);  // the parent's background shows through where the picture is clear
    {
        QPainter p(&buffer);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        paintPicture(p, CellOf(DrawState()));
        paintCaption(p);
    }
    QPainter(this).drawImage(0, 0, buffer);
}

void TSkinButton::paintPicture(QPainter& p, int cell) {
    // Cells are cut in picture pixels: at ratio 2, a 512-pixel picture with 4 states gives
    // 128-pixel cells.
    const int cellWidth = picture_.width() / stateCount_;  // in picture pixels
    const int x0 = cellWidth * cell;
    const int ph = picture_.height();
    const int W = width(), H = height();
    if (style_ == bsCustom) {
        p.drawImage(QRectF(0, 0, W, H), picture_, QRectF(x0, 0, cellWidth, ph));
        return;
    }
    // Default style: the cell's two ends keep their width, the middle two pixels stretch between them.
    const qreal ratio = picture_.devicePixelRatio();
    const int half = cellWidth / 2;
    const qreal logicalHalf = half / ratio;
    // With a 64-pixel cell at ratio 1 on a 70-wide button, the left end takes 31 pixels, the two
    // middle source pixels spread over 6, and the right end fills from 37 to the edge.
    p.drawImage(QRectF(0, 0, logicalHalf - 1, H), picture_, QRectF(x0, 0, half - 1, ph));
    p.drawImage(QRectF(logicalHalf - 1, 0, W - 2 * logicalHalf, H), picture_,
                QRectF(x0 + half - 1, 0, 2, ph));
    p.drawImage(QRectF(W - logicalHalf - 1, 0, logicalHalf + 1, H), picture_,
                QRectF(x0 + half + 1, 0, cellWidth - half - 1, ph));
}

void TSkinButton::paintCaption(QPainter& p) {
    const QString caption = text();
    if (caption.isEmpty()) return;
    p.setFont(font());
    const QRect area(0, 4, width(), height() - 4);
    const int flags = Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine | Qt::TextShowMnemonic;
    if (isEnabled()) {
        p.setPen(palette().color(QPalette::ButtonText));
        p.drawText(area, flags, caption);
        return;
    }
    // Disabled text is embossed: a light copy one pixel down and right, then the grey caption over
    // it.
    p.setPen(palette().color(QPalette::Light));
    p.drawText(area.translated(1, 1), flags, caption);
    p.setPen(WinColor(0xC2C2C2));
    p.drawText(area, flags, caption);
}

void TSkinButton::enterEvent(QEnterEvent* event) {
    if (!hover_) {
        hover_ = true;
        update();
    }
    QPushButton::enterEvent(event);
}

void TSkinButton::leaveEvent(QEvent* event) {
    if (hover_) {
        hover_ = false;
        update();
    }
    QPushButton::leaveEvent(event);
}

void TSkinButton::mousePressEvent(QMouseEvent* event) {
    // Only the left button sets the pressed look; the base class still sees every press.
    if (event->button() == Qt::LeftButton) {
        pressed_ = true;
        update();
    }
    QPushButton::mousePressEvent(event);
}

void TSkinButton::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        pressed_ = false;
        update();
    }
    QPushButton::mouseReleaseEvent(event);
}

void TSkinButton::mouseDoubleClickEvent(QMouseEvent* event) {
    // A quick second click is a second press, as a button is expected to take it.
    mousePressEvent(event);
}

void TSkinButton::changeEvent(QEvent* event) {
    QPushButton::changeEvent(event);
    // An enable change switches to or from state 3, and a font change alters the caption.
    if (event->type() == QEvent::EnabledChange || event->type() == QEvent::FontChange) update();
}

}  // namespace sorrel
