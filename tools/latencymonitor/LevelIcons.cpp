/*
 * Paints every picture in code at five sizes, each drawn in a 16-unit space scaled to the pixel
 * size. LevelIcon turns a picture number into a count of lit bars and a colour for the meter, and
 * adds a red cross for no network. The two link pictures use the desktop theme's icon when there
 * is one and a painted one when there is not.
 */
#include "LevelIcons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace lumbry {
namespace {

// Each icon holds one pixmap per size, so Qt can pick the nearest one.
constexpr int kSizes[] = {16, 24, 32, 48, 64};

QPixmap meter(int size, int litBars, QColor colour, bool noNetwork) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // Scaling lets every coordinate below stay in 16 units at each size.
    painter.scale(size / 16.0, size / 16.0);
    painter.setPen(QPen(Qt::black, 0.6));
    for (int i = 0; i < 7; ++i) {
        // Heights grow evenly from 3 units for the first bar to 14 for the seventh (3 + 6 × 11/6),
        // and every bar stands on y = 15.
        double height = 3.0 + i * 11.0 / 6.0;
        QRectF bar(1.0 + i * 2.0, 15.0 - height, 1.6, height);
        // Bars past the lit count are grey.
        painter.setBrush(i < litBars ? colour : QColor(190, 190, 190));
        painter.drawRect(bar);
    }
    if (noNetwork) {
        painter.setPen(QPen(QColor(220, 0, 0), 2.6, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(3, 3), QPointF(13, 13));
        painter.drawLine(QPointF(13, 3), QPointF(3, 13));
    }
    return pixmap;
}

template <typename Paint>
QIcon painted(Paint paint) {
    QIcon icon;
    for (int size : kSizes) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.scale(size / 16.0, size / 16.0);
        paint(painter);
        // The painter is ended before addPixmap so the pixmap is finished when it is added.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

}  // namespace

QIcon LevelIcon(int picture) {
    bool noNetwork = picture < 1 || picture > 7;
    // Picture 1 lights 7 bars and picture 7 lights one; any other number lights none and gets the
    // cross.
    int level = noNetwork ? 0 : 8 - picture;
    // Levels 5 to 7 are green, 3 and 4 yellow, 1 and 2 red; with no bars lit the colour is never
    // used.
    QColor colour = level >= 5 ? QColor(40, 170, 60) : level >= 3 ? QColor(235, 190, 0) : QColor(215, 30, 30);
    QIcon icon;
    for (int size : kSizes)
        icon.addPixmap(meter(size, level, colour, noNetwork));
    return icon;
}

QIcon SpeedTestIcon() {
    QIcon themed = QIcon::fromTheme("view-refresh");
    if (!themed.isNull()) return themed;
    return painted([](QPainter& p) {
        p.setPen(QPen(QColor(128, 128, 255), 1.8, Qt::SolidLine, Qt::RoundCap));
        // Qt angles are in sixteenths of a degree, so this arc starts at 60° and runs 280°,
        // leaving a gap where the arrow head sits.
        p.drawArc(QRectF(2.5, 2.5, 11, 11), 60 * 16, 280 * 16);
        QPainterPath head;
        head.moveTo(10.5, 0.8);
        head.lineTo(14.2, 3.6);
        head.lineTo(9.8, 5.6);
        head.closeSubpath();
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(128, 128, 255));
        p.drawPath(head);
    });
}

QIcon AboutIcon() {
    QIcon themed = QIcon::fromTheme("help-about");
    if (!themed.isNull()) return themed;
    return painted([](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(128, 128, 255));
        // A filled circle, with a white dot and bar painted over it.
        p.drawEllipse(QRectF(1, 1, 14, 14));
        p.setBrush(Qt::white);
        p.drawEllipse(QRectF(7, 3.5, 2, 2));
        p.drawRoundedRect(QRectF(7, 6.5, 2, 6), 0.8, 0.8);
    });
}

}  // namespace lumbry
