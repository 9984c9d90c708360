/*
 * Shows the progress of one TShareFolderScan at a time. ShowScanProgress stores the scan, resets
 * the labels and starts a one-second timer whose tick polls the scan's counters.
 * FinishScanProgress drops the pointer and shows the summary. running_ and cancelled_ decide what
 * the single button does: while a scan runs it cancels it, and afterwards it only hides the
 * window. tick and the button use scan_ only between ShowScanProgress and FinishScanProgress.
 */
#include "client/dialogs/UfrmProgress.h"

#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <utility>

#include "client/links/ShareScan.h"

namespace sorrel {

TfrmProgress::TfrmProgress(QWidget* parent) : QDialog(parent) {
    setObjectName("frmProgress");
    setWindowTitle(QStringLiteral("添加文件到媒体库"));
    setWindowFlag(Qt::WindowStaysOnTopHint);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(12, 12, 12, 12);
    auto* group = new QGroupBox(QStringLiteral("进度"), this);
    group->setObjectName("GroupBox1");
    outer->addWidget(group);
    auto* inner = new QVBoxLayout(group);
    inner->setSpacing(8);
    pbBar_ = new QProgressBar(group);
    pbBar_->setObjectName("pbBar");
    lblCurFile_ = new QLabel(group);
    lblCurFile_->setObjectName("lblCurFile");
    lblCurFile_->setMinimumWidth(420);
    // Plain text, so a file name containing markup characters is shown as it is.
    lblCurFile_->setTextFormat(Qt::PlainText);
    lblFileCount_ = new QLabel(group);
    lblFileCount_->setObjectName("lblFileCount");
    lblMsg_ = new QLabel(group);
    lblMsg_->setObjectName("lblMsg");
    for (QWidget* w : {static_cast<QWidget*>(pbBar_), static_cast<QWidget*>(lblCurFile_),
                       static_cast<QWidget*>(lblFileCount_), static_cast<QWidget*>(lblMsg_)})
        inner->addWidget(w);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    btnClose_ = new QPushButton(this);
    btnClose_->setObjectName("btnClose");
    buttons->addWidget(btnClose_);
    outer->addLayout(buttons);
    connect(btnClose_, &QPushButton::clicked, this, &TfrmProgress::buttonClicked);
    timer1_.setObjectName("Timer1");
    // One poll of the scan per second.
    timer1_.setInterval(1000);
    connect(&timer1_, &QTimer::timeout, this, &TfrmProgress::tick);
}

void TfrmProgress::ShowScanProgress(TShareFolderScan* scan) {
    scan_ = scan;
    cancelled_ = false;
    running_ = true;
    // The range is 0 to 100 until tick learns the scan's total.
    pbBar_->setRange(0, 100);
    pbBar_->setValue(0);
    btnClose_->setText(QStringLiteral("(&X)取消"));
    lblCurFile_->setText(QStringLiteral("当前文件:"));
    lblMsg_->setText(QStringLiteral("正在扫描中,请稍候...."));
    lblFileCount_->clear();
    adjustSize();
    // Centred on the primary screen's available area; when there is no screen, the window keeps
    // its place.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    show();
    timer1_.start();
}

void TfrmProgress::FinishScanProgress() {
    running_ = false;
    timer1_.stop();
    // scan_ is cleared first, so a later tick or button press sees no scan.
    TShareFolderScan* scan = std::exchange(scan_, nullptr);
    // After a cancel no summary is shown; buttonClicked has already hidden the window.
    if (cancelled_ || scan == nullptr) return;
    const int64_t added = scan->Added();
    btnClose_->setText(QStringLiteral("(&X)关闭"));
    pbBar_->setValue(pbBar_->maximum());
    lblCurFile_->setText(QStringLiteral("当前文件:"));
    lblFileCount_->setText(QStringLiteral("共扫描文件数: ") + QString::number(added));
    // The scan's Unreadable list is counted, and its size is named as folders in the message.
    const int unreadable = static_cast<int>(scan->Unreadable().size());
    lblMsg_->setText(unreadable == 0 ? QStringLiteral("扫描完毕")
                                     : QStringLiteral("扫描完毕 (%1个文件夹无法读取)").arg(unreadable));
}

void TfrmProgress::tick() {
    if (scan_ == nullptr) return;
    const int64_t total = scan_->Total();
    // The bar's maximum is the count of every file below the folder, once counted.
    if (total > 0) pbBar_->setMaximum(static_cast<int>(std::min<int64_t>(total, INT32_MAX)));
    const int64_t added = scan_->Added();
    // The value is clamped to the maximum: with the maximum still 100 and 250 files added, the bar
    // shows 100.
    pbBar_->setValue(static_cast<int>(std::min<int64_t>(added, pbBar_->maximum())));
    lblCurFile_->setText(QStringLiteral("当前文件: ") + QString::fromStdString(scan_->CurrentFile()));
    lblFileCount_->setText(QStringLiteral("已扫描文件数: ") + QString::number(added));
}

void TfrmProgress::buttonClicked() {
    timer1_.stop();
    // Only a running scan is cancelled; after the end the button just hides the window.
    if (running_) {
        cancelled_ = true;
        if (scan_ != nullptr) scan_->Cancel();
    }
    hide();
}

// Esc and the frame's close go through buttonClicked first, so they cancel a running scan like the
// button.
void TfrmProgress::reject() {
    buttonClicked();
    QDialog::reject();
}

}  // namespace sorrel
