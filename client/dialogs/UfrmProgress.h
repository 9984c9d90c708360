// TfrmProgress: the progress window of a folder scan that adds media files to the share table. It shows
// how many files the scan added and the current one every second; its button cancels a running scan
// (the scan stops at its next entry) or closes the window once the scan has ended.
//
// Threads: window thread only. The scan itself runs on its own thread (TShareFolderScan); the window
// reads the scan's counters on its timer and is told the end by FinishScanProgress.
#pragma once

#include <QDialog>
#include <QTimer>

class QLabel;
class QProgressBar;
class QPushButton;

namespace sorrel {

class TShareFolderScan;

class TfrmProgress : public QDialog {
    Q_OBJECT
public:
    explicit TfrmProgress(QWidget* parent = nullptr);

    // Resets the window for the scan (not owned; it outlives the window's use of it), centres and shows it.
    void ShowScanProgress(TShareFolderScan* scan);
    // The scan has ended: the summary, unless the person cancelled.
    void FinishScanProgress();
    bool CancelledByUser() const { return cancelled_; }
    // Closing the window (Esc, the frame's close) is its button: it cancels a running scan.
    void reject() override;

private:
    void tick();
    void buttonClicked();

    QProgressBar* pbBar_ = nullptr;
    QLabel* lblCurFile_ = nullptr;
    QLabel* lblFileCount_ = nullptr;
    QLabel* lblMsg_ = nullptr;
    QPushButton* btnClose_ = nullptr;
    QTimer timer1_;
    TShareFolderScan* scan_ = nullptr;
    bool cancelled_ = false;
    bool running_ = false;
};

}  // namespace sorrel
