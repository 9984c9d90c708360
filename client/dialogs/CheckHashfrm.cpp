/*
 * Computes the whole-file SHA-1 of one file on a worker and shows it in a read-only field. When
 * the source URL yields a pick code and the online check answers true, it then asks the web
 * service for that page's SHA-1 and writes the comparison into the hash label. ShowCheckHash
 * builds the dialog, calls StartHash and runs it modally. The finished workers hand themselves to
 * hashDone and then lookupDone, while a one-second timer polls the hash's progress into the bar.
 */
#include "client/dialogs/CheckHashfrm.h"

#include <QFileInfo>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>

#include "client/links/CalcFileHashThread.h"
#include "client/links/PickCodeLookup.h"
#include "common/Common.h"
#include "common/SHA1.h"

namespace sorrel {

TCheckHashForm::TCheckHashForm(QString filePath, std::string sourceUrl, std::function<bool()> online,
                               QWidget* parent)
    : QDialog(parent),
      filePath_(std::move(filePath)),
      sourceUrl_(std::move(sourceUrl)),
      online_(std::move(online)) {
    setObjectName("CheckHashForm");
    setWindowTitle(QString::fromUtf8(kCaption));
    auto* form = new QFormLayout(this);
    form->setContentsMargins(12, 12, 12, 12);
    form->setSpacing(8);
    edtFilePath_ = new QLineEdit(filePath_, this);
    edtFilePath_->setObjectName("edtFilePath");
    edtFilePath_->setReadOnly(true);
    edtFilePath_->setMinimumWidth(420);
    form->addRow(QStringLiteral("文件位置："), edtFilePath_);
    progressBar1_ = new QProgressBar(this);
    progressBar1_->setObjectName("ProgressBar1");
    progressBar1_->setRange(0, 100);
    progressBar1_->setValue(0);
    form->addRow(progressBar1_);
    lblFileHash_ = new QLabel(QString::fromUtf8(kHashLabel), this);
    lblFileHash_->setObjectName("lblFileHash");
    edtFileHash_ = new QLineEdit(this);
    edtFileHash_->setObjectName("edtFileHash");
    edtFileHash_->setReadOnly(true);
    form->addRow(lblFileHash_, edtFileHash_);
    lblFileHash_->setBuddy(edtFileHash_);

    timer1_.setObjectName("Timer1");
    timer1_.setInterval(1000);
    // The bar is polled rather than pushed; before any hash runs, each tick just writes back the
    // bar's current value.
    connect(&timer1_, &QTimer::timeout, this, &TCheckHashForm::tick);
    timer1_.start();
}

TCheckHashForm::~TCheckHashForm() {
    // The hash stops at its next read; the lookup's request is broken.
    if (hash_.Running()) hash_.Get()->Cancel();
    if (lookup_.Running()) lookup_.Get()->Abandon();
    hash_.Reset();
    lookup_.Reset();
}

void TCheckHashForm::StartHash() {
    // A path that is not a regular file leaves the old hash text and any running hash untouched.
    if (!QFileInfo(filePath_).isFile()) return;
    edtFileHash_->clear();
    // A running hash is cancelled before the reset, so calling StartHash again discards the old
    // result and starts afresh.
    if (hash_.Running()) hash_.Get()->Cancel();
    hash_.Reset();
    progressBar1_->setValue(0);
    hash_.Start(std::make_unique<TCalcBrenmoorHashThread>(filePath_.toStdString(), true,
                                                          TCalcBrenmoorHashThread::kModeWholeFile),
                [this](std::unique_ptr<TCalcBrenmoorHashThread> done) { hashDone(std::move(done)); });
}

void TCheckHashForm::hashDone(std::unique_ptr<TCalcBrenmoorHashThread> done) {
    // The digest is shown even for a failed or cancelled hash, but the bar jumps to 100 only when
    // Result() is true; otherwise it keeps the last polled value.
    edtFileHash_->setText(QString::fromStdString(SHA1DigestToHex(done->Digest())));
    if (done->Result()) progressBar1_->setValue(100);
    setWindowTitle(QString::fromUtf8(kCaption));
    // The online callback is consulted only after a pick code is found and only if it is set. A
    // cancelled hash clears any earlier lookup but starts none.
    if (!GetPickCodeFromUrl(sourceUrl_, false).empty() && online_ && online_()) {
        lookup_.Reset();
        if (!done->Cancelled())
            lookup_.Start(std::make_unique<TPickCodeLookup>(sourceUrl_),
                          [this](std::unique_ptr<TPickCodeLookup> ended) { lookupDone(std::move(ended)); });
    }
    // Emitted on every hash end, whether a lookup follows or not.
    emit HashDone();
}

void TCheckHashForm::lookupDone(std::unique_ptr<TPickCodeLookup> done) {
    // Counts every ended lookup, whether or not the service knew the page.
    ++lookupsDone_;
    const std::string& sha1 = done->Answer().Sha1;
    // With no answer, or an empty SHA-1, the label keeps kHashLabel.
    if (done->Found() && !sha1.empty()) {
        // The texts compare exactly: the service's letter case is its own.
        const QString theirs = QString::fromStdString(sha1);
        const bool same = theirs == edtFileHash_->text();
        lblFileHash_->setText(QStringLiteral("源文件Hash(SHA1): ") + theirs +
                              (same ? QStringLiteral(" - 相同") : QStringLiteral(" - 不相同")));
    }
    emit LookupDone();
}

void TCheckHashForm::tick() {
    progressBar1_->setValue(hash_.Running() ? hash_.Get()->Progress() : progressBar1_->value());
}

void ShowCheckHash(QWidget* parent, const QString& filePath, const std::string& sourceUrl,
                   std::function<bool()> online) {
    if (!QFileInfo(filePath).isFile()) return;
    // The dialog lives on the stack, so returning from exec destroys it, which cancels a hash or
    // lookup still running.
    TCheckHashForm dialog(filePath, sourceUrl, std::move(online), parent);
    dialog.StartHash();
    dialog.exec();
}

}  // namespace sorrel
