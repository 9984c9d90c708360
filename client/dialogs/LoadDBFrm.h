// TLoadDBForm: the small modal dialog that converts the previous version's data at start-up (caption
// "导入旧数据"). Half a second after it is made its timer starts the conversion (TLoadDBConversion) on a
// worker thread; the dialog shows the status text and the progress as they come, takes no input that
// could change the conversion (closing is refused while it runs), makes sure the transfer service runs
// again at the end and then ends. A file left in the old format is named in the dialog, which then stays
// until the person closes it.
//
// Threads: window thread only; the worker reports through queued calls and is joined before the dialog
// goes.
#pragma once

#include <QDialog>
#include <QTimer>
#include <functional>
#include <string>
#include <thread>

#include "client/legacy/LoadDBConvert.h"

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace sorrel {

class TLoadDBForm : public QDialog {
    Q_OBJECT
public:
    // ensureService runs on the worker at the end of the conversion.
    TLoadDBForm(const std::string& dataDir, std::function<bool()> ensureService, QWidget* parent = nullptr);
    ~TLoadDBForm() override;

    bool ReStartApp = false;    // not used by the conversion
    bool LoadTaskHis = false;   // convert the history
    bool LoadDownHis = false;   // convert the task indexes
    bool LoadShareHis = false;  // convert the share list

    // True from its creation until the conversion has ended.
    bool Converting() const { return !ended_; }
    const TConvertReport& Report() const { return report_; }

    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void Timer1Timer();
    void conversionEnded(const TConvertReport& report);

    const std::string dataDir_;
    const std::function<bool()> ensureService_;
    QLabel* label1_ = nullptr;
    QLabel* lblStatus_ = nullptr;
    QProgressBar* progressBar1_ = nullptr;
    QPlainTextEdit* refused_ = nullptr;
    QPushButton* btnOK_ = nullptr;
    QTimer timer1_;
    std::thread worker_;
    bool ended_ = false;
    TConvertReport report_;
};

}  // namespace sorrel
