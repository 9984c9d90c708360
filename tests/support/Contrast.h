// The contrast a person meets: a label's text colour against the colour most of its area shows on
// screen (the panel under it), as WCAG computes it (4.5:1 is the least for body text).
#pragma once

#include <QColor>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QPalette>
#include <QPixmap>
#include <QWidget>
#include <algorithm>
#include <cmath>

namespace sorrel::test {

inline double RelativeLuminance(const QColor& c) {
    const auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
}

inline double ContrastRatio(const QColor& a, const QColor& b) {
    const double la = RelativeLuminance(a), lb = RelativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The label's text colour (its palette, after its style sheet) against the commonest colour of the
// window's picture where the label stands.
inline double ContrastOnBackground(QWidget& window, QLabel& label) {
    const QImage shot = window.grab(QRect(label.mapTo(&window, QPoint(0, 0)), label.size())).toImage();
    QHash<QRgb, int> counts;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            ++counts[shot.pixel(x, y)];
    QRgb background = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) background = it.key(), most = it.value();
    label.ensurePolished();
    return ContrastRatio(label.palette().color(QPalette::WindowText), QColor(background));
}

}  // namespace sorrel::test
