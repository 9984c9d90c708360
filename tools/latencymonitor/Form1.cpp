/*
 * Builds and runs Lumbry's window. The constructor makes the level pictures, the controls and the
 * tray menu, and routes every end of a ping run to measurementDone. Start shows the tray icon and
 * starts the first measurement and the timer. Each measurement writes ping's output into the
 * hidden Text2 box, and measurementDone turns that text into a level shown on the labels, the tray
 * picture and tip, and warning balloons. The event filter recolours links on hover and acts on
 * clicks, and closeFlag_ decides whether closing hides the window or closes it.
 */
#include "Form1.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <cstdlib>

#include "LevelIcons.h"
#include "PingOutput.h"
#include "platform/AutostartEntry.h"

namespace lumbry {
namespace {

const QColor kLinkColour(128, 128, 255);
constexpr const char* kMakerName = "Sorrel 软件工作室";

// Sets the label's text colour through its palette; the same call restores the link colour after a
// hover.
void setColour(QLabel* label, const QColor& colour) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

QLabel* plainLabel(const QString& name, const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLabel* pictureLabel(const QString& name, const QIcon& icon, int size, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setPixmap(icon.pixmap(size, size));
    label->setFixedSize(size, size);
    return label;
}

// Four echoes, numeric output, up to 4 s for a reply: the same work as the desktop's default ping.
QStringList pingArguments(const QString& host) {
    // The "--" ends ping's options, so a host that begins with "-" is taken as a host name.
    return {"-n", "-c", "4", "-W", "4", "--", host};
}

// With SORREL_LOOPBACK_ONLY=1 (test runs) nothing but 127.0.0.0/8 is pinged.
bool hostAllowed(const QString& host) {
    const char* only = std::getenv("SORREL_LOOPBACK_ONLY");
    // Unset, or set to anything but exactly "1", allows every host.
    if (only == nullptr || std::string(only) != "1") return true;
    QHostAddress address(host);
    return !address.isNull() && address.isInSubnet(QHostAddress("127.0.0.0"), 8);
}

}  // namespace

TForm1::TForm1(TLumbryOptions options, bool trayAvailable)
    : options_(std::move(options)), trayAvailable_(trayAvailable) {
    setObjectName("Form1");
    setWindowTitle("Lumbry");
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    // Only slots 1 to 7 and 11 of the 12-entry array are filled, the picture numbers the level
    // table uses.
    for (int picture : {1, 2, 3, 4, 5, 6, 7, 11})
        pictures_[picture] = LevelIcon(picture);
    setWindowIcon(pictures_[1]);
    // Default action; a test can replace OnOpenUrl before a click.
    OnOpenUrl = [](const QString& url) { QDesktopServices::openUrl(QUrl(url)); };
    buildControls();
    buildMenu();
    // Every end of a run, whether started by the timer, a link click or Enter in Text1, goes
    // through measurementDone.
    connect(&runner_, &TCommandRunner::Finished, this, &TForm1::measurementDone);
}

TForm1::~TForm1() = default;

void TForm1::buildControls() {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(12, 12, 12, 12);
    root->setSpacing(8);
    // SetFixedSize gives the window its layout's size and does not let it be resized.
    root->setSizeConstraint(QLayout::SetFixedSize);

    frame1_ = new QGroupBox("详情", this);
    frame1_->setObjectName("Frame1");
    auto* details = new QVBoxLayout(frame1_);
    details->setSpacing(8);
    auto* levelRow = new QHBoxLayout;
    label8_ = plainLabel("Label8", "畅通等级:", frame1_);
    image10_ = pictureLabel("Image10", pictures_[1], 16, frame1_);
    levelRow->addWidget(label8_);
    levelRow->addWidget(image10_);
    levelRow->addStretch();
    details->addLayout(levelRow);
    label6_ = plainLabel("Label6", "测试状态:", frame1_);
    label5_ = plainLabel("Label5", "网络状态:", frame1_);
    label7_ = plainLabel("Label7", "平均延时:", frame1_);
    for (QLabel* label : {label6_, label5_, label7_}) {
        // Each label is as wide as the longest status text plus a margin, so the frame keeps its
        // width when the texts change.
        label->setMinimumWidth(label->fontMetrics().horizontalAdvance("测试状态: 正在测试中...MM"));
        details->addWidget(label);
    }
    root->addWidget(frame1_);

    auto* links = new QHBoxLayout;
    image8_ = pictureLabel("Image8", SpeedTestIcon(), 16, this);
    label1_ = plainLabel("Label1", "速度测试", this);
    image9_ = pictureLabel("Image9", AboutIcon(), 16, this);
    label2_ = plainLabel("Label2", "关于软件", this);
    for (QLabel* label : {image8_, label1_, image9_, label2_}) {
        label->setCursor(Qt::PointingHandCursor);
        label->setAttribute(Qt::WA_Hover);
        // Hover and release on these four are handled in eventFilter.
        label->installEventFilter(this);
    }
    setColour(label1_, kLinkColour);
    setColour(label2_, kLinkColour);
    links->addWidget(image8_);
    links->addWidget(label1_);
    links->addStretch();
    links->addWidget(image9_);
    links->addWidget(label2_);
    root->addLayout(links);

    frame2_ = new QGroupBox(kMakerName, this);
    frame2_->setObjectName("Frame2");
    frame2_->setMouseTracking(true);
    frame2_->installEventFilter(this);
    auto* about = new QVBoxLayout(frame2_);
    about->addWidget(plainLabel("Label3", "Lumbry          版本号:V1.2", frame2_));
    label4_ = plainLabel("Label4", QString("%1  %2").arg(kMakerName, options_.homePage), frame2_);
    label4_->setCursor(Qt::PointingHandCursor);
    label4_->installEventFilter(this);
    about->addWidget(label4_);
    root->addWidget(frame2_);

    // The level pictures, the command and output boxes: kept, never shown.
    for (int picture : {1, 2, 3, 4, 5, 6, 7, 11}) {
        // Named Image1 to Image7 and Image11 after their picture numbers.
        QLabel* hidden = pictureLabel(QString("Image%1").arg(picture), pictures_[picture], 16, this);
        hidden->hide();
    }
    text1_ = new QLineEdit(this);
    text1_->setObjectName("Text1");
    text1_->hide();
    connect(text1_, &QLineEdit::returnPressed, this, [this] {
        QString host = text1_->text().section(' ', 1).trimmed();
        // Enter is ignored while a run is going or when the host is refused.
        if (!runner_.Running() && hostAllowed(host))
            runner_.ExcuComm(options_.pingProgram, pingArguments(host), text2_);
    });
    text2_ = new QPlainTextEdit(this);
    text2_->setObjectName("Text2");
    text2_->setReadOnly(true);
    text2_->hide();
    timer1_ = new QTimer(this);
    timer1_->setObjectName("Timer1");
    // One measurement a minute once Start starts the timer; a tick during a run does nothing,
    // because MeasureLatency refuses it.
    timer1_->setInterval(60000);
    connect(timer1_, &QTimer::timeout, this, [this] { MeasureLatency(); });

    setMouseTracking(true);
    frame1_->setMouseTracking(true);
    // Mouse tracking on the frames lets the filter see moves over them and reset the link colours.
    frame1_->installEventFilter(this);
}

void TForm1::buildMenu() {
    popmenu_ = new QMenu(this);
    popmenu_->setObjectName("Popmenu");
    QAction* show = popmenu_->addAction("&显示主窗口");
    show->setObjectName("show");
    // Show reuses the tray's left-click path, which shows, raises and activates the window.
    connect(show, &QAction::triggered, this, [this] { tray_.TrayActivated(QSystemTrayIcon::Trigger); });
    autostart_ = popmenu_->addAction("&开机自启动");
    autostart_->setObjectName("autostart");
    autostart_->setCheckable(true);
    connect(autostart_, &QAction::triggered, this, &TForm1::toggleAutostart);
    popmenu_->addSeparator()->setObjectName("dd");
    QAction* exit = popmenu_->addAction("&Exit退出");
    exit->setObjectName("exit");
    connect(exit, &QAction::triggered, this, &TForm1::exitProgram);
}

void TForm1::Start() {
    warning_.Clear();
    // Text1 holds "ping <host>", the same form its Enter handler splits.
    text1_->setText("ping " + options_.pingHost);
    image10_->setPixmap(pictures_[1].pixmap(16, 16));
    tray_.SetTrayTip("欢迎使用Lumbry");
    // From here the tray knows this window and menu; before this, clicks on the icon do nothing.
    tray_.AddTrayIcon(this, popmenu_, pictures_[1]);
    tray_.ShowTrayBalloon("Lumbry", "网络速度的快慢在这里显示!", QSystemTrayIcon::Information, 1000);
    // The menu shows whether the program really starts with the session, not what was last asked.
    autostart_->setChecked(sorrel::AutostartEntryExists("Lumbry"));
    MeasureLatency();
    // With a tray, closing only hides the window from now on; without one, the window is shown and
    // closing ends it.
    closeFlag_ = trayAvailable_;
    timer1_->start();
    if (!trayAvailable_) show();
}

bool TForm1::MeasureLatency() {
    if (runner_.Running()) return false;
    label6_->setText("测试状态: 正在测试中...");
    setColour(label6_, Qt::red);
    setColour(label1_, kLinkColour);
    text2_->clear();
    if (!hostAllowed(options_.pingHost)) {
        // A refused host still ends through measurementDone, queued to run after this call
        // returns; the empty output parses as 0, which is no network.
        QTimer::singleShot(0, this, &TForm1::measurementDone);
        return true;
    }
    return runner_.ExcuComm(options_.pingProgram, pingArguments(options_.pingHost), text2_);
}

void TForm1::measurementDone() {
    std::string output = RewritePingSummary(text2_->toPlainText().toStdString());
    // The rewritten text goes back into Text2 before parsing, so the box shows what was parsed.
    text2_->setPlainText(QString::fromStdString(output));
    int latency = ParseLatency(output);
    // For example, 120 ms gives index (120 + 49) / 50 = 3, the third speed level with picture 3.
    const TLevel& level = LevelFor(latency);
    image10_->setPixmap(pictures_[level.picture].pixmap(16, 16));
    tray_.SetTrayIcon(pictures_[level.picture]);
    tray_.SetTrayTip(QString::fromUtf8(level.trayTip));
    label5_->setText(QString::fromUtf8(level.networkState));
    label8_->setText(QString::fromUtf8(level.levelText));
    // A balloon appears only for the events TWarningRule reports, one when readings turn slow and
    // one when they recover.
    switch (warning_.Add(latency)) {
        case TWarningRule::BecameSlow:
            tray_.ShowTrayBalloon("提示", "网络速度持续变慢!", QSystemTrayIcon::Information, 1000);
            break;
        case TWarningRule::Recovered:
            tray_.ShowTrayBalloon("提示", "网络速度已恢复!", QSystemTrayIcon::Information, 1000);
            break;
        case TWarningRule::None:
            break;
    }
    label6_->setText("测试状态: 自动监测中");
    setColour(label6_, Qt::black);
    label7_->setText(QString::fromStdString(AverageText(latency)));
    emit Measured(latency);
}

void TForm1::toggleAutostart(bool nowChecked) {
    std::string error;
    bool ok;
    if (!nowChecked) {
        // The setting is saved before the entry changes, and it is not rolled back if the change
        // fails.
        SaveAutostartSetting("0");
        ok = sorrel::RemoveAutostartEntry("Lumbry", &error);
    } else {
        SaveAutostartSetting("1");
        QString program = options_.programPath;
        ok = sorrel::WriteAutostartEntry("Lumbry", program.toStdString(), &error);
    }
    // The tick is read back from the entry itself, so after a failure it shows the real state.
    autostart_->setChecked(sorrel::AutostartEntryExists("Lumbry"));
    if (!ok) showError(QString("开机自启动设置失败: %1").arg(QString::fromStdString(error)));
}

void TForm1::showError(const QString& text) {
    // The box has the window as parent only while the window is visible.
    QMessageBox box(QMessageBox::Warning, "Lumbry提示", text, QMessageBox::Ok, isVisible() ? this : nullptr);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void TForm1::exitProgram() {
    // Cleared first so the close() below closes the window instead of hiding it.
    closeFlag_ = false;
    close();
    tray_.RemoveTrayIcon();
    QCoreApplication::quit();
}

void TForm1::closeEvent(QCloseEvent* event) {
    // With the flag set, the close is refused and the window hides; the tray or its menu brings it
    // back.
    if (closeFlag_) {
        event->ignore();
        hide();
        return;
    }
    QWidget::closeEvent(event);
}

void TForm1::mouseMoveEvent(QMouseEvent* event) {
    // Moving over the window itself clears any hover red on the two links.
    setColour(label1_, kLinkColour);
    setColour(label2_, kLinkColour);
    QWidget::mouseMoveEvent(event);
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    QEvent::Type type = event->type();
    if (type == QEvent::Enter) {
        if (watched == label1_ || watched == image8_) setColour(label1_, Qt::red);
        if (watched == label2_ || watched == image9_) setColour(label2_, Qt::red);
        // The maker's link takes the Highlight colour of the window's palette.
        if (watched == label4_) setColour(label4_, palette().color(QPalette::Highlight));
    } else if (type == QEvent::MouseMove && (watched == frame1_ || watched == frame2_)) {
        setColour(label1_, kLinkColour);
        setColour(label2_, kLinkColour);
        // Label4 gets black again only when the mouse moves over Frame2, the frame that holds it.
        if (watched == frame2_) setColour(label4_, Qt::black);
    } else if (type == QEvent::MouseButtonRelease) {
        // The action runs on release; a click during a run is refused inside MeasureLatency.
        if (watched == label1_ || watched == image8_) MeasureLatency();
        if (watched == label2_ || watched == image9_ || watched == label4_) OnOpenUrl(options_.homePage);
    }
    // No event is consumed here; the labels and frames still get every event.
    return QWidget::eventFilter(watched, event);
}

}  // namespace lumbry
