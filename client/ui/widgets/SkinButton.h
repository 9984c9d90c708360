// TSkinButton: a push button that takes its look for each state from one picture holding the states side
// by side in cells of equal width (0 normal, 1 hovered, 2 pressed or selected, 3 disabled).
#pragma once

#include <QImage>
#include <QPushButton>

namespace sorrel {

enum TBtnSytle { bsDefault, bsCustom };

class TSkinButton : public QPushButton {
    Q_OBJECT
public:
    explicit TSkinButton(QWidget* owner = nullptr);

    TBtnSytle BtnSytle() const { return style_; }
    void SetBtnSytle(TBtnSytle style);
    bool Selected() const { return selected_; }
    void SetSelected(bool selected);
    int StateCount() const { return stateCount_; }
    // Values of 0 or less are ignored.
    void SetStateCount(int count);
    const QImage& PNGObject() const { return picture_; }
    void SetPNGObject(const QImage& picture);
    const QImage& DefaultImage() const { return defaultImage_; }

    // The state drawn now: 3 disabled, 2 selected or pressed, 1 hovered, 0 normal.
    int DrawState() const;
    // The picture cell a state is drawn from.
    int CellOf(int state) const { return std::min(state, stateCount_ - 1); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void pictureChanged();
    void paintPicture(QPainter& p, int cell);
    void paintCaption(QPainter& p);

    TBtnSytle style_ = bsDefault;
    bool selected_ = false;
    int stateCount_ = 4;
    QImage picture_;
    QImage defaultImage_;
    bool hover_ = false;
    bool pressed_ = false;
};

}  // namespace sorrel
