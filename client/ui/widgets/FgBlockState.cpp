/*
 * Draws the block map. TFgBlockState keeps a list of bead values, and layout works out columns and
 * rows from the viewport and cell size. redraw paints a gradient and each visible cell into a back
 * buffer, which paintEvent only copies to the screen. SetCell repaints a single cell into the
 * buffer, while BeginUpdate and EndUpdate nest so that a batch of changes ends in one layout.
 * Scrolling counts whole rows and stays in step with the vertical scroll bar. TfrmBlockFlash turns
 * raw segment states into bead values, capped at kMaxStates.
 */
#include "client/ui/widgets/FgBlockState.h"

#include <QPainter>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "client/ui/widgets/WinColor.h"

namespace sorrel {
namespace {

int roundEven(double v) {
    return static_cast<int>(std::nearbyint(v));
}

TBeadImages paintDefaultImages() {
    TBeadImages images;
    const QColor fills[5] = {QColor(0xC8, 0xCC, 0xD0), QColor(0x2F, 0x6F, 0xD6), QColor(0xD9, 0x3A, 0x32),
                             QColor(0x3B, 0xA5, 0x5C), QColor(0xE8, 0xB9, 0x2E)};
    const qreal ratio = 2;  // drawn at twice the size so the grid stays sharp on high-density screens
    for (int i = 0; i < 5; ++i) {
        QImage image(QSize(10, 10) * ratio, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        image.fill(Qt::transparent);
        QPainter p(&image);
        // Each picture is a filled square with a darker half-pixel outline, leaving a thin
        // transparent edge inside the 10 × 10 cell.
        p.fillRect(QRectF(0.5, 0.5, 9, 9), fills[i]);
        p.setPen(QPen(fills[i].darker(130), 0.5));
        p.drawRect(QRectF(0.75, 0.75, 8.5, 8.5));
        images.Pictures[size_t(i)] = image;
    }
    return images;
}

}  // namespace

const TBeadImages& DefaultBeadImages() {
    // Painted once, on first use, and shared by every grid given no pictures of its own.
    static const TBeadImages images = paintDefaultImages();
    return images;
}

bool GradientFill(QPainter& painter, const QRect& rect, int count, int direction, uint32_t endColour,
                  uint32_t startColour) {
    if (count <= 0) return false;
    const QColor start = WinColor(startColour), end = WinColor(endColour);
    // Colours and band edges are computed from k for each band rather than accumulated, so the
    // last edge lands exactly on the rect's size. With a height of 25 and a count of 10 the band
    // is 2.5 and the edges fall at 0, 2, 5, 8, 10, 12, 15, 18, 20, 22 and 25.
    const double stepR = double(end.red() - start.red()) / count,
                 stepG = double(end.green() - start.green()) / count,
                 stepB = double(end.blue() - start.blue()) / count;
    const double band = double(direction == 0 ? rect.height() : rect.width()) / count;
    for (int k = 1; k <= count; ++k) {
        const QColor colour(roundEven(start.red() + k * stepR), roundEven(start.green() + k * stepG),
                            roundEven(start.blue() + k * stepB));
        const int from = roundEven((k - 1) * band), to = roundEven(k * band);
        const QRect part = direction == 0 ? QRect(rect.left(), rect.top() + from, rect.width(), to - from)
                                          : QRect(rect.left() + from, rect.top(), to - from, rect.height());
        painter.fillRect(part, colour);
    }
    return true;
}

TFgBlockState::TFgBlockState(QWidget* parent) : QAbstractScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::StrongFocus);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    verticalScrollBar()->setEnabled(false);
    resize(185, 89);
    // SetImages sets the cell size and runs the first layout; maxScroll_ starts at -1, so the
    // first SetMaxScroll always applies.
    SetImages(nullptr);
}

void TFgBlockState::SetImages(const TBeadImages* images) {
    // Only the pointer is kept, so pictures passed in must outlive the grid or be replaced first.
    images_ = images != nullptr ? images : &DefaultBeadImages();
    cellSize_ = images_->CellSize;
    layout();
    viewport()->update();
}

int TFgBlockState::AddCell(TBeadValue value) {
    cells_.push_back(value);
    // Inside BeginUpdate and EndUpdate only the value is stored, and EndUpdate then lays out once.
    if (updating_ == 0) {
        layout();
        viewport()->update();
    }
    return CellCount() - 1;
}

void TFgBlockState::SetCell(int index, TBeadValue value) {
    if (index < 0 || index >= CellCount()) return;
    cells_[size_t(index)] = value;
    // Without a buffer yet, or inside an update, the new value waits for the next full redraw;
    // otherwise only this cell is drawn into the buffer.
    if (updating_ > 0 || buffer_.isNull()) return;
    QPainter p(&buffer_);
    drawCell(p, index);
    viewport()->update();
}

void TFgBlockState::DeleteCell(int index) {
    if (index < 0 || index >= CellCount()) return;
    // There is no layout or repaint here, so the buffer shows the old cells until a later layout,
    // such as the one EndUpdate runs in UpdateStates.
    cells_.erase(cells_.begin() + index);
}

void TFgBlockState::Clear() {
    cells_.clear();
    layout();
    viewport()->update();
}

void TFgBlockState::EndUpdate() {
    if (updating_ > 0) --updating_;
    if (updating_ > 0) return;
    layout();
    viewport()->update();
}

void TFgBlockState::layout() {
    const QSize client = viewport()->size();
    // Columns and visible rows count only whole cells that fit. totalRows always adds one row, so
    // 20 cells in 10 columns count as 3 rows. An empty grid leaves the scroll range as it was.
    columns_ = cellSize_.width() > 0 ? client.width() / cellSize_.width() : 0;
    visibleRows_ = cellSize_.height() > 0 ? client.height() / cellSize_.height() : 0;
    totalRows_ = columns_ > 0 ? CellCount() / columns_ + 1 : 0;
    if (!cells_.empty() && columns_ > 0) SetMaxScroll(totalRows_ - visibleRows_);
    redraw();
}

void TFgBlockState::redraw() {
    const qreal ratio = devicePixelRatioF();
    const QSize client = viewport()->size();
    if (client.isEmpty()) return;
    // The buffer is sized in device pixels and reallocated only when the viewport or pixel ratio
    // changes; the whole buffer is repainted each time.
    if (buffer_.size() != client * ratio) {
        buffer_ = QImage(client * ratio, QImage::Format_RGB32);
        buffer_.setDevicePixelRatio(ratio);
    }
    QPainter p(&buffer_);
    GradientFill(p, QRect(QPoint(0, 0), client), 10, 0, 0xFBEFE6, 0xF8F5F3);
    for (int i = 0; i < CellCount(); ++i)
        drawCell(p, i);
}

void TFgBlockState::drawCell(QPainter& painter, int index) {
    if (index < 0 || index >= CellCount() || columns_ == 0) return;
    // Rows are shifted by the scroll position. With 18 columns and currScroll_ at 2, cell 40 falls
    // in row 2 − 2 = 0 and column 4, so it is drawn on the top line.
    const int row = index / columns_ - currScroll_, column = index % columns_;
    if (row < 0 || row >= visibleRows_) return;
    // The bead value indexes the five pictures directly.
    const QImage& picture = images_->Pictures[cells_[size_t(index)]];
    painter.drawImage(QRect(QPoint(column * cellSize_.width(), row * cellSize_.height()), cellSize_),
                      picture);
}

void TFgBlockState::SetMaxScroll(int value) {
    if (value == maxScroll_) return;
    maxScroll_ = value;
    QScrollBar* bar = verticalScrollBar();
    // The flag marks bar changes made here so that scrollContentsBy does not feed them back into
    // SetCurrScroll.
    settingScroll_ = true;
    if (maxScroll_ > 0) {
        currScroll_ = std::min(currScroll_, maxScroll_);
        bar->setRange(0, maxScroll_);
        // The page step is one row less than the visible rows and at least 1, so paging keeps one
        // row of overlap.
        bar->setPageStep(std::max(1, visibleRows_ - 1));
        bar->setEnabled(true);
        bar->setValue(currScroll_);
    } else {
        bar->setRange(0, 0);
        bar->setEnabled(false);
        currScroll_ = 0;
    }
    settingScroll_ = false;
}

void TFgBlockState::SetCurrScroll(int value) {
    // The value is clamped to 0 through maxScroll_, with a negative maximum counted as 0; the view
    // is redrawn only when there is a range to scroll.
    value = std::clamp(value, 0, std::max(0, maxScroll_));
    if (value == currScroll_) return;
    currScroll_ = value;
    settingScroll_ = true;
    verticalScrollBar()->setValue(currScroll_);
    settingScroll_ = false;
    if (maxScroll_ > 0) {
        redraw();
        viewport()->update();
    }
}

void TFgBlockState::scrollContentsBy(int, int) {
    // Only user moves of the bar get through; the bar's value is read as a row and the pixel
    // deltas are ignored.
    if (!settingScroll_) SetCurrScroll(verticalScrollBar()->value());
}

void TFgBlockState::wheelEvent(QWheelEvent* event) {
    // Each 120 units of wheel angle moves one row, and remainders under 120 are dropped; a
    // positive delta moves towards row 0.
    const int steps = event->angleDelta().y() / 120;
    if (steps != 0) SetCurrScroll(currScroll_ - steps);
    event->accept();
}

void TFgBlockState::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    QAbstractScrollArea::mousePressEvent(event);
}

void TFgBlockState::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    // The base class resizes the viewport first, so layout sees the new size.
    layout();
}

void TFgBlockState::paintEvent(QPaintEvent*) {
    // Paint only copies the buffer; all drawing happens in redraw and SetCell.
    if (buffer_.isNull()) return;
    QPainter(viewport()).drawImage(0, 0, buffer_);
}

TfrmBlockFlash::TfrmBlockFlash(QWidget* parent) : QWidget(parent), grid_(new TFgBlockState(this)) {
    setWindowFlag(Qt::FramelessWindowHint);
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    box->addWidget(grid_);
}

void TfrmBlockFlash::ShowAllStates(const std::vector<uint8_t>& states) {
    // At most kMaxStates cells are shown. Any state other than 255 shows as grey here, whereas
    // UpdateStates also shows 1 as red.
    const size_t count = std::min(states.size(), size_t(kMaxStates));
    grid_->BeginUpdate();
    grid_->Clear();
    for (size_t i = 0; i < count; ++i)
        grid_->AddCell(states[i] == 255 ? bvBlue : bvGray);
    grid_->EndUpdate();
    last_.assign(states.begin(), states.begin() + std::ptrdiff_t(count));
}

void TfrmBlockFlash::UpdateStates(const std::vector<uint8_t>& states) {
    const int count = static_cast<int>(std::min(states.size(), size_t(kMaxStates)));
    // An empty state list leaves both the grid and last_ unchanged.
    if (count <= 0) return;
    grid_->BeginUpdate();
    // The grid is trimmed or padded to the state count, so cells that already exist keep their
    // values until the loop below overwrites them.
    while (grid_->CellCount() > count)
        grid_->DeleteCell(grid_->CellCount() - 1);
    while (grid_->CellCount() < count)
        grid_->AddCell(bvGray);
    last_.assign(states.begin(), states.begin() + count);
    // States other than 0, 1 and 255 leave the cell as it was, which is grey for a newly added
    // cell.
    for (int i = 0; i < count; ++i) {
        if (states[size_t(i)] == 255) {
            grid_->SetCell(i, bvBlue);
        } else if (states[size_t(i)] == 1) {
            grid_->SetCell(i, bvRed);
        } else if (states[size_t(i)] == 0) {
            grid_->SetCell(i, bvGray);
        }
    }
    grid_->EndUpdate();
}

void TfrmBlockFlash::ClearStates() {
    // Clear lays out and repaints at once, since no update is open here.
    grid_->Clear();
    last_.clear();
}

}  // namespace sorrel
