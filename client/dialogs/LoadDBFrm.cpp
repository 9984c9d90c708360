/*
 * Runs the old-data conversion once on a worker thread. The first tick of a 500 ms timer starts
 * it, and the dialog then shows status and percent through calls queued back to the window thread.
 * When the conversion ends, the dialog accepts at once if no file was refused. Otherwise it lists
 * the refused files with an OK button, and an environment variable can close that report after a
 * delay. Escape and window close are refused until ended_ is set.
 */
#include "client/dialogs/LoadDBFrm.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <cstdlib>

namespace sorrel {
namespace {

// How long the list of files left as they were stays up by itself; unset: until the person closes it.
// Set only by the tests that run the whole program.
int reportCloseMs() {
    const char* set = std::getenv("SORREL_CONVERT_REPORT_MS");
    // atoi turns a non-numeric value into 0, so "abc" closes the report at once; unset gives -1,
    // and the report stays.
    return set == nullptr ? -1 : std::atoi(set);
}

}  // namespace

TLoadDBForm::TLoadDBForm(const std::string& dataDir, std::function<bool()> ensureService, QWidget* parent)
    : QDialog(parent), dataDir_(dataDir), ensureService_(std::move(ensureService)) {
    setObjectName("LoadDBForm");
    setWindowTitle(QStringLiteral("导入旧数据"));
    // A title hint without the other customize hints leaves the title bar without a close button.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setMinimumWidth(365);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(8);
    lblStatus_ = new QLabel(QString::fromUtf8(kStatusStart), this);
    lblStatus_->setObjectName("lblStatus");
    lblStatus_->setAlignment(Qt::AlignCenter);
    label1_ = new QLabel(QStringLiteral("正在导入数据..."), this);
    label1_->setObjectName("Label1");
    progressBar1_ = new QProgressBar(this);
    progressBar1_->setObjectName("ProgressBar1");
    progressBar1_->setRange(0, 100);
    progressBar1_->setValue(0);
    refused_ = new QPlainTextEdit(this);
    refused_->setObjectName("RefusedFiles");
    refused_->setReadOnly(true);
    // The refused list and OK button stay hidden unless the conversion names refused files.
    refused_->hide();
    btnOK_ = new QPushButton(QStringLiteral("确定"), this);
    btnOK_->setObjectName("btnOK");
    btnOK_->hide();
    connect(btnOK_, &QPushButton::clicked, this, &QDialog::accept);
    layout->addWidget(lblStatus_);
    layout->addWidget(label1_);
    layout->addWidget(progressBar1_);
    layout->addWidget(refused_);
    layout->addWidget(btnOK_, 0, Qt::AlignRight);

    timer1_.setObjectName("Timer1");
    timer1_.setInterval(500);
    connect(&timer1_, &QTimer::timeout, this, &TLoadDBForm::Timer1Timer);
    timer1_.start();
}

TLoadDBForm::~TLoadDBForm() {
    // Waits for a conversion still running when the dialog is destroyed; after conversionEnded the
    // thread is no longer joinable, and this does nothing.
    if (worker_.joinable()) worker_.join();
}

void TLoadDBForm::Timer1Timer() {
    // Stopping first makes the timer fire only once; the joinable check guards against a second
    // start.
    timer1_.stop();
    if (worker_.joinable()) return;
    // The Load* flags are copied at this moment, so the caller must set them before the first
    // tick, 500 ms after construction.
    TLoadDBConversion conversion{TOldDataPaths(dataDir_)};
    conversion.LoadTaskHis = LoadTaskHis;
    conversion.LoadDownHis = LoadDownHis;
    conversion.LoadShareHis = LoadShareHis;
    conversion.EnsureService = ensureService_;
    // Runs on the worker: the status is copied into a QString there and the widget update is
    // queued to the window thread.
    conversion.OnProgress = [this](const std::string& status, int percent) {
        QMetaObject::invokeMethod(
            this,
            [this, text = QString::fromStdString(status), percent] {
                lblStatus_->setText(text);
                progressBar1_->setValue(percent);
            },
            Qt::QueuedConnection);
    };
    // The conversion is moved into the thread, and its report is moved into the queued call that
    // ends the dialog.
    worker_ = std::thread([this, conversion = std::move(conversion)]() mutable {
        TConvertReport report = conversion.Run();
        QMetaObject::invokeMethod(
            this, [this, report = std::move(report)] { conversionEnded(report); }, Qt::QueuedConnection);
    });
}

void TLoadDBForm::conversionEnded(const TConvertReport& report) {
    // The worker has already queued this call, so the join only waits for its lambda to return.
    worker_.join();
    // Set before accept so that the accept, reject and close paths all succeed from here on.
    ended_ = true;
    report_ = report;
    if (report.Refused.empty()) {
        accept();
        return;
    }
    QString text = QStringLiteral("以下文件未能导入，已原样保留：");
    for (const std::string& line : report.Refused)
        text += "\n" + QString::fromStdString(line);
    refused_->setPlainText(text);
    refused_->show();
    btnOK_->show();
    btnOK_->setDefault(true);
    btnOK_->setFocus();
    adjustSize();
    // Example: "0" closes on the next event-loop pass, "1500" after 1.5 s, and a negative value
    // never.
    if (const int ms = reportCloseMs(); ms >= 0) QTimer::singleShot(ms, this, &QDialog::accept);
}

void TLoadDBForm::reject() {
    // Escape is ignored while converting.
    if (!ended_) return;
    QDialog::reject();
}

void TLoadDBForm::closeEvent(QCloseEvent* event) {
    if (!ended_) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

}  // namespace sorrel
