/*
 * Builds the main window and carries the user's values from the edit boxes to a network backend
 * and the Internet check. Apply validates on the GUI thread, asks the factory for a backend, runs
 * it on worker_ and receives the result through a queued call to applied. The region lists and
 * quick buttons only fill the edit boxes. The check runs through check_ and reports back to
 * checked.
 */
#include "tools/netsettings/OrrinWindow.h"

#include <unistd.h>
#include <QComboBox>
#include <QDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QVBoxLayout>

#include "tools/netsettings/OrrinAbout.h"
#include "tools/netsettings/RegionTables.h"

namespace orrin {

namespace {

// Shown when the window opens and again after a failed Apply.
const char* const kStatusInitial = "本程序适合大多数电脑的配置，如有需要特别设置的请手动修改！";
// Shown both when no backend is available and after a failure that had already changed something.
const char* const kNoRights = "网络设置失败,可能您当前的用户无权限修改。\r\n请联系您的网络管理员。";
const char* const kErrorTitle = "错误：";
// The outside address is the page's text, shown as plain text and never longer than this.
constexpr int kMaxOutsideLength = 64;

// The adapter the values go to and whether the process may change it.
class TSystemBackends {
public:
    // The settings are copied, but the runner is held by reference, so it must outlive every
    // factory made from it.
    TSystemBackends(ICommandRunner& runner, TOrrinSettings settings)
        : runner_(runner), settings_(std::move(settings)) {}
    // The interface is resolved again on each call, so a default route that moved between two
    // Applies is followed. NetworkManager is preferred; iproute2 is used only for effective uid 0;
    // otherwise the result is nothing, and Apply reports missing rights.
    std::unique_ptr<INetworkBackend> operator()() const {
        const std::string name = ResolveInterface(settings_.Interface);
        if (name.empty()) return nullptr;
        if (NetworkManagerRuns(runner_)) return std::make_unique<TNmcliBackend>(runner_, name);
        if (geteuid() == 0) return std::make_unique<TIproute2Backend>(runner_, name, settings_.ResolverFile);
        return nullptr;
    }

private:
    ICommandRunner& runner_;
    TOrrinSettings settings_;
};

}  // namespace

TBackendFactory SystemBackendFactory(ICommandRunner& runner, const TOrrinSettings& settings) {
    return TSystemBackends(runner, settings);
}

// settings_ is declared before check_, so it is already initialised when check_ is built from
// settings_.Check.
TOrrinWindow::TOrrinWindow(TOrrinSettings settings, ISkin& skin, TBackendFactory backends, QWidget* parent)
    : QWidget(parent),
      settings_(std::move(settings)),
      backends_(std::move(backends)),
      check_(settings_.Check) {
    // The opener is detached, so the GUI never waits for the desktop's handler.
    OnOpenAddress = [](const std::string& address) {
        QProcess::startDetached("xdg-open", {QString::fromStdString(address)});
    };
    setObjectName("OrrinWindow");
    setWindowTitle("Orrin");
    buildControls();
    move(50, 50);
    // The window is created: the skin first, then the region lists.
    skin.AttachRes(8, "", 0, 0, 0);
    skin.SetAero(1);
    skin.AdjustHSV(90, 50, 50);
    fillRegionLists();
}

TOrrinWindow::~TOrrinWindow() {
    // Waits for a backend that is still running, so the worker never outlives the window's
    // members.
    if (worker_.joinable()) worker_.join();
}

void TOrrinWindow::buildControls() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(12, 12, 12, 12);
    outer->setSpacing(8);
    auto* columns = new QHBoxLayout;
    columns->setSpacing(8);

    auto* preview = new QGroupBox("预览", this);
    preview->setObjectName("预览");
    auto* form = new QFormLayout(preview);
    form->setContentsMargins(12, 12, 12, 12);
    form->setSpacing(8);
    // Each box is named for lookup; the minimum width keeps a full dotted address visible.
    auto edit = [&](const char* name, const char* text) {
        auto* box = new QLineEdit(text, preview);
        box->setObjectName(name);
        box->setMinimumWidth(136);
        return box;
    };
    // "192.168.0.*" is not an address, so Apply refuses to change anything until a real address or
    // a random one replaces it.
    address_ = edit("IP", "192.168.0.*");
    mask_ = edit("掩码", "255.255.255.0");
    gateway_ = edit("网关", "192.168.0.*");
    preferredDns_ = edit("SDNS", kInitialPreferredDns);
    alternateDns_ = edit("BDNS", kInitialAlternateDns);
    form->addRow("IP地址:", address_);
    form->addRow("子网掩码:", mask_);
    form->addRow("默认网关:", gateway_);
    auto* bar = new QFrame(preview);
    bar->setFrameShape(QFrame::HLine);
    bar->setFrameShadow(QFrame::Sunken);
    form->addRow(bar);
    auto* hint = new QLabel("如果您不知道您当地的DNS，请看右边", preview);
    hint->setWordWrap(true);
    form->addRow(hint);
    form->addRow("首选 DNS:", preferredDns_);
    form->addRow("备用 DNS:", alternateDns_);
    columns->addWidget(preview);

    auto* quick = new QGroupBox("快速设置", this);
    quick->setObjectName("快速设置");
    auto* grid = new QGridLayout(quick);
    grid->setContentsMargins(12, 12, 12, 12);
    grid->setSpacing(8);
    telecom_ = new QComboBox(quick);
    telecom_->setObjectName("电信列表");
    netcom_ = new QComboBox(quick);
    netcom_->setObjectName("网通列表");
    grid->addWidget(telecom_, 0, 0);
    grid->addWidget(new QLabel("电信区", quick), 0, 1);
    grid->addWidget(netcom_, 1, 0);
    grid->addWidget(new QLabel("网通区", quick), 1, 1);
    auto button = [&](const char* caption, QWidget* parent) {
        auto* b = new QPushButton(caption, parent);
        b->setObjectName(caption);
        return b;
    };
    auto* emergency = button("『使用应急DNS』", quick);
    auto* random0 = button("随机获取『192.168.0.*』网段的IP", quick);
    auto* random1 = button("随机获取『192.168.1.*』网段的IP", quick);
    auto* internet = button("检查是否已经连入Internet", quick);
    // Rows 0 and 1 hold the two lists. The buttons take rows 2 to 5, the status row 6, and row 7
    // takes up the spare height.
    int row = 2;
    for (QPushButton* b : {emergency, random0, random1, internet})
        grid->addWidget(b, row++, 0, 1, 2);
    status_ = new QLabel(kStatusInitial, quick);
    status_->setObjectName("外网IP");
    // The status also shows the outside page's text, so rich-text interpretation is switched off.
    status_->setTextFormat(Qt::PlainText);
    status_->setWordWrap(true);
    grid->addWidget(status_, row, 0, 1, 2);
    grid->setRowStretch(row + 1, 1);
    columns->addWidget(quick);
    outer->addLayout(columns);

    auto* bottom = new QHBoxLayout;
    apply_ = button("确定修改", this);
    auto* about = button("关  于", this);
    auto* close = button("关闭程序", this);
    bottom->addWidget(apply_);
    bottom->addStretch(1);
    bottom->addWidget(about);
    bottom->addStretch(1);
    bottom->addWidget(close);
    outer->addLayout(bottom);

    // activated fires only on a user's choice, so setCurrentIndex in fillRegionLists leaves the
    // DNS boxes untouched.
    connect(telecom_, &QComboBox::activated, this, &TOrrinWindow::selectTelecom);
    connect(netcom_, &QComboBox::activated, this, &TOrrinWindow::selectNetcom);
    connect(apply_, &QPushButton::clicked, this, &TOrrinWindow::Apply);
    connect(emergency, &QPushButton::clicked, this, &TOrrinWindow::UseEmergencyDns);
    connect(random0, &QPushButton::clicked, this, [this] { RandomAddress(0); });
    connect(random1, &QPushButton::clicked, this, [this] { RandomAddress(1); });
    connect(internet, &QPushButton::clicked, this, &TOrrinWindow::CheckInternet);
    connect(about, &QPushButton::clicked, this, &TOrrinWindow::ShowAbout);
    connect(close, &QPushButton::clicked, this, &QWidget::close);

    // The tab order follows the reading order: the boxes, the lists, the quick buttons, then the
    // bottom row.
    QWidget* order[] = {address_,  mask_,   gateway_, preferredDns_, alternateDns_, telecom_, netcom_,
                        emergency, random0, random1,  internet,      apply_,        about,    close};
    for (size_t i = 1; i < std::size(order); ++i)
        setTabOrder(order[i - 1], order[i]);
}

void TOrrinWindow::fillRegionLists() {
    // Filled by program: the DNS boxes keep their texts until the user picks a region.
    telecom_->clear();
    for (const TRegion& region : TelecomRegions())
        telecom_->addItem(region.Name);
    telecom_->setCurrentIndex(0);
    netcom_->clear();
    for (const TRegion& region : NetcomRegions())
        netcom_->addItem(region.Name);
    netcom_->setCurrentIndex(0);
}

void TOrrinWindow::selectTelecom(int index) {
    const auto regions = TelecomRegions();
    // The index comes from the combo box, whose rows match the table one to one; anything outside
    // the table is ignored.
    if (index < 0 || static_cast<size_t>(index) >= regions.size()) return;
    preferredDns_->setText(regions[static_cast<size_t>(index)].PreferredDns);
    alternateDns_->setText(regions[static_cast<size_t>(index)].AlternateDns);
}

void TOrrinWindow::selectNetcom(int index) {
    const auto regions = NetcomRegions();
    if (index < 0 || static_cast<size_t>(index) >= regions.size()) return;
    preferredDns_->setText(regions[static_cast<size_t>(index)].PreferredDns);
    alternateDns_->setText(regions[static_cast<size_t>(index)].AlternateDns);
}

void TOrrinWindow::UseEmergencyDns() {
    preferredDns_->setText(kEmergencyPreferredDns);
    alternateDns_->setText(kEmergencyAlternateDns);
}

void TOrrinWindow::RandomAddress(int network) {
    const TRandomAddress random = RandomHomeAddress(network, random_);
    address_->setText(QString::fromStdString(random.Address));
    gateway_->setText(QString::fromStdString(random.Gateway));
}

void TOrrinWindow::message(const QString& title, const QString& text) {
    // Window-modal through open(), so the GUI thread does not block; WA_DeleteOnClose frees each
    // box when it closes.
    auto* box = new QMessageBox(QMessageBox::Warning, title, text, QMessageBox::Ok, this);
    box->setObjectName("OrrinMessage");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void TOrrinWindow::setStatus(const QString& text, const QColor& color) {
    QPalette palette = status_->palette();
    palette.setColor(QPalette::WindowText,
                     color.isValid() ? color : this->palette().color(QPalette::WindowText));
    status_->setPalette(palette);
    status_->setText(text);
}

void TOrrinWindow::Apply() {
    // The flag is cleared only in applied, so a second click while the backend runs does nothing.
    if (applying_) return;  // one Apply at a time
    const TNetworkValues values{address_->text().toStdString(), mask_->text().toStdString(),
                                gateway_->text().toStdString(), preferredDns_->text().toStdString(),
                                alternateDns_->text().toStdString()};
    // Every value is checked before anything changes.
    const std::string invalid = FirstInvalidValue(values);
    if (!invalid.empty()) {
        message(kErrorTitle, QString::fromStdString(invalid) + " 的内容不是有效的地址，未做任何修改。");
        return;
    }
    // A null factory and a factory that returns nothing both end here, before the worker starts.
    std::unique_ptr<INetworkBackend> backend = backends_ ? backends_() : nullptr;
    if (!backend) {
        message(kErrorTitle, kNoRights);
        return;
    }
    // A finished worker stays joinable until it is joined, so the previous thread must be joined
    // before worker_ is overwritten.
    if (worker_.joinable()) worker_.join();
    applying_ = true;
    apply_->setEnabled(false);
    setStatus("正在修改设置,请稍等....");
    // The values are copied and the backend is moved into the thread, so later edits in the boxes
    // cannot affect a running Apply. The result is copied into a queued call, which runs applied
    // on the GUI thread.
    worker_ = std::thread([this, values, backend = std::move(backend)] {
        const TApplyResult result = backend->Apply(values);
        QMetaObject::invokeMethod(
            this, [this, result] { applied(result); }, Qt::QueuedConnection);
    });
}

void TOrrinWindow::applied(const TApplyResult& result) {
    applying_ = false;
    apply_->setEnabled(true);
    if (result.Ok) {
        setStatus("恭喜！网络设置完毕,感谢您的使用。");
    } else {
        setStatus(kStatusInitial);
        // Which step failed, and whether the computer is as it was: rights are only one cause, and a
        // failure before any change (the settings could not be read) changed nothing.
        const QString step =
            QStringLiteral("\r\n\r\n失败的一步：") + QString::fromStdString(result.FailedStep);
        // Changed false means the backend failed before changing anything, for example while
        // reading the current state, so the message says the settings are as they were.
        if (!result.Changed)
            message(kErrorTitle, QStringLiteral("网络设置失败：无法读取或检查当前的网络设置。") + step +
                                     QStringLiteral("\r\n没有做任何更改，网络设置保持原样。"));
        else
            message(kErrorTitle,
                    QString::fromUtf8(kNoRights) + step +
                        (result.Restored ? QStringLiteral("\r\n原来的设置已经恢复。")
                                         : QStringLiteral("\r\n原来的设置没能全部恢复，请检查网络连接。")));
    }
    if (OnApplied) OnApplied();
}

void TOrrinWindow::CheckInternet() {
    if (check_.Running()) return;
    // The title is saved so that checked can restore it after the waiting suffix.
    caption_ = windowTitle();
    setWindowTitle(caption_ + "    请稍等...");
    setStatus("    正在检查有没接入Internet网     请稍等...");
    check_.Start([this](bool connected, const std::string& outside) { checked(connected, outside); });
}

void TOrrinWindow::checked(bool connected, const std::string& outside) {
    if (connected) {
        // simplified collapses line breaks and blanks, and the cut to 64 characters keeps a long
        // page from flooding the status label.
        QString address = QString::fromStdString(outside).simplified();
        if (address.size() > kMaxOutsideLength) address = address.left(kMaxOutsideLength);
        setStatus(" 您已连接到Internet网，您当前外网的IP地址是：" + address, QColor(0, 255, 0));
    } else {
        setStatus("您的网络设置不正确或没接入Internet网", QColor(255, 0, 0));
    }
    setWindowTitle(caption_);
    if (OnChecked) OnChecked();
}

void TOrrinWindow::ShowAbout() {
    auto* about = new TOrrinAbout(settings_.HomePage, settings_.Mail, this);
    // The opener is copied when the dialog opens; assigning OnOpenAddress later does not reach a
    // dialog that is already open.
    about->OnOpenAddress = OnOpenAddress;
    about->setAttribute(Qt::WA_DeleteOnClose);
    about->open();
}

}  // namespace orrin
