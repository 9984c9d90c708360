/*
 * Builds the about dialog: a banner painted entirely in code, above a plain-text label and an OK
 * button. The banner's timer runs only while the banner is shown. Each tick advances a phase and
 * asks for a repaint, and paintEvent draws a gradient band at that phase across the rounded frame.
 */
#include "tools/linkhelper/AboutWindow.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QVBoxLayout>

namespace tollet {

TBanner::TBanner(QWidget* parent) : QWidget(parent) {
    setFixedSize(216, 72);
    timer_.setInterval(40);
    connect(&timer_, &QTimer::timeout, this, [this] {
        // The phase wraps at the width plus the band's 80 pixels. At width 216 it runs 0, 4, …,
        // 292 and then returns to 0, where the band (phase-80 to phase) lies wholly left of the
        // frame.
        phase_ = (phase_ + 4) % (width() + 80);
        update();
    });
}

void TBanner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts the one-pixel outline on pixel centres, so antialiasing neither
    // blurs it nor clips it at the widget's edges.
    const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QColor accent = palette().color(QPalette::Highlight);
    painter.setPen(palette().color(QPalette::Mid));
    painter.setBrush(palette().color(QPalette::Base));
    painter.drawRoundedRect(area, 6, 6);
    // The sweep: a soft band of the accent colour crossing from left to right.
    QLinearGradient band(phase_ - 80, 0, phase_, 0);
    QColor clear = accent;
    clear.setAlpha(0);
    QColor soft = accent;
    soft.setAlpha(70);
    // Both ends are fully transparent, and the gradient pads beyond its ends with those end
    // colours, so only the 80-pixel band is tinted. Drawing it with the same rounded rectangle
    // keeps the tint inside the frame's corners.
    band.setColorAt(0, clear);
    band.setColorAt(0.5, soft);
    band.setColorAt(1, clear);
    painter.setPen(Qt::NoPen);
    painter.setBrush(band);
    painter.drawRoundedRect(area, 6, 6);
    QFont title = font();
    title.setPointSizeF(title.pointSizeF() * 1.8);
    title.setBold(true);
    painter.setFont(title);
    painter.setPen(accent.darker(130));
    painter.drawText(rect(), Qt::AlignCenter, "Tollet");
}

TAboutWindow::TAboutWindow(const std::string& homePage, QWidget* parent) : QDialog(parent) {
    setObjectName("TolletAbout");
    setWindowTitle("关于");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);
    auto* picture = new TBanner(this);
    picture->setObjectName("图片框1");
    layout->addWidget(picture, 0, Qt::AlignHCenter);
    auto* text = new QLabel(this);
    text->setObjectName("标签1");
    // Plain text keeps the home page and the date from being read as markup.
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    // __DATE__ is filled in at compile time, so the label shows when this file was built.
    text->setText(QString("Tollet 1.51\n"
                          "Varro网盘真实下载地址分析工具\n"
                          "编译日期：%1\n"
                          "作者：Sorrel 开发组\n"
                          "主页：%2\n"
                          "感谢所有提出建议和反馈问题的朋友！")
                      .arg(QStringLiteral(__DATE__), QString::fromStdString(homePage)));
    text->setMinimumWidth(305);
    layout->addWidget(text);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(buttons);
}

}  // namespace tollet
