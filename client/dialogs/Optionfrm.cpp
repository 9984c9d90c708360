/*
 * Builds the settings dialog's six pages and wires their controls to the OK, Cancel and Apply
 * buttons under a skinned frame. A side list, drawn by its own delegate, picks the page shown in a
 * stacked widget, in the order of TPage. The constructor builds every control, loads the values,
 * and only then connects every check box, radio button, spin box, the two line edits and the three
 * combo boxes to changed(), which enables Apply unless loading_ is set. A module-wide guarded
 * pointer remembers the open dialog, so ShowOptions raises it instead of opening a second one.
 */
#include "client/dialogs/Optionfrm.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QVBoxLayout>
#include <QWindow>
#include <iterator>

#include "client/dialogs/ProxyManagerFrm.h"
#include "client/ui/ClientUtilsDesktop.h"
#include "client/ui/widgets/SkinDialogFrame.h"
#include "client/ui/widgets/WinColor.h"
#include "common/ProxyServerManagerClass.h"
#include "platform/IniFile.h"

namespace sorrel {
namespace {

// Set only by a constructor that finds it empty; QPointer clears itself when that dialog is
// destroyed, so ShowOptions can open a new one afterwards.
QPointer<TOptionForm> gCurrent;

// Every profile of the proxy profile file, key by key: what the proxy manager may change.
std::string profilesText(const TIniFile& ini) {
    // Builds one text with "[section]" and then "key=value" lines for each section; comparing two
    // such texts catches an added, removed or edited key, and because it is textual a change in
    // order also counts as a change.
    std::string text;
    for (const std::string& section : ini.ReadSections()) {
        text += "[" + section + "]\n";
        for (const std::string& key : ini.ReadSection(section))
            text += key + "=" + ini.ReadString(section, key, "") + "\n";
    }
    return text;
}

// Indexed by page number in ShowPage and added to the list in this order, so the six entries must
// match TPage and the build order in buildControls.
constexpr const char* kPageCaptions[] = {"常规设置", "网络设置", "升级设置",
                                         "代理设置", "消息提示", "缓存设置"};
constexpr const char* kNoLinuxMenu = "Linux 上没有 IE 浏览器的右键菜单，这一项在这里不起作用。";

// The page list's items: the background filled, the text 4 pixels in, centred on one line and cut with an
// ellipsis; the focused item with the focus rectangle and, one pixel inside it, a border in the accent.
class TPageItemDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        painter->save();
        // Selection decides both the fill and the pen, so the text keeps its contrast on the
        // highlight.
        const bool selected = option.state & QStyle::State_Selected;
        painter->fillRect(option.rect, selected ? option.palette.highlight() : option.palette.base());
        painter->setPen(selected ? option.palette.highlightedText().color() : option.palette.text().color());
        // A 4-pixel left and 2-pixel right inset: an item 116 pixels wide leaves 110 pixels, and
        // longer captions are elided to fit that width.
        const QRect textRect = option.rect.adjusted(4, 0, -2, 0);
        const QString text =
            option.fontMetrics.elidedText(index.data().toString(), Qt::ElideRight, textRect.width());
        painter->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
        // The dotted rectangle is shrunk by one pixel on the right and bottom because a 1-pixel
        // pen draws its right and bottom edges outside the rectangle; the accent border then sits
        // one pixel inside it.
        if (option.state & QStyle::State_HasFocus) {
            painter->setPen(QPen(option.palette.text().color(), 1, Qt::DotLine));
            painter->drawRect(option.rect.adjusted(0, 0, -1, -1));
            painter->setPen(WinColor(0x3A95CE));
            painter->drawRect(option.rect.adjusted(1, 1, -2, -2));
        }
        // Restores the pen so these changes do not reach the next item painted.
        painter->restore();
    }
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        // Adds the 8 pixels of padding to the default width; the height is 24 whatever the font.
        return QSize(QStyledItemDelegate::sizeHint(option, index).width() + 8, 24);
    }
};

// The object name lets findChild locate the control by name.
QCheckBox* checkBox(QWidget* parent, const char* name, const char* caption) {
    auto* box = new QCheckBox(QString::fromUtf8(caption), parent);
    box->setObjectName(name);
    return box;
}

QSpinBox* spinBox(QWidget* parent, const char* name, int low, int high, const char* suffix = nullptr) {
    auto* box = new QSpinBox(parent);
    box->setObjectName(name);
    box->setRange(low, high);
    // A null suffix leaves the spin box without one.
    if (suffix != nullptr) box->setSuffix(QString::fromUtf8(suffix));
    return box;
}

QRadioButton* radio(QWidget* parent, const char* name, const char* caption) {
    auto* button = new QRadioButton(QString::fromUtf8(caption), parent);
    button->setObjectName(name);
    return button;
}

// A titled group of radio buttons whose ids are their positions.
QGroupBox* radioGroup(QWidget* parent, const char* name, const char* title,
                      std::initializer_list<const char*> items, QButtonGroup*& group) {
    auto* box = new QGroupBox(QString::fromUtf8(title), parent);
    box->setObjectName(name);
    auto* layout = new QVBoxLayout(box);
    // The group is a child of the box, so it is destroyed with it.
    group = new QButtonGroup(box);
    int id = 0;
    for (const char* item : items) {
        auto* button = new QRadioButton(QString::fromUtf8(item), box);
        // Buttons are named after the group and their id, e.g. "rgClose_2" for the third close
        // choice.
        button->setObjectName(QStringLiteral("%1_%2").arg(QString::fromUtf8(name)).arg(id));
        // Ids count from 0 in the order given: in rgClose, id 2 is "直接退出".
        group->addButton(button, id++);
        layout->addWidget(button);
    }
    return box;
}

// The controls one under the other at the page's top.
void stackControls(QWidget* page, std::initializer_list<QWidget*> controls) {
    auto* layout = new QVBoxLayout(page);
    for (QWidget* control : controls)
        layout->addWidget(control);
    // The stretch after the last control keeps them at the page's top.
    layout->addStretch(1);
}

QWidget* page(QStackedWidget* stack) {
    auto* w = new QWidget(stack);
    // Pages get stack indices in call order, so the build order fixes which TPage value each page
    // answers to.
    stack->addWidget(w);
    return w;
}

}  // namespace

// Controls exist before LoadValues fills them, and watchChanges runs after it, so loading never
// reaches changed().
TOptionForm::TOptionForm(TOptionFormEnv env, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint), env_(std::move(env)) {
    setObjectName("OptionForm");
    setWindowTitle(QStringLiteral("选项"));
    buildControls();
    LoadValues();
    watchChanges();
    // A new push button is enabled, so Apply is switched off here until the first edit.
    btnUpdate->setEnabled(false);
    // A second dialog constructed directly does not replace the one already registered.
    if (gCurrent.isNull()) gCurrent = this;
}

TOptionForm::~TOptionForm() = default;

TOptionForm* TOptionForm::Current() {
    return gCurrent.data();
}

void TOptionForm::ShowOptions(int pageIndex, const TOptionFormEnv& env, QWidget* parent) {
    // An open dialog is only brought to the front; pageIndex is ignored then.
    if (TOptionForm* open = gCurrent.data()) {
        ForceForegroundWindow(open);
        return;
    }
    // Lives on the stack for the modal exec; its destruction on return clears gCurrent.
    TOptionForm form(env, parent);
    // An out-of-range index opens the first page: -1 or 7 both give pgGeneral.
    form.ShowPage(pageIndex >= 0 && pageIndex < pgCount ? pageIndex : 0);
    form.exec();
}

void TOptionForm::buildControls() {
    const TSkinDialogFrame parts = BuildSkinDialogFrame(*this, QStringLiteral("选项"), "lblCaption");
    title_ = parts.Title;
    // The title strip is watched so a left press on it drags the window (see eventFilter).
    title_->installEventFilter(this);
    btnClose = parts.Close;
    // The close button rejects like Cancel, so nothing is applied.
    connect(btnClose, &QPushButton::clicked, this, &QDialog::reject);

    lblHeader = new QLabel(QStringLiteral("参数设置"), parts.Frame);
    lblHeader->setObjectName("lblHeader");
    QFont bold = lblHeader->font();
    bold.setBold(true);
    lblHeader->setFont(bold);

    lbPages = new QListWidget(parts.Frame);
    lbPages->setObjectName("lbPages");
    lbPages->setItemDelegate(new TPageItemDelegate(lbPages));
    lbPages->setFixedWidth(120);
    gbInfo = new QGroupBox(parts.Frame);
    gbInfo->setObjectName("gbInfo");
    PageOptions = new QStackedWidget(gbInfo);
    PageOptions->setObjectName("PageOptions");
    (new QVBoxLayout(gbInfo))->addWidget(PageOptions);
    // Building in TPage order keeps the stack indices equal to the list rows added below.
    buildGeneralPage();
    buildNetworkPage();
    buildUpdatePage();
    buildProxyPage();
    buildNoticePage();
    buildCachePage();
    for (const char* caption : kPageCaptions)
        lbPages->addItem(QStringLiteral("　") + QString::fromUtf8(caption));
    // Row changes drive ShowPage; ShowPage only sets the row when it differs, so the two do not
    // call each other in a loop.
    connect(lbPages, &QListWidget::currentRowChanged, this, &TOptionForm::ShowPage);

    btnOK = new QPushButton(QStringLiteral("确定(&O)"), parts.Frame);
    btnOK->setObjectName("btnOK");
    btnOK->setDefault(true);
    btnCancel = new QPushButton(QStringLiteral("取消(&C)"), parts.Frame);
    btnCancel->setObjectName("btnCancel");
    btnUpdate = new QPushButton(QStringLiteral("应用(&A)"), parts.Frame);
    btnUpdate->setObjectName("btnUpdate");
    // The dialog closes only when Apply succeeds; a refused field keeps it open.
    connect(btnOK, &QPushButton::clicked, this, [this] {
        if (Apply()) accept();
    });
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(btnUpdate, &QPushButton::clicked, this, [this] {
        // After a successful apply the button stays off until the next change.
        if (Apply()) btnUpdate->setEnabled(false);
    });

    auto* body = new QHBoxLayout;
    body->setSpacing(8);
    body->addWidget(lbPages);
    body->addWidget(gbInfo, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(btnOK);
    buttons->addWidget(btnCancel);
    buttons->addWidget(btnUpdate);
    auto* layout = new QVBoxLayout(parts.Frame);
    layout->setContentsMargins(12, 0, 12, 12);
    layout->setSpacing(8);
    layout->addWidget(parts.Title);
    layout->addWidget(lblHeader);
    layout->addLayout(body, 1);
    layout->addLayout(buttons);
    lbPages->setCurrentRow(0);
    // Called directly as well, so the stack and the group title are set even if setting row 0
    // emitted no signal.
    ShowPage(0);
}

QWidget* TOptionForm::buildGeneralPage() {
    QWidget* w = page(PageOptions);
    chkAutoStartup = checkBox(w, "chkAutoStartup", "开机自动启动");
    chkAutoStartup->setToolTip(QStringLiteral("登录桌面时自动启动并隐藏到托盘（桌面的自动启动项）。"));
    chkIEMenu = checkBox(w, "chkIEMenu", "关联IE右键菜单");
    // Kept visible but disabled, its tooltip saying why.
    chkIEMenu->setEnabled(false);
    chkIEMenu->setToolTip(QString::fromUtf8(kNoLinuxMenu));
    chkWatchClipbord = checkBox(w, "chkWatchClipbord", "监视剪贴板");
    chkFlowWindow = checkBox(w, "chkFlowWindow", "显示浮动窗口");
    // The check box has no text of its own; the red label beside it toggles it through
    // eventFilter, and the accessible name carries the caption.
    chkAutoStopSrv = new QCheckBox(w);
    chkAutoStopSrv->setObjectName("chkAutoStopSrv");
    chkAutoStopSrv->setAccessibleName(QStringLiteral("退出程序时自动关闭高速下载通道"));
    Label20 = new QLabel(QStringLiteral("退出程序时自动关闭高速下载通道"), w);
    Label20->setObjectName("Label20");
    Label20->setStyleSheet(QStringLiteral("color: red;"));
    Label20->setCursor(Qt::PointingHandCursor);
    Label20->installEventFilter(this);
    auto* stopRow = new QHBoxLayout;
    stopRow->addWidget(chkAutoStopSrv);
    stopRow->addWidget(Label20, 1);
    rgClose = radioGroup(w, "rgClose", "点击关闭按钮时", {"隐藏到任务栏托盘", "弹出提示框", "直接退出"},
                         closeGroup);
    rgMin = radioGroup(w, "rgMin", "点击最小化按钮时", {"最小化到任务栏", "隐藏到任务栏托盘"}, minGroup);
    auto* dirs = new QGroupBox(QStringLiteral("常用目录"), w);
    rbLastDir = radio(dirs, "rbLastDir", "自动修改为上次使用过的目录");
    rbCustomDir = radio(dirs, "rbCustomDir", "使用指定的存储目录");
    edtDefaultDownDir = new QLineEdit(dirs);
    edtDefaultDownDir->setObjectName("edtDefaultDownDir");
    btnSelDownDir = new QPushButton(QStringLiteral("浏览..."), dirs);
    btnSelDownDir->setObjectName("btnSelDownDir");
    auto* dirRow = new QHBoxLayout;
    dirRow->addWidget(edtDefaultDownDir, 1);
    dirRow->addWidget(btnSelDownDir);
    auto* dirLayout = new QVBoxLayout(dirs);
    dirLayout->addWidget(rbLastDir);
    dirLayout->addWidget(rbCustomDir);
    dirLayout->addLayout(dirRow);
    // Both buttons' toggles enable or disable the path row and its browse button.
    connect(rbLastDir, &QRadioButton::toggled, this, &TOptionForm::dirOptionClicked);
    connect(rbCustomDir, &QRadioButton::toggled, this, &TOptionForm::dirOptionClicked);
    connect(btnSelDownDir, &QPushButton::clicked, this, &TOptionForm::selectDownDir);

    auto* layout = new QVBoxLayout(w);
    for (QWidget* box : {chkAutoStartup, chkIEMenu, chkWatchClipbord, chkFlowWindow})
        layout->addWidget(box);
    layout->addLayout(stopRow);
    auto* groups = new QHBoxLayout;
    groups->addWidget(rgClose);
    groups->addWidget(rgMin);
    layout->addLayout(groups);
    layout->addWidget(dirs);
    layout->addStretch(1);
    return w;
}

QWidget* TOptionForm::buildNetworkPage() {
    QWidget* w = page(PageOptions);
    udMaxDownloadSpeed = spinBox(w, "udMaxDownloadSpeed", 0, 2048, " KB/s");
    // Shown instead of the number when the box is at its minimum 0.
    udMaxDownloadSpeed->setSpecialValueText(QStringLiteral("0 KB/s（不限制）"));
    udMaxUpSpeed = spinBox(w, "udMaxUpSpeed", 0, 2048, " KB/s");
    udMaxDownloadNum = spinBox(w, "udMaxDownloadNum", 1, 5);
    udMaxUpNum = spinBox(w, "udMaxUpNum", 1, 2);
    chkAutoStartDownTask = checkBox(w, "chkAutoStartDownTask", "自动开始未完成的下载任务");
    chkFastCalcHash = checkBox(w, "chkFastCalcHash", "快速Hash(占用更多CPU资源)");
    // Hidden but still a child of the dialog, so watchChanges connects it too.
    chkFastCalcHash->hide();
    chkUPNP = checkBox(w, "chkUPNP", "启用UPNP支持");
    // The port is free text rather than a spin box.
    edtUDPPort = new QLineEdit(w);
    edtUDPPort->setObjectName("edtUDPPort");
    edtUDPPort->setToolTip(QStringLiteral("重新启动后生效"));
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("将下载速度限制为："), udMaxDownloadSpeed);
    form->addRow(QStringLiteral("将上传速度限制为："), udMaxUpSpeed);
    form->addRow(QStringLiteral("同时下载任务数："), udMaxDownloadNum);
    form->addRow(QStringLiteral("同时上传任务数："), udMaxUpNum);
    auto* layout = new QVBoxLayout(w);
    layout->addLayout(form);
    layout->addWidget(chkAutoStartDownTask);
    layout->addWidget(chkFastCalcHash);
    layout->addWidget(chkUPNP);
    auto* port = new QFormLayout;
    port->addRow(QStringLiteral("默认UDP端口："), edtUDPPort);
    layout->addLayout(port);
    layout->addStretch(1);
    return w;
}

QWidget* TOptionForm::buildUpdatePage() {
    QWidget* w = page(PageOptions);
    // The three radio buttons share one parent and no button group; auto-exclusivity among
    // siblings makes them exclude each other.
    RadioButton1 = radio(w, "RadioButton1", "自动升级（推荐）");
    RadioButton2 = radio(w, "RadioButton2", "检测到新版本后提示是否升级");
    RadioButton3 = radio(w, "RadioButton3", "不检测新版本（不推荐）");
    stackControls(w, {RadioButton1, RadioButton2, RadioButton3});
    return w;
}

QWidget* TOptionForm::buildProxyPage() {
    QWidget* w = page(PageOptions);
    rBtnUnEnableProxy = radio(w, "rBtnUnEnableProxy", "不使用代理服务器");
    rBtnIEProxy = radio(w, "rBtnIEProxy", "使用IE代理服务器");
    rBtnIEProxy->setToolTip(QStringLiteral("使用系统环境变量（http_proxy 等）中的代理服务器。"));
    rBtnCustomProxy = radio(w, "rBtnCustomProxy", "使用自定义代理服务器");
    for (QRadioButton* b : {rBtnUnEnableProxy, rBtnIEProxy, rBtnCustomProxy})
        connect(b, &QRadioButton::toggled, this, &TOptionForm::proxyOptionClicked);
    // Each pair holds the address of a member pointer and its object name, so one loop creates and
    // names the three combo boxes.
    for (auto [box, name] : {std::pair{&cbbSorrelConn, "cbbSorrelConn"},
                             {&cbbHttpConn, "cbbHttpConn"},
                             {&cbbFtpConn, "cbbFtpConn"}}) {
        *box = new QComboBox(w);
        (*box)->setObjectName(name);
    }
    btnProxyManager = new QPushButton(QStringLiteral("代理服务器管理"), w);
    btnProxyManager->setObjectName("btnProxyManager");
    connect(btnProxyManager, &QPushButton::clicked, this, &TOptionForm::runProxyManager);
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Sorrel服务器连接(&S)："), cbbSorrelConn);
    form->addRow(QStringLiteral("HTTP连接(&H)："), cbbHttpConn);
    form->addRow(QStringLiteral("FTP连接(&F)："), cbbFtpConn);
    auto* layout = new QVBoxLayout(w);
    for (QWidget* b : {rBtnUnEnableProxy, rBtnIEProxy, rBtnCustomProxy})
        layout->addWidget(b);
    layout->addLayout(form);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(btnProxyManager);
    layout->addLayout(row);
    layout->addStretch(1);
    return w;
}

QWidget* TOptionForm::buildNoticePage() {
    QWidget* w = page(PageOptions);
    chkHintExitDownloading = checkBox(w, "chkHintExitDownloading", "退出程序时有任务正在进行(&E)");
    chkShowBallWhenFinish = checkBox(w, "chkShowBallWhenFinish", "任务完成后弹出气泡提示(&B)");
    chkPlaySoundWhenFinish = checkBox(w, "chkPlaySoundWhenFinish", "任务完成后播放提示声音(&S)");
    stackControls(w, {chkHintExitDownloading, chkShowBallWhenFinish, chkPlaySoundWhenFinish});
    return w;
}

QWidget* TOptionForm::buildCachePage() {
    QWidget* w = page(PageOptions);
    // The cache size is limited to 8 to 64 MB.
    edtDiskCacheSize = spinBox(w, "edtDiskCacheSize", 8, 64, " MB");
    // The form layout is set on the page directly, without a trailing stretch.
    auto* form = new QFormLayout(w);
    form->addRow(QStringLiteral("最大磁盘缓存："), edtDiskCacheSize);
    return w;
}

void TOptionForm::watchChanges() {
    // findChildren searches recursively, so it reaches controls on every page, including those
    // inside group boxes and hidden ones.
    for (QCheckBox* box : findChildren<QCheckBox*>())
        connect(box, &QCheckBox::toggled, this, &TOptionForm::changed);
    for (QRadioButton* button : findChildren<QRadioButton*>())
        connect(button, &QRadioButton::toggled, this, &TOptionForm::changed);
    // textChanged fires on typing, not only on committed values.
    for (QSpinBox* box : findChildren<QSpinBox*>())
        connect(box, &QSpinBox::textChanged, this, &TOptionForm::changed);
    for (QLineEdit* box : {edtDefaultDownDir, edtUDPPort})
        connect(box, &QLineEdit::textChanged, this, &TOptionForm::changed);
    for (QComboBox* box : {cbbSorrelConn, cbbHttpConn, cbbFtpConn})
        connect(box, &QComboBox::currentIndexChanged, this, &TOptionForm::changed);
}

void TOptionForm::changed() {
    // A toggle of one radio button off and another on calls this twice; enabling twice is
    // harmless.
    if (!loading_) btnUpdate->setEnabled(true);
}

void TOptionForm::ShowPage(int index) {
    // Rows outside 0..pgCount-1, such as -1 from an emptied list, are ignored.
    if (index < 0 || index >= pgCount) return;
    if (lbPages->currentRow() != index) lbPages->setCurrentRow(index);
    PageOptions->setCurrentIndex(index);
    gbInfo->setTitle(QString::fromUtf8(kPageCaptions[index]));
}

void TOptionForm::dirOptionClicked() {
    // With neither option checked, the path row counts as not custom and is disabled.
    const bool custom = rbCustomDir->isChecked();
    edtDefaultDownDir->setEnabled(custom);
    btnSelDownDir->setEnabled(custom);
}

void TOptionForm::proxyOptionClicked() {
    const bool custom = rBtnCustomProxy->isChecked();
    for (QComboBox* box : {cbbSorrelConn, cbbHttpConn, cbbFtpConn})
        box->setEnabled(custom);
}

void TOptionForm::selectDownDir() {
    // The dialog or hook starts from the current text and writes the choice back into folder.
    QString folder = edtDefaultDownDir->text();
    const bool chosen = OnSelectFolder
                            ? OnSelectFolder(folder)
                            : SelectFolder(QStringLiteral("选择默认下载目录"), {}, folder, true, this);
    // A cancelled choice leaves the field unchanged.
    if (!chosen) return;
    // Ensures a trailing slash: "/home/u/dl" becomes "/home/u/dl/", while "/home/u/dl/" stays as
    // it is.
    if (!folder.endsWith('/')) folder += '/';
    edtDefaultDownDir->setText(folder);
}

void TOptionForm::runProxyManager() {
    const std::string profilesBefore =
        env_.Proxies != nullptr ? profilesText(env_.Proxies->ProfileIni()) : "";
    // The hook replaces the modal manager form.
    if (OnProxyManager) {
        OnProxyManager();
    } else if (env_.Proxies != nullptr) {
        TProxyManagerForm manager(*env_.Proxies, env_.Secrets, this);
        CentreOnParent(manager);
        manager.exec();
    }
    // The choices made here and not yet saved stay where their profile still exists.
    const QString chosen[] = {cbbSorrelConn->currentText(), cbbHttpConn->currentText(),
                              cbbFtpConn->currentText()};
    // Refilling the lists changes their current index; loading_ keeps those changes from enabling
    // Apply.
    loading_ = true;
    loadProxyLists();
    QComboBox* boxes[] = {cbbSorrelConn, cbbHttpConn, cbbFtpConn};
    // Each box gets back its earlier text by exact match; when that profile is gone, findText
    // gives -1 and the box keeps what loadProxyLists chose.
    for (size_t i = 0; i < std::size(boxes); ++i)
        if (const int at = boxes[i]->findText(chosen[i], Qt::MatchExactly); at >= 0)
            boxes[i]->setCurrentIndex(at);
    loading_ = false;
    // Only a change made there is something to apply; a look at the list is not.
    if (env_.Proxies != nullptr && profilesText(env_.Proxies->ProfileIni()) != profilesBefore)
        btnUpdate->setEnabled(true);
}

bool TOptionForm::eventFilter(QObject* watched, QEvent* event) {
    // Only left-button presses are handled; every other event goes on to QDialog.
    if (event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        if (watched == Label20) {
            // The event is consumed, so the label behaves like the check box's own caption.
            chkAutoStopSrv->toggle();
            return true;
        }
        // windowHandle is null before the dialog has a native window, and then the press is passed
        // on.
        if (watched == title_ && windowHandle() != nullptr) {
            // Hands the drag to the window system, which a frameless dialog needs in order to be
            // moved.
            windowHandle()->startSystemMove();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

bool TOptionForm::event(QEvent* event) {
    // The page list takes the focus on every activation, not only the first.
    if (event->type() == QEvent::WindowActivate) lbPages->setFocus();
    return QDialog::event(event);
}

}  // namespace sorrel
