// The about window: an animated banner painted in code and the about text.
#pragma once

#include <QDialog>
#include <QTimer>
#include <string>

namespace tollet {

// A small banner whose accent sweeps across it while it is visible.
class TBanner : public QWidget {
public:
    explicit TBanner(QWidget* parent);
    QSize sizeHint() const override { return {216, 72}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override { timer_.start(); }
    void hideEvent(QHideEvent*) override { timer_.stop(); }

private:
    QTimer timer_;
    int phase_ = 0;
};

class TAboutWindow : public QDialog {
public:
    TAboutWindow(const std::string& homePage, QWidget* parent);
};

}  // namespace tollet
