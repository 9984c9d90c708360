// Wendle's dialog: the search conditions, the result list with its ticks, the actions on found
// files and the status line. Searches and cleanings run on one worker thread at a time and hand
// their rows back in batches by queued calls, so the window never waits for the disk and no handler
// runs inside a walk; a second press of the running action's button sets the cancel flag, which the
// walk checks before every entry. Dialogs that leave the program (file choosers, opening a file or a
// web page) are members that tests replace. GUI thread only, apart from the worker.
#pragma once

#include <QDialog>
#include <QString>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "CacheWalk.h"

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QTableView;
class QTimeEdit;
class QTimer;

namespace wendle {

class TCacheFileModel;

class CCacheToolDlg : public QDialog {
    Q_OBJECT
public:
    explicit CCacheToolDlg(QWidget* parent = nullptr);
    ~CCacheToolDlg() override;

    void OnSearch();
    void OnClean();
    bool Busy() const { return phase_ != Idle; }
    QString StatusText() const { return status_; }
    TCacheFileModel* Model() const { return model_; }

    std::function<QString(const QString& defaultExt, const QString& proposedName)> OnChooseSaveFile;
    std::function<QString()> OnChooseFolder;
    std::function<void(const QString& path)> OnOpenFile;
    std::function<void(const QString& url)> OnOpenUrl;

signals:
    void SearchFinished();
    void CleanFinished();

public slots:
    void reject() override;

private:
    enum Phase { Idle, Searching, Cleaning };

    void buildControls();
    void startSearch();
    void searchDone(bool cancelled);
    void cleanWalkDone(bool cancelled);
    void cleanDone();
    void joinWorker();
    void setStatus(const QString& text);
    void tell(const QString& text);
    int selectedRow() const;
    void selectionChanged();
    void noSelection();
    void onView();
    void onDelete();
    void onSaveCurrent();
    void onSaveTicked();
    void onAbout();
    void searchTick();
    void cleanTick();

    TCacheFileModel* model_ = nullptr;
    QComboBox* type_ = nullptr;
    QRadioButton *anyTime_ = nullptr, *inWindow_ = nullptr;
    QDateEdit *startDate_ = nullptr, *endDate_ = nullptr;
    QTimeEdit *startTime_ = nullptr, *endTime_ = nullptr;
    QPushButton *search_ = nullptr, *clean_ = nullptr, *saveTicked_ = nullptr, *deleteCurrent_ = nullptr,
                *viewCurrent_ = nullptr, *saveCurrent_ = nullptr;
    QCheckBox *all_ = nullptr, *invert_ = nullptr, *none_ = nullptr;
    QTableView* list_ = nullptr;
    QPlainTextEdit* statusBox_ = nullptr;
    QTimer *searchTimer_ = nullptr, *cleanTimer_ = nullptr;

    QString status_;
    QString filter_;
    Phase phase_ = Idle;
    bool cleanRun_ = false;
    bool cleanCancelled_ = false;
    int searchFrame_ = 0, cleanFrame_ = 0;
    std::thread worker_;
    std::atomic<bool> cancel_{false};
    std::atomic<int> found_{0};
    TCleanCounts counts_;
};

}  // namespace wendle
