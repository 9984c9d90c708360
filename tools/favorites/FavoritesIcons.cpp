/*
 * Returns the theme's icon when it has one, else paints one at 16, 32, 48 and 64 pixels from
 * drawing code laid out on a 32-unit square.
 */
#include "FavoritesIcons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <cmath>

namespace caskel {
namespace {

template <typename Paint>
QIcon painted(Paint paint) {
    QIcon icon;
    for (int size : {16, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        // Scaling maps the 32-unit drawing onto each pixmap, so the 16-pixel image is drawn at
        // half size and the 64-pixel one at double.
        p.scale(size / 32.0, size / 32.0);
        paint(p);
        // The painter is ended before the pixmap is added, so the icon receives the finished
        // drawing.
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

void folder(QPainter& p) {
    p.setPen(QPen(QColor(150, 110, 20), 1));
    p.setBrush(QColor(245, 200, 80));
    // A small tab at the top left, then the body; the body is drawn second and covers the lower
    // part of the tab.
    p.drawRoundedRect(QRectF(2, 6, 12, 6), 1.5, 1.5);
    p.drawRoundedRect(QRectF(2, 9, 28, 19), 2, 2);
}

}  // namespace

QIcon FavoritesFolderIcon() {
    QIcon themed = QIcon::fromTheme("folder-favorites");
    if (!themed.isNull()) return themed;
    return painted([](QPainter& p) {
        folder(p);
        QPainterPath star;
        // Ten points alternate between outer radius 7.5 and inner radius 3.2, 36 degrees apart,
        // starting straight up from the centre (16, 19), which gives a five-pointed star on the
        // folder body.
        for (int i = 0; i < 10; ++i) {
            double r = i % 2 == 0 ? 7.5 : 3.2;
            double a = -M_PI / 2 + i * M_PI / 5;
            QPointF pt(16 + r * std::cos(a), 19 + r * std::sin(a));
            i == 0 ? star.moveTo(pt) : star.lineTo(pt);
        }
        star.closeSubpath();
        p.setPen(QPen(QColor(170, 70, 0), 0.8));
        p.setBrush(QColor(255, 140, 0));
        p.drawPath(star);
    });
}

QIcon BackupIcon() {
    QIcon themed = QIcon::fromTheme("document-save");
    if (!themed.isNull()) return themed;
    return painted([](QPainter& p) {
        p.setPen(QPen(QColor(40, 60, 120), 1));
        p.setBrush(QColor(90, 120, 200));
        p.drawRoundedRect(QRectF(4, 4, 24, 24), 2, 2);
        p.setBrush(Qt::white);
        p.drawRect(QRectF(9, 4, 14, 9));
        p.setBrush(QColor(200, 210, 230));
        p.drawRect(QRectF(8, 18, 16, 10));
    });
}

}  // namespace caskel
