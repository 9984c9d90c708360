// The block map: the segments of the selected download as a scrollable grid of small coloured cells
// (grey not started, red being fetched, blue complete), drawn into a back buffer over a soft gradient.
#pragma once

#include <QAbstractScrollArea>
#include <QImage>
#include <QRect>
#include <array>
#include <cstdint>
#include <vector>

namespace sorrel {

enum TBeadValue : uint8_t { bvGray, bvBlue, bvRed, bvGreen, bvYellow };

// The cell pictures, one per bead value, all of one size.
struct TBeadImages {
    QSize CellSize{10, 10};
    std::array<QImage, 5> Pictures;
};

// The process's default pictures: 10 × 10 squares in grey, blue, red, green and yellow.
const TBeadImages& DefaultBeadImages();

// Paints rect in count bands from startColour to endColour (0x00BBGGRR): direction 0 horizontal bands top
// to bottom, 1 vertical bands left to right; the first band is one step from the start, the last is the
// end colour. False, painting nothing, when count is not above 0.
bool GradientFill(QPainter& painter, const QRect& rect, int count, int direction, uint32_t endColour,
                  uint32_t startColour);

class TFgBlockState : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit TFgBlockState(QWidget* parent = nullptr);

    int AddCell(TBeadValue value);
    void SetCell(int index, TBeadValue value);
    void DeleteCell(int index);
    void Clear();
    void BeginUpdate() { ++updating_; }
    void EndUpdate();

    // Null: the default pictures. The cell size follows the pictures.
    void SetImages(const TBeadImages* images);
    int MaxScroll() const { return maxScroll_; }
    void SetMaxScroll(int value);
    int CurrScroll() const { return currScroll_; }
    void SetCurrScroll(int value);

    int CellCount() const { return static_cast<int>(cells_.size()); }
    TBeadValue Cell(int index) const { return cells_.at(size_t(index)); }
    int Columns() const { return columns_; }
    int VisibleRows() const { return visibleRows_; }
    int TotalRows() const { return totalRows_; }
    const QImage& BackBuffer() const { return buffer_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    void layout();
    void redraw();
    void drawCell(QPainter& painter, int index);

    std::vector<TBeadValue> cells_;
    const TBeadImages* images_ = nullptr;
    QSize cellSize_{10, 10};
    int columns_ = 0, visibleRows_ = 0, totalRows_ = 0;
    int maxScroll_ = -1, currScroll_ = 0;
    int updating_ = 0;
    bool settingScroll_ = false;
    QImage buffer_;
};

// The borderless window the main window places in its block page: one grid filling it, fed with the
// segment states of the selected task (0 free, 1 being fetched, 255 complete).
class TfrmBlockFlash : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxStates = 32768;

    explicit TfrmBlockFlash(QWidget* parent = nullptr);
    void ShowAllStates(const std::vector<uint8_t>& states);
    void UpdateStates(const std::vector<uint8_t>& states);
    void ClearStates();
    TFgBlockState* Grid() const { return grid_; }

private:
    TFgBlockState* grid_;
    std::vector<uint8_t> last_;
};

}  // namespace sorrel
