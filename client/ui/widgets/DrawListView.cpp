/*
 * Paints report-list rows. The delegate fills each row's background according to selection and row
 * parity. It then draws column 0 as an icon, the progress column as a bar with its percentage when
 * the cell text parses as a number, and every other column as elided text. ProgressOfText and
 * ProgressPercent turn a cell's text into a clamped whole percent, and DrawProgressBar uses that
 * percent to size the fill inside two nested one-pixel frames.
 */
#include "client/ui/widgets/DrawListView.h"

#include <QPainter>
#include <cmath>

#include "client/ui/widgets/WinColor.h"

namespace sorrel {
namespace {

int roundToNearest(double v) {
    return static_cast<int>(std::nearbyint(v));
}

// Only the horizontal part of the model's alignment is kept and vertical centring is always added;
// a missing role means left.
Qt::Alignment columnAlignment(const QModelIndex& index) {
    const QVariant a = index.data(Qt::TextAlignmentRole);
    const Qt::Alignment horizontal =
        a.isValid() ? Qt::Alignment(a.toInt()) & Qt::AlignHorizontal_Mask : Qt::Alignment(Qt::AlignLeft);
    return horizontal | Qt::AlignVCenter;
}

}  // namespace

double ProgressOfText(const QString& text) {
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    // Empty, non-numeric, infinite or NaN text yields -1, and so does text that is exactly -1; the
    // delegate draws all of these as plain text.
    return ok && std::isfinite(value) ? value : -1;
}

int ProgressPercent(double position, double maximum) {
    // The maximum is tested first, so a maximum of 0 or less never reaches the division. For
    // example, 37.4 of 100 gives 37.
    if (position >= maximum) return 100;
    if (position <= 0) return 0;
    return roundToNearest(position * 100 / maximum);
}

void DrawProgressBar(QPainter& painter, const QRect& cell, uint32_t fillColour, int style, double maximum,
                     double position) {
    const int percent = ProgressPercent(position, maximum);
    // The cell is inset 2 pixels left and right and 5 top and bottom. Each frame call draws a
    // one-pixel outline and then shrinks r by one on every side, so the fill sits inside both
    // frames.
    QRect r = cell.adjusted(2, 5, -2, -5);
    painter.save();
    const auto frame = [&](uint32_t colour) {
        painter.setPen(WinColor(colour));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(r.adjusted(0, 0, -1, -1));
        r.adjust(1, 1, -1, -1);
    };
    frame(0xF1B234);
    frame(0xF8E1AA);
    // The fill stops where the rounded unfilled share is taken off the inner width: with an inner
    // width of 100 at 40 percent, end is left + 100 − 60 = left + 40.
    const int end = r.right() + 1 - roundToNearest((100 - percent) / 100.0 * (r.width()));
    if (style == 0) {
        painter.fillRect(QRect(QPoint(r.left(), r.top()), QPoint(end - 1, r.bottom())), WinColor(fillColour));
    } else {
        painter.setPen(WinColor(fillColour));
        for (int x = r.left(); x < end; x += 3)
            painter.drawLine(x, r.top(), x, r.bottom());
    }
    painter.restore();
}

void TDrawListViewDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const {
    const bool selected = option.state.testFlag(QStyle::State_Selected);
    // Selection takes priority for the background; otherwise odd rows get the alternate colour and
    // even rows the palette's base colour.
    const QColor text = WinColor(selected ? 0xAA580E : 0x9F7C5C);
    const QColor background = selected               ? WinColor(0xC4F1D7)
                              : index.row() % 2 == 1 ? WinColor(0xF7F2F0)
                                                     : option.palette.color(QPalette::Base);
    painter->save();
    painter->fillRect(option.rect, background);
    painter->setPen(text);
    painter->setFont(option.font);
    const QRect cell = option.rect;
    const QString value = index.data(Qt::DisplayRole).toString();
    const int column = index.column();
    if (column == 0) {
        const QIcon icon = index.data(Qt::DecorationRole).value<QIcon>();
        const QRect inner = cell.adjusted(5, 0, -5, 0);
        // The icon is 16 × 16, vertically centred and 5 pixels in from the left edge; column 0
        // never draws its text.
        if (!icon.isNull())
            icon.paint(painter, QRect(inner.left(), inner.top() + (inner.height() - 16) / 2, 16, 16));
    } else if (column == kProgressColumn && ProgressOfText(value) != -1) {
        // The bar's maximum is fixed at 100, so the cell text is read as a percentage; the text is
        // then redrawn over the bar in the row's text colour with a % sign.
        const double position = ProgressOfText(value);
        DrawProgressBar(*painter, cell, 0xF5CC70, 0, 100, position);
        painter->setPen(text);
        painter->drawText(cell.adjusted(4, 0, -6, 0), int(columnAlignment(index)) | Qt::TextSingleLine,
                          value + "%");
    } else {
        const QRect inner = cell.adjusted(4, 0, -4, 0);
        const QString shown = option.fontMetrics.elidedText(value, Qt::ElideRight, inner.width());
        painter->drawText(inner, int(columnAlignment(index)) | Qt::TextSingleLine, shown);
    }
    painter->restore();
}

}  // namespace sorrel
