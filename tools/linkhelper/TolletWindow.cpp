/*
 * Builds and drives the link helper's window: the typed address goes out through the fetcher, the
 * answer is split into three line addresses, a file name and a SHA-1, and Download hands the
 * chosen line to a configured download manager. The line boxes, the radio buttons and the analysis
 * result share one index order (unicom, telecom, backup). The combo box rows follow
 * TDownloadManager, so StartDownload can cast a row to a manager and index targets_ and kMissing
 * with it. Every message box opens without blocking and deletes itself when closed.
 */
#include "tools/linkhelper/TolletWindow.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QUrl>
#include <QVBoxLayout>

#include "platform/CodePage.h"
#include "tools/linkhelper/AboutWindow.h"

namespace tollet {

namespace {

// Written into all three line boxes when Analyse runs on an empty address; it holds no "http", so
// a later Download stops at StartDownload's first check.
const char* const kEnterAddress = "请正确输入Varro网盘地址!!!";
// Shown when Download finds no analysed address, or when the chosen line is not a web address.
const char* const kAnalyseFirst = "请分析Varro网盘正确下载地址后使用下载功能！";
const char* const kHintTitle = "提示";

// Goes through sorrel::AnsiToUtf8, so the analysis code's byte strings can be shown in Qt
// controls.
QString fromGbk(const std::string& bytes) {
    return QString::fromStdString(sorrel::AnsiToUtf8(bytes));
}

// Turns the typed QString back into the byte form that PickCodeOf receives.
std::string toGbk(const QString& text) {
    return sorrel::Utf8ToAnsi(text.toStdString());
}

// What each manager shows when it is not there: the text, and whether the box is the plain kind.
struct TMissing {
    const char* text;
    bool plain;
};
// Indexed by TDownloadManager, so the rows must keep the enum's order; only the Thunder row is
// plain, which gives a box with no icon and the application's name as its title.
constexpr std::array<TMissing, dmCount> kMissing = {{{"没有安装迅雷软件", true},
                                                     {"没有可用的浏览器", false},
                                                     {"您还没有安装网际快车", false},
                                                     {"您还没有安装QQ旋风", false},
                                                     {"您还没有安装迷你迅雷", false}}};

}  // namespace

// Slot i gets the command line Commands[i], so targets line up with TDownloadManager; a manager
// whose command is empty still gets a target, and sendTo decides through Available().
TDownloadTargets MakeDownloadTargets(const TTolletSettings& settings) {
    TDownloadTargets targets;
    for (size_t i = 0; i < targets.size(); ++i)
        targets[i] = std::make_unique<TCommandTarget>(settings.Commands[i]);
    return targets;
}

// TolerantMode forgives small slips in the text, but a host is still required, so a message text
// that sits in a line box has no scheme or host and is rejected.
bool IsWebAddress(const std::string& address) {
    const QUrl url(QString::fromStdString(address), QUrl::TolerantMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() &&
           (scheme == "http" || scheme == "https" || scheme == "ftp");
}

// fetcher_ reads settings_ in its initializer, which works only because settings_ is declared
// before fetcher_ and so has already been moved in.
TTolletWindow::TTolletWindow(TTolletSettings settings, TDownloadTargets targets, QWidget* parent)
    : QWidget(parent),
      settings_(std::move(settings)),
      targets_(std::move(targets)),
      fetcher_(settings_.TimeoutMs, settings_.MaxAnswerBytes) {
    // Default handler for OpenHomepage; an owner or a test may replace it after construction.
    OnOpenAddress = [](const std::string& address) { OpenWithDesktop(address); };
    setObjectName("TolletWindow");
    setWindowTitle("Tollet 1.51");
    buildControls();
    move(50, 50);
}

TTolletWindow::~TTolletWindow() = default;

// Object names and buddies are set on each control so they can be found by name; the widgets are
// parented to the window or its group boxes, which own them.
void TTolletWindow::buildControls() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(12, 12, 12, 12);
    outer->setSpacing(8);

    auto* input = new QGroupBox("输入Varro网盘地址", this);
    input->setObjectName("分组框1");
    auto* inputRow = new QHBoxLayout(input);
    inputRow->setContentsMargins(12, 12, 12, 12);
    inputRow->setSpacing(8);
    auto* addressLabel = new QLabel("地址：", input);
    addressLabel->setObjectName("标签1");
    link_ = new QLineEdit(input);
    link_->setObjectName("编辑框1");
    link_->setMinimumWidth(344);
    addressLabel->setBuddy(link_);
    auto* analyse = new QPushButton("分析(&S)", input);
    analyse->setObjectName("按钮1");
    inputRow->addWidget(addressLabel);
    inputRow->addWidget(link_, 1);
    inputRow->addWidget(analyse);
    outer->addWidget(input);

    auto* results = new QGroupBox("真实下载地址", this);
    results->setObjectName("分组框2");
    auto* grid = new QGridLayout(results);
    grid->setContentsMargins(12, 12, 12, 12);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(8);
    // Lays out one result row (label, read-only-by-use line box, button) at the given grid row and
    // returns the box and button, so the caller can keep the box and connect the button.
    auto addRow = [&](int row, const char* labelName, const char* labelText, const char* boxName,
                      const char* buttonName, const char* buttonText) {
        auto* label = new QLabel(labelText, results);
        label->setObjectName(labelName);
        auto* box = new QLineEdit(results);
        box->setObjectName(boxName);
        label->setBuddy(box);
        auto* button = new QPushButton(buttonText, results);
        button->setObjectName(buttonName);
        grid->addWidget(label, row, 0);
        grid->addWidget(box, row, 1);
        grid->addWidget(button, row, 2);
        return std::pair{box, button};
    };
    auto [unicom, copy1] = addRow(0, "标签2", "联通：", "编辑框2", "按钮2", "复制(&1)");
    auto [telecom, copy2] = addRow(1, "标签3", "电信：", "编辑框3", "按钮3", "复制(&2)");
    auto [backup, copy3] = addRow(2, "标签4", "备份：", "编辑框4", "按钮4", "复制(&3)");
    auto [name, about] = addRow(3, "标签6", "文件名：", "编辑框6", "按钮5", "关于(&A)");
    // The order here must match lnUnicom, lnTelecom and lnBackup and the order of
    // TAnalysis::Links, since all of them share these indices.
    lineBoxes_ = {unicom, telecom, backup};
    fileName_ = name;

    auto* shaLabel = new QLabel("SHA1：", results);
    shaLabel->setObjectName("标签8");
    auto* shaFrame = new QLabel(results);  // the framed label that sits behind the SHA-1 box
    shaFrame->setObjectName("标签5");
    shaFrame->setFrameStyle(QFrame::NoFrame);
    auto* shaLayout = new QHBoxLayout(shaFrame);
    shaLayout->setContentsMargins(0, 0, 0, 0);
    sha1_ = new QLineEdit(shaFrame);
    sha1_->setObjectName("编辑框5");
    shaLayout->addWidget(sha1_);
    shaLabel->setBuddy(sha1_);
    grid->addWidget(shaLabel, 4, 0);
    grid->addWidget(shaFrame, 4, 1);

    auto* choiceRow = new QHBoxLayout;
    choiceRow->setSpacing(8);
    choiceRow->addStretch(1);
    // Radio i selects lineBoxes_[i], so these names and texts keep the unicom, telecom, backup
    // order.
    const char* radioNames[] = {"单选框1", "单选框2", "单选框3"};
    const char* radioTexts[] = {"联通", "电信", "备份"};
    for (size_t i = 0; i < lineChoice_.size(); ++i) {
        lineChoice_[i] = new QRadioButton(radioTexts[i], results);
        lineChoice_[i]->setObjectName(radioNames[i]);
        choiceRow->addWidget(lineChoice_[i]);
    }
    // With the first line checked from the start, StartDownload always finds one checked radio
    // button.
    lineChoice_[0]->setChecked(true);
    manager_ = new QComboBox(results);
    manager_->setObjectName("组合框1");
    // Row i is cast to TDownloadManager in StartDownload, so these entries must stay in the enum's
    // order.
    manager_->addItems({"迅雷下载", "IE 下载", "快车下载", "QQ 旋风下载", "迷你迅雷下载"});
    choiceRow->addWidget(manager_);
    grid->addLayout(choiceRow, 5, 1);
    grid->setColumnStretch(1, 1);
    outer->addWidget(results);

    auto* bottom = new QHBoxLayout;
    homepage_ = new QLabel(QString("访问作者主页：") + QString::fromStdString(settings_.HomePage), this);
    homepage_->setObjectName("标签7");
    // Plain text, so the configured homepage is shown literally and never read as rich-text
    // markup.
    homepage_->setTextFormat(Qt::PlainText);
    homepage_->setCursor(Qt::PointingHandCursor);
    homepage_->setForegroundRole(QPalette::Link);
    // The label has no click signal; eventFilter catches its left-button press and opens the
    // homepage.
    homepage_->installEventFilter(this);
    auto* download = new QPushButton("下载(&D)", this);
    download->setObjectName("按钮6");
    bottom->addWidget(homepage_);
    bottom->addStretch(1);
    bottom->addWidget(download);
    outer->addLayout(bottom);

    connect(link_, &QLineEdit::textChanged, this, &TTolletWindow::OnLinkChanged);
    connect(link_, &QLineEdit::returnPressed, this, &TTolletWindow::AnalyseLink);
    connect(analyse, &QPushButton::clicked, this, &TTolletWindow::AnalyseLink);
    connect(copy1, &QPushButton::clicked, this, &TTolletWindow::CopyUnicomLink);
    connect(copy2, &QPushButton::clicked, this, &TTolletWindow::CopyTelecomLink);
    connect(copy3, &QPushButton::clicked, this, &TTolletWindow::CopyBackupLink);
    connect(about, &QPushButton::clicked, this, &TTolletWindow::ShowAbout);
    connect(download, &QPushButton::clicked, this, &TTolletWindow::StartDownload);

    // Tab order in the order the controls were listed.
    QWidget* order[] = {link_,          analyse,        unicom,   copy1,   telecom, copy2,
                        backup,         copy3,          name,     about,   sha1_,   lineChoice_[0],
                        lineChoice_[1], lineChoice_[2], manager_, download};
    // Chains each control to the next one in the array, so Tab walks the list from the address box
    // to Download.
    for (size_t i = 1; i < std::size(order); ++i)
        setTabOrder(order[i - 1], order[i]);
}

void TTolletWindow::OnLinkChanged() {
    if (link_->text().contains("http://")) AnalyseLink();
}

void TTolletWindow::setLinkBoxes(const QString& text) {
    for (QLineEdit* box : lineBoxes_)
        box->setText(text);
}

// With an empty address, any pending request is cancelled so a late answer cannot overwrite the
// prompt, and the old results are cleared.
void TTolletWindow::AnalyseLink() {
    const QString link = link_->text();
    if (link.isEmpty()) {
        fetcher_.Cancel();
        setLinkBoxes(kEnterAddress);
        sha1_->clear();
        fileName_->clear();
        return;
    }
    // The request address is built from the configured service base, the code picked from the
    // link, and the token.
    const std::string address =
        BuildRequestAddress(settings_.ApiBase, PickCodeOf(toGbk(link)), settings_.Token);
    // The answer comes back later on the GUI thread through this callback; the lambda captures
    // this, so it must not outlive the window.
    fetcher_.Get(address, [this](bool ok, const std::string& answer) { showAnalysis(ok, answer); });
}

void TTolletWindow::showAnalysis(bool ok, const std::string& answer) {
    // On a failed request an empty answer is parsed instead, so the same code path fills the boxes
    // from whatever AnalyseAnswer makes of nothing.
    const TAnalysis analysis = AnalyseAnswer(ok ? answer : std::string(), settings_.Tags);
    for (size_t i = 0; i < lineBoxes_.size(); ++i)
        if (analysis.Links[i]) lineBoxes_[i]->setText(fromGbk(*analysis.Links[i]));
    fileName_->setText(fromGbk(analysis.FileName));
    sha1_->setText(fromGbk(analysis.Sha1));
    // Runs last, after every box has been filled.
    if (OnAnalysed) OnAnalysed();
}

// The int icon is cast to QMessageBox::Icon; open() shows the box window-modal and returns at
// once, and WA_DeleteOnClose frees it, so the returned pointer is valid only until the user closes
// it.
QMessageBox* TTolletWindow::message(int icon, const QString& title, const QString& text) {
    auto* box = new QMessageBox(static_cast<QMessageBox::Icon>(icon), title, text, QMessageBox::Ok, this);
    box->setObjectName("TolletMessage");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
    return box;
}

void TTolletWindow::StartDownload() {
    // The backup box is the marker for a finished analysis: without "http" in it (for example
    // while it holds kEnterAddress) nothing is sent.
    if (!lineBoxes_[lnBackup]->text().contains("http")) {
        message(QMessageBox::Information, kHintTitle, kAnalyseFirst);
        return;
    }
    const int index = manager_->currentIndex();
    // currentIndex() is -1 on an empty combo box; this check also guards the cast and the targets_
    // index below.
    if (index < 0 || index >= dmCount) return;
    // The checked radio's line is stored in chosenLink_, which ChosenLink() exposes after the
    // call.
    for (size_t i = 0; i < lineChoice_.size(); ++i)
        if (lineChoice_[i]->isChecked()) chosenLink_ = lineBoxes_[i]->text().toStdString();
    sendTo(static_cast<TDownloadManager>(index), chosenLink_);
}

void TTolletWindow::sendTo(TDownloadManager manager, const std::string& link) {
    // Only web and FTP addresses go to another program: a message text or anything else a box may
    // hold is never handed on. The managers that skipped an empty address still do so silently.
    if (!IsWebAddress(link)) {
        // An empty address is dropped silently for FlashGet and QQ Whirlwind; every other manager,
        // and any non-empty non-web text, gets the analyse-first hint.
        if (link.empty() && (manager == dmFlashGet || manager == dmQqWhirlwind)) return;
        message(QMessageBox::Information, kHintTitle, kAnalyseFirst);
        return;
    }
    IDownloadTarget* target = targets_[manager].get();
    // Falls through to the missing-manager message when there is no target, when it reports itself
    // unavailable, or when Send fails.
    if (target != nullptr && target->Available() && target->Send(link)) return;
    const TMissing& missing = kMissing[manager];
    if (missing.plain)
        message(QMessageBox::NoIcon, QApplication::applicationName(), missing.text);
    else
        message(QMessageBox::Information, kHintTitle, missing.text);
}

// Copies whatever the box holds, including a prompt text when nothing has been analysed.
void TTolletWindow::CopyUnicomLink() {
    QApplication::clipboard()->setText(lineBoxes_[lnUnicom]->text());
}

void TTolletWindow::CopyTelecomLink() {
    QApplication::clipboard()->setText(lineBoxes_[lnTelecom]->text());
}

void TTolletWindow::CopyBackupLink() {
    QApplication::clipboard()->setText(lineBoxes_[lnBackup]->text());
}

void TTolletWindow::ShowAbout() {
    // The About window is parented to this window and deletes itself when closed.
    auto* about = new TAboutWindow(settings_.HomePage, this);
    about->setAttribute(Qt::WA_DeleteOnClose);
    about->open();
}

void TTolletWindow::OpenHomepage() {
    // Both a handler and a web address are needed; any other homepage text is never handed to the
    // desktop.
    if (OnOpenAddress && IsWebAddress(settings_.HomePage)) OnOpenAddress(settings_.HomePage);
}

// Returning true consumes the left-button press on the homepage label; every other event goes on
// to QWidget.
bool TTolletWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == homepage_ && event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        OpenHomepage();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace tollet
