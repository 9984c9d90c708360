#include "client/ui/widgets/SkinArtwork.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "client/ui/widgets/WinColor.h"

namespace sorrel {
namespace {

// One accent around the layouts' own border colour, and neutral greys.
const QColor kAccent = WinColor(0xC59900);
const QColor kAccentLight = WinColor(0xF0DCC4);
const QColor kSurface(0xF7, 0xF8, 0xFA);
const QColor kEdge(0xB8, 0xC2, 0xCC);

QImage canvas(QSize logical, qreal ratio) {
    QImage image(logical * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    return image;
}

// A frame: a title strip of titleHeight in the accent, the body in the surface colour, a one-pixel edge.
void paintFrame(QImage& image, QSize logical, int titleHeight) {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF all(0.5, 0.5, logical.width() - 1.0, logical.height() - 1.0);
    p.fillRect(QRectF(0, 0, logical.width(), logical.height()), kSurface);
    if (titleHeight > 0) {
        QLinearGradient title(0, 0, 0, titleHeight);
        title.setColorAt(0, kAccent.lighter(115));
        title.setColorAt(1, kAccent);
        p.fillRect(QRectF(0, 0, logical.width(), titleHeight), title);
    }
    p.setPen(QPen(kEdge, 1));
    p.drawRect(all);
}

}  // namespace

TSkinSlices SkinSlicesOf(TSkinPanelStyle style) {
    switch (style) {
        case spsMain:
            return {QSize(340, 191), 63, 152, 120, 161, false};
        case spsOption:
            return {QSize(22, 197), 1, 142, 21, 144, true};
        case spsMsg:
            return {QSize(22, 159), 1, 104, 21, 106, true};
        case spsNormal:
            break;
    }
    return {};
}

QImage SkinBitmap(TSkinPanelStyle style, qreal ratio) {
    if (style == spsNormal) return {};
    const TSkinSlices slices = SkinSlicesOf(style);
    QImage image = canvas(slices.Size, ratio);
    // The title strip lies inside the top slice, so it keeps its height while the frame stretches.
    paintFrame(image, slices.Size, 30);
    if (style == spsMain) {
        // The main window's status strip at the bottom, inside the bottom slice.
        QPainter p(&image);
        p.fillRect(QRectF(1, slices.Y2, slices.Size.width() - 2, slices.Size.height() - slices.Y2 - 1),
                   kAccentLight);
    }
    return image;
}

QImage DefaultButtonImage(qreal ratio) {
    const QSize logical(256, 25);
    QImage image = canvas(logical, ratio);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor fills[4] = {kSurface, kAccentLight, kAccent.lighter(130), QColor(0xE4, 0xE6, 0xE9)};
    const QColor edges[4] = {kEdge, kAccent, kAccent, QColor(0xCC, 0xCC, 0xCC)};
    for (int cell = 0; cell < 4; ++cell) {
        const QRectF r(cell * 64 + 0.5, 0.5, 63.0, 24.0);
        QPainterPath path;
        path.addRoundedRect(r, 3, 3);
        p.fillPath(path, fills[cell]);
        p.setPen(QPen(edges[cell], 1));
        p.drawPath(path);
    }
    return image;
}

}  // namespace sorrel
