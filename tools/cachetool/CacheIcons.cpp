/*
 * Returns the theme's search icon when the desktop has one. Otherwise it paints a page with a
 * magnifier at four sizes into one icon, from which each use picks the nearest size.
 */
#include "CacheIcons.h"

#include <QPainter>
#include <QPixmap>

namespace wendle {

QIcon WendleIcon() {
    QIcon themed = QIcon::fromTheme("edit-find");
    if (!themed.isNull()) return themed;
    QIcon icon;
    for (int size : {16, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        // Drawing is in 32-unit coordinates scaled per size, so at 16 pixels everything is halved.
        p.scale(size / 32.0, size / 32.0);
        p.setPen(QPen(QColor(40, 60, 120), 1.2));
        p.setBrush(QColor(230, 236, 250));
        p.drawRoundedRect(QRectF(3, 5, 20, 22), 2, 2);
        p.setPen(QPen(QColor(40, 60, 120), 3, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QRectF(13, 12, 11, 11));
        p.drawLine(QPointF(22.5, 21.5), QPointF(29, 28));
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

}  // namespace wendle
