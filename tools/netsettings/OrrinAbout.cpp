/*
 * Builds the about dialog: a title, a globe painted from the palette, the program text and two
 * underlined labels that act as links. QLabel has no click signal, so the dialog watches mouse
 * presses on the two labels through its event filter and hands the matching address to
 * OnOpenAddress.
 */
#include "tools/netsettings/OrrinAbout.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace orrin {

namespace {

// The 32 × 32 picture: a globe in the accent colour, painted at any scale.
class TGlobe : public QWidget {
public:
    // The size is fixed at 32 × 32 because every coordinate in paintEvent is an absolute pixel
    // position inside that square.
    explicit TGlobe(QWidget* parent) : QWidget(parent) { setFixedSize(32, 32); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor accent = palette().color(QPalette::Highlight);
        // The circle spans 2.5 to 29.5, which keeps the 2-pixel pen inside the widget; the accent
        // is the palette's Highlight, which the skin sets.
        const QRectF r(2.5, 2.5, 27, 27);
        p.setPen(QPen(accent, 2));
        p.setBrush(accent.lighter(185));
        p.drawEllipse(r);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(accent, 1.4));
        // A narrow ellipse forms the meridian. The equator sits at y 16, and the two parallels are
        // shorter because the circle is narrower there.
        p.drawEllipse(QRectF(10, 2.5, 12, 27));
        p.drawLine(QPointF(2.5, 16), QPointF(29.5, 16));
        p.drawLine(QPointF(5, 9.5), QPointF(27, 9.5));
        p.drawLine(QPointF(5, 22.5), QPointF(27, 22.5));
    }
};

QLabel* link(const char* text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // The caption doubles as objectName, so each link can be found by its text.
    label->setObjectName(text);
    label->setForegroundRole(QPalette::Link);
    label->setCursor(Qt::PointingHandCursor);
    QFont font = label->font();
    font.setUnderline(true);
    label->setFont(font);
    return label;
}

}  // namespace

TOrrinAbout::TOrrinAbout(std::string homePage, std::string mail, QWidget* parent)
    : QDialog(parent), homePage_(std::move(homePage)), mail_(std::move(mail)) {
    setObjectName("OrrinAbout");
    setWindowTitle("关于");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);
    auto* maker = new QLabel("Sorrel 开发组", this);
    QFont big = maker->font();
    big.setPointSizeF(big.pointSizeF() * 1.5);
    big.setBold(true);
    maker->setFont(big);
    maker->setAlignment(Qt::AlignCenter);
    layout->addWidget(maker);
    layout->addWidget(new TGlobe(this), 0, Qt::AlignHCenter);
    auto* text = new QLabel(
        "Orrin V1.0\n一键设置本机的IP地址、子网掩码、默认网关和DNS服务器，"
        "并可检查是否已经连入Internet。",
        this);
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignCenter);
    text->setMinimumWidth(233);
    layout->addWidget(text);
    auto* bar = new QFrame(this);
    bar->setFrameShape(QFrame::HLine);
    bar->setFrameShadow(QFrame::Sunken);
    layout->addWidget(bar);
    auto* links = new QHBoxLayout;
    // Both labels must exist before installEventFilter, and eventFilter compares the watched
    // object against these two pointers.
    homeLink_ = link("官方主页", this);
    mailLink_ = link("发送邮件", this);
    links->addStretch(1);
    links->addWidget(homeLink_);
    links->addStretch(2);
    links->addWidget(mailLink_);
    links->addStretch(1);
    layout->addLayout(links);
    homeLink_->installEventFilter(this);
    mailLink_->installEventFilter(this);
}

bool TOrrinAbout::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton &&
        (watched == homeLink_ || watched == mailLink_)) {
        // A left press on either label is consumed even when no opener is assigned, so in that
        // case the press does nothing.
        if (OnOpenAddress) OnOpenAddress(watched == homeLink_ ? homePage_ : mail_);
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

}  // namespace orrin
