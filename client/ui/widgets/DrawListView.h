// How the report lists of the main window paint their rows: alternating backgrounds, the file's icon in
// the first column, texts with their column's alignment (cut with an ellipsis), and in the progress
// column (the fourth) a framed bar with the percentage written over it.
#pragma once

#include <QRect>
#include <QStyledItemDelegate>
#include <cstdint>

class QPainter;

namespace sorrel {

constexpr int kProgressColumn = 3;

// The progress of a cell text: a number, or -1 for a text that is none (written as plain text).
double ProgressOfText(const QString& text);
// 100 at or above the maximum, 0 at or below 0, else rounded position × 100 / maximum.
int ProgressPercent(double position, double maximum);
// A framed bar in a cell: frames 0xF1B234 and 0xF8E1AA, then the fill (style 0 solid, 1 a line every
// 3 pixels) up to the percentage.
void DrawProgressBar(QPainter& painter, const QRect& cell, uint32_t fillColour, int style, double maximum,
                     double position);

class TDrawListViewDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
};

}  // namespace sorrel
