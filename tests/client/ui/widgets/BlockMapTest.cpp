/*
 * Tests the block-state grid widget and the form that feeds it lists of block states. The grid is
 * a scroll area that lays colour cells out in 10-pixel squares. Helpers size the grid so its
 * viewport holds an exact number of cells, and send wheel events to the viewport, where the scroll
 * area receives them. Cells are added between BeginUpdate and EndUpdate, after which the column,
 * row and scroll counts are read back. A last test checks the banded gradient fill.
 */
#include <gtest/gtest.h>
#include <QApplication>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>

#include "client/ui/widgets/FgBlockState.h"
#include "client/ui/widgets/WinColor.h"

namespace sorrel {
namespace {

// A grid whose drawing area is exactly columns × rows cells of 10 pixels.
void sizeGrid(TFgBlockState& grid, int columns, int rows) {
    grid.show();  // a hidden scroll area does not lay its viewport out
    // First guess: room for the columns plus the scroll bar's preferred width.
    grid.resize(columns * 10 + grid.verticalScrollBar()->sizeHint().width(), rows * 10);
    // The viewport's shortfall against the wanted size is then added to the outer size, which
    // absorbs frames and scroll bar whatever the style.
    grid.resize(grid.width() + (columns * 10 - grid.viewport()->width()),
                grid.height() + (rows * 10 - grid.viewport()->height()));
}

void wheel(TFgBlockState& grid, int notches) {
    // 120 angle units is one notch, and a negative count scrolls down.
    QWheelEvent event(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(grid.viewport(), &event);
}

TEST(BlockMap, HundredSegmentsInTenByFiveScrollBySixRows) {
    TFgBlockState grid;
    sizeGrid(grid, 10, 5);
    ASSERT_EQ(grid.viewport()->size(), QSize(100, 50));
    grid.BeginUpdate();
    for (int i = 0; i < 100; ++i)
        grid.AddCell(bvGray);
    grid.EndUpdate();
    EXPECT_EQ(grid.Columns(), 10);
    EXPECT_EQ(grid.VisibleRows(), 5);
    // 100 cells at 10 per row fill 10 rows, yet TotalRows reports 11. With 5 rows visible,
    // MaxScroll is 11 - 5 = 6.
    EXPECT_EQ(grid.TotalRows(), 11);
    EXPECT_EQ(grid.MaxScroll(), 6);
    EXPECT_TRUE(grid.verticalScrollBar()->isEnabled());
    // One notch moves one row.
    wheel(grid, -1);
    EXPECT_EQ(grid.CurrScroll(), 1);
    // Ten more notches stop at MaxScroll instead of going past it.
    for (int i = 0; i < 10; ++i)
        wheel(grid, -1);
    EXPECT_EQ(grid.CurrScroll(), 6);
    // Moving the scroll bar sets CurrScroll directly.
    grid.verticalScrollBar()->setValue(2);
    EXPECT_EQ(grid.CurrScroll(), 2);
    // A negative value is clamped to 0.
    grid.SetCurrScroll(-3);
    EXPECT_EQ(grid.CurrScroll(), 0);
}

TEST(BlockMap, ATallNarrowGridStillShowsEveryVisibleRow) {
    TFgBlockState grid;
    // Thirty cells in 3 columns need only 10 rows, but VisibleRows reports all 20 that fit.
    sizeGrid(grid, 3, 20);
    grid.BeginUpdate();
    for (int i = 0; i < 30; ++i)
        grid.AddCell(i % 2 ? bvBlue : bvRed);
    grid.EndUpdate();
    EXPECT_EQ(grid.VisibleRows(), 20);
    const QImage& buffer = grid.BackBuffer();
    // The back buffer may be scaled for high DPI, so logical points are multiplied by its pixel
    // ratio.
    const qreal ratio = buffer.devicePixelRatio();
    // The last cell (index 29: row 9, column 2) is drawn in blue's picture.
    const QColor last = buffer.pixelColor(int(25 * ratio), int(95 * ratio));
    // Compared with the centre of blue's own picture at the same scale.
    const QColor blue = DefaultBeadImages().Pictures[bvBlue].pixelColor(int(5 * ratio), int(5 * ratio));
    EXPECT_EQ(last, blue);
}

TEST(BlockMap, UpdateStatesResizesTheGridAndColoursByState) {
    TfrmBlockFlash form;
    form.resize(200, 100);
    // In this first full list, 255 shows blue and the other values show grey.
    form.ShowAllStates({255, 0, 1, 255, 0});
    ASSERT_EQ(form.Grid()->CellCount(), 5);
    EXPECT_EQ(form.Grid()->Cell(0), bvBlue);
    EXPECT_EQ(form.Grid()->Cell(2), bvGray);  // the first list shows only complete or not
    // An update list sets the grid to its own length: 1 turns a cell red, 0 grey, and 2 keeps the
    // cell's previous colour.
    form.UpdateStates({1, 0, 2});
    ASSERT_EQ(form.Grid()->CellCount(), 3);
    EXPECT_EQ(form.Grid()->Cell(0), bvRed);
    EXPECT_EQ(form.Grid()->Cell(1), bvGray);
    EXPECT_EQ(form.Grid()->Cell(2), bvGray);  // 2 leaves the cell as it was
    // Growing to 7 cells: cell 6 is new and gets value 2, and it ends up grey.
    form.UpdateStates({255, 255, 2, 0, 0, 1, 2});
    ASSERT_EQ(form.Grid()->CellCount(), 7);
    EXPECT_EQ(form.Grid()->Cell(5), bvRed);
    EXPECT_EQ(form.Grid()->Cell(6), bvGray);
    // An empty update leaves the grid untouched instead of emptying it.
    form.UpdateStates({});
    EXPECT_EQ(form.Grid()->CellCount(), 7);
    form.ClearStates();
    EXPECT_EQ(form.Grid()->CellCount(), 0);
}

TEST(BlockMap, GradientBandsStepFromTheStartAndEndOnTheEndColour) {
    QImage image(10, 100, QImage::Format_RGB32);
    image.fill(Qt::black);
    QPainter p(&image);
    // With zero bands nothing is drawn and false is returned.
    EXPECT_FALSE(GradientFill(p, image.rect(), 0, 0, 0xFBEFE6, 0xF8F5F3));
    EXPECT_EQ(image.pixelColor(5, 5), QColor(Qt::black));
    EXPECT_TRUE(GradientFill(p, image.rect(), 10, 0, 0x0000FF, 0x000000));  // black to red
    p.end();
    EXPECT_EQ(image.pixelColor(5, 5), QColor(26, 0, 0));  // one step already: 25.5 rounds to even 26
    // The bottom band is exactly red 255, so 0x0000FF stands for red with red in the low byte, and
    // the last band lands on the end colour.
    EXPECT_EQ(image.pixelColor(5, 95), QColor(255, 0, 0));
}

}  // namespace
}  // namespace sorrel
