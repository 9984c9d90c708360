/*
 * Paints a window frame into an off-screen image that is composed once per size, pixel ratio,
 * palette colours and border colours, then copies only the damaged rectangle to the screen. The
 * setters for style, indent, position and caption discard that image through requestRepaint,
 * because these values are not part of the key. A style change also drops the cached skin bitmap
 * and resets the minimum size. Composition draws either the flat style or a nine-piece stretch of
 * the style's bitmap.
 */
#include "client/ui/widgets/SkinPanel.h"

#include <QPainter>
#include <QResizeEvent>
#include <cmath>

#include "client/ui/widgets/WinColor.h"

namespace sorrel {

TSkinPanel::TSkinPanel(QWidget* owner) : QWidget(owner) {
    setAttribute(Qt::WA_OpaquePaintEvent);  // every pixel is painted: no background erase
    applyConstraints();
}

int TSkinPanel::BarWidth(int width, int position) {
    // std::nearbyint in the default rounding mode rounds halves to even: 5 pixels at 50% is 2.5
    // and gives 2, while 200 at 50% gives 100.
    return static_cast<int>(std::nearbyint(static_cast<double>(width) * position / 100.0));
}

void TSkinPanel::requestRepaint() {
    ++repaintRequests_;
    composed_ = QImage();
    update();
}

void TSkinPanel::SetPanelStyle(TSkinPanelStyle style) {
    if (style == style_) return;
    style_ = style;
    skin_ = QImage();
    applyConstraints();
    requestRepaint();
}

void TSkinPanel::SetIndent(int indent) {
    if (indent == indent_) return;
    indent_ = indent;
    requestRepaint();
}

void TSkinPanel::SetPosition(int position) {
    if (position == position_) return;
    position_ = position;
    requestRepaint();
}

void TSkinPanel::SetCaption(const QString& caption) {
    if (caption == caption_) return;
    caption_ = caption;
    requestRepaint();
}

void TSkinPanel::applyConstraints() {
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    if (style_ == spsNormal) {
        setMinimumSize(0, 0);
        return;
    }
    const TSkinSlices slices = SkinSlicesOf(style_);
    // spsOption and spsMsg need two bitmap widths, so spsOption is at least 44 × 197 and spsMain
    // at least 340 × 191.
    setMinimumSize(slices.Size.width() * (slices.MinWidthTwice ? 2 : 1), slices.Size.height());
}

void TSkinPanel::resizeEvent(QResizeEvent* event) {
    // Only the strips whose pieces move need painting again: the right and bottom edges.
    const QSize old = event->oldSize();
    // With indent 0, growing from 300 to 320 pixels wide marks the 2-pixel strip at x 298, where
    // the old right edge was.
    const int strip = indent_ + 2;
    if (old.isValid() && old.width() != width()) update(QRect(old.width() - strip, 0, strip, height()));
    if (old.isValid() && old.height() != height()) update(QRect(0, old.height() - strip, width(), strip));
    QWidget::resizeEvent(event);
}

void TSkinPanel::paintEvent(QPaintEvent* event) {
    // The panel is composed once per size and look, and each paint copies only the part asked for:
    // composing the main window's whole frame took tens of milliseconds whenever a child changed.
    const qreal ratio = devicePixelRatioF();
    const TComposedKey key{size(),
                           ratio,
                           palette().color(backgroundRole()).rgba(),
                           palette().color(foregroundRole()).rgba(),
                           {TopBorderColor, BottomBorderColor, LeftBorderColor, RightBorderColor}};
    if (composed_.isNull() || !(key == composedKey_)) {
        composed_ = QImage(size() * ratio, QImage::Format_ARGB32_Premultiplied);
        composed_.setDevicePixelRatio(ratio);
        // The fill gives the image its background, since the widget skips Qt's erase.
        composed_.fill(palette().color(backgroundRole()));
        if (style_ == spsNormal)
            paintNormal(composed_);
        else
            paintSkin(composed_);
        composedKey_ = key;
    }
    const QRect area = event->rect();
    QPainter(this).drawImage(
        area, composed_,
        QRectF(area.x() * ratio, area.y() * ratio, area.width() * ratio, area.height() * ratio));
}

void TSkinPanel::paintNormal(QImage& target) {
    const int w = width(), h = height();
    QPainter p(&target);
    p.fillRect(QRect(0, 0, BarWidth(w, position_), h), WinColor(0xE8C49C));
    const auto line = [&](int x1, int y1, int x2, int y2, uint32_t colour) {
        p.setPen(WinColor(colour));
        p.drawLine(x1, y1, x2, y2);
    };
    // Each corner takes the colour of the line drawn later: the top line over both top corners,
    // the right line at the bottom-right, and the bottom line at the bottom-left.
    line(0, 0, 0, h - 1, LeftBorderColor);
    line(0, h - 1, w - 1, h - 1, BottomBorderColor);
    line(w - 1, h - 1, w - 1, 0, RightBorderColor);
    line(w - 1, 0, 0, 0, TopBorderColor);
    p.setPen(palette().color(foregroundRole()));
    p.drawText(QRect(0, 0, w, h), Qt::AlignCenter | Qt::TextSingleLine, caption_);
}

void TSkinPanel::paintSkin(QImage& target) {
    const qreal ratio = target.devicePixelRatio();
    // The bitmap is rebuilt only when its ratio differs from the target's.
    if (skin_.isNull() || skin_.devicePixelRatio() != ratio) skin_ = SkinBitmap(style_, ratio);
    const TSkinSlices s = SkinSlicesOf(style_);
    const int bw = s.Size.width(), bh = s.Size.height(), W = width(), H = height();
    // For spsMain at 800 × 600, rx = 800 + 120 − 340 = 580 and by = 600 + 161 − 191 = 570, so the
    // right pieces keep their 220 bitmap pixels and the bottom pieces their 30.
    const int rx = W + s.X2 - bw, by = H + s.Y2 - bh;  // where the right and bottom pieces start
    QPainter p(&target);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const auto piece = [&](QRect source, QRect destination) {
        const QRectF pixels(source.left() * ratio, source.top() * ratio, source.width() * ratio,
                            source.height() * ratio);
        p.drawImage(QRectF(destination), skin_, pixels);
    };
    // Right and bottom are exclusive here, while QRect's two-point form is inclusive, hence the −
    // 1.
    const auto rect = [](int l, int t, int r, int b) { return QRect(QPoint(l, t), QPoint(r - 1, b - 1)); };
    // Corners copy at their own size, edges stretch along one axis, and the centre stretches along
    // both.
    piece(rect(0, 0, s.X1, s.Y1), rect(0, 0, s.X1, s.Y1));
    piece(rect(s.X1, 0, s.X2, s.Y1), rect(s.X1, 0, rx, s.Y1));
    piece(rect(s.X2, 0, bw, s.Y1), rect(rx, 0, W, s.Y1));
    piece(rect(0, s.Y2, s.X1, bh), rect(0, by, s.X1, H));
    piece(rect(s.X1, s.Y2, s.X2, bh), rect(s.X1, by, rx, H));
    piece(rect(s.X2, s.Y2, bw, bh), rect(rx, by, W, H));
    piece(rect(0, s.Y1, s.X1, s.Y2), rect(0, s.Y1, s.X1, by));
    piece(rect(s.X2, s.Y1, bw, s.Y2), rect(rx, s.Y1, W, by));
    piece(rect(s.X1, s.Y1, s.X2, s.Y2), rect(s.X1, s.Y1, rx, by));
}

}  // namespace sorrel
