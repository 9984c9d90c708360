/*
 * Tests the list-view drawing helpers and the item delegate that uses them. The helpers parse a
 * progress cell's text, turn a position into a whole percentage and paint a framed progress bar.
 * The delegate draws alternating row colours and a bar in the progress column. The bar tests paint
 * into a plain image and count fill-coloured pixels along one scan line. The delegate test renders
 * a real tree view and samples pixels inside chosen cells.
 */
#include <gtest/gtest.h>
#include <QPainter>
#include <QStandardItemModel>
#include <QTreeView>

#include "client/ui/widgets/DrawListView.h"
#include "client/ui/widgets/WinColor.h"

namespace sorrel {
namespace {

TEST(DrawListView, ProgressTextsAndPercentages) {
    EXPECT_EQ(ProgressOfText("42.5"), 42.5);
    // -1 is both the parsed value of "-1" and the result for empty or non-numeric text.
    EXPECT_EQ(ProgressOfText("-1"), -1);
    EXPECT_EQ(ProgressOfText("abc"), -1);
    EXPECT_EQ(ProgressOfText(""), -1);
    // Results are clamped to 0..100.
    EXPECT_EQ(ProgressPercent(150, 100), 100);
    EXPECT_EQ(ProgressPercent(-5, 100), 0);
    EXPECT_EQ(ProgressPercent(42.5, 100), 42);  // a half to the even one
    EXPECT_EQ(ProgressPercent(43.5, 100), 44);
}

int filledWidth(double position) {
    QImage image(120, 30, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    DrawProgressBar(p, QRect(0, 0, 120, 30), 0xF5CC70, 0, 100, position);
    p.end();
    int filled = 0;
    // Counts fill-coloured pixels across the bar's middle row.
    for (int x = 0; x < image.width(); ++x)
        filled += image.pixelColor(x, 15) == WinColor(0xF5CC70);
    // The two one-pixel frame rings sit at x = 2 and x = 3, so the fill starts further in.
    EXPECT_EQ(image.pixelColor(2, 15), WinColor(0xF1B234));  // the outer frame
    EXPECT_EQ(image.pixelColor(3, 15), WinColor(0xF8E1AA));  // the inner frame
    return filled;
}

TEST(DrawListView, BarFillsItsInnerWidthByPercentage) {
    // 112 is the 120-pixel width less 4 pixels on each side, and positions above the maximum fill
    // no further.
    EXPECT_EQ(filledWidth(100), 112);
    EXPECT_EQ(filledWidth(250), 112);
    // Half of 112 is 56.
    EXPECT_EQ(filledWidth(50), 56);
    EXPECT_EQ(filledWidth(0), 0);
    // A negative position draws no fill at all.
    EXPECT_EQ(filledWidth(-3), 0);
}

TEST(DrawListView, RowsAlternateAndTheProgressColumnIsABar) {
    QStandardItemModel model(2, 5);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 5; ++c)
            model.setItem(r, c, new QStandardItem(c == kProgressColumn ? "50" : "name"));
    // Row 1's progress text does not parse, so that cell must not be drawn as a bar.
    model.item(1, kProgressColumn)->setText("n/a");
    QTreeView view;
    view.setRootIsDecorated(false);
    view.setModel(&model);
    view.setItemDelegate(new TDrawListViewDelegate(&view));
    view.resize(600, 120);
    for (int c = 0; c < 5; ++c)
        view.setColumnWidth(c, 110);
    QImage image(view.viewport()->size(), QImage::Format_RGB32);
    view.show();
    view.viewport()->render(&image);
    // Column 1 is sampled near its right edge, away from the text, to read the row background.
    const QRect row0 = view.visualRect(model.index(0, 1)), row1 = view.visualRect(model.index(1, 1));
    EXPECT_EQ(image.pixelColor(row0.right() - 2, row0.center().y()), view.palette().color(QPalette::Base));
    // The second row gets the alternate colour, while the first keeps the palette's base colour.
    EXPECT_EQ(image.pixelColor(row1.right() - 2, row1.center().y()), WinColor(0xF7F2F0));
    const QRect bar = view.visualRect(model.index(0, kProgressColumn));
    // left + 2 falls on the bar's outer frame.
    EXPECT_EQ(image.pixelColor(bar.left() + 2, bar.center().y()), WinColor(0xF1B234));
    const QRect plain = view.visualRect(model.index(1, kProgressColumn));
    EXPECT_NE(image.pixelColor(plain.left() + 2, plain.center().y()), WinColor(0xF1B234));
}

}  // namespace
}  // namespace sorrel
