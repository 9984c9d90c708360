// TShareForm: the window for the user's shared files. It pages through the client's copy of the share
// table, hashes one file and shows its content hash, segment hashes, fast hash and file link, announces
// a file to the service (218) or withdraws one (219), and adds the media files of a folder tree to the
// share table with a progress window.
//
// Threads: the hash and the folder scan run on their own threads; the window reads their progress on its
// timers and their results in end handlers queued to the window thread. Destroying the window cancels
// and joins both. Closing it only hides it; a hash or scan then runs on to its end.
#pragma once

#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/links/CalcFileHashThread.h"
#include "client/links/ShareScan.h"
#include "client/ui/WindowWorker.h"

class QComboBox;
class QGroupBox;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace sorrel {

class TDM;
class TfrmProgress;
struct TShareFileInfo;

class TShareForm : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPageSize = 20;
    enum TColumn {
        colName,
        colSize,
        colHash,
        colOwners,
        colTimeStamp,
        colLastWrite,
        colState,
        colWebHash,
        colBlockHash
    };

    explicit TShareForm(TDM& dm, QWidget* parent = nullptr);
    ~TShareForm() override;

    // "读取共享列表": the page box anew, the first page shown.
    void ReadShareList();
    // The page chosen in the page box, or every record.
    void ShowPage();
    void ShowAll();
    // Hashes the file named in the path box.
    void StartHash();
    void StopHash();
    void AddShownFile();
    void DeleteSelectedFile();
    void AddFolder();
    // Scans a folder tree into the share table (maximum depth 100), then reads the list again.
    void ScanFolder(const QString& folder);
    bool Hashing() const { return hash_.Running(); }
    bool Scanning() const { return scan_.Running(); }
    TfrmProgress* ProgressWindow() const { return progress_; }

    // Seams for tests: the open-file dialog, the folder choice, the delete question and the shell's open.
    std::function<QString()> OnChooseFile;
    std::function<QString()> OnChooseFolder;
    std::function<bool(const QString& question)> OnConfirm;
    std::function<void(const QString& path)> OnOpenFile;

signals:
    void HashDone();
    void ScanDone();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void buildControls();
    QPushButton* button(const char* name, const char* caption);
    void addRow(const TShareFileInfo& info);
    void showIndices(int first, int last, bool all);
    void choosePage(int page);
    void hashDone(std::unique_ptr<TCalcBrenmoorHashThread> done);
    void scanDone();
    void rowClicked(QTreeWidgetItem* row);
    void rowActivated(QTreeWidgetItem* row);
    void tick();
    void setBlockCaption(const QString& caption);

    TDM& dm_;
    QLineEdit* edtFilePath_ = nullptr;
    QProgressBar* progressBar1_ = nullptr;
    QPushButton* btnStop_ = nullptr;
    QLineEdit* edtFileName_ = nullptr;
    QLineEdit* edtFileSize_ = nullptr;
    QLineEdit* edtFileHash_ = nullptr;
    QLineEdit* edtWebHash_ = nullptr;
    QLineEdit* edtP2PLink_ = nullptr;
    QGroupBox* groupBox2_ = nullptr;
    QPlainTextEdit* mmoBlockHash_ = nullptr;
    QGroupBox* groupBox1_ = nullptr;
    QTreeWidget* listView1_ = nullptr;
    QComboBox* comboBox1_ = nullptr;
    QTimer timer1_;
    TfrmProgress* progress_ = nullptr;
    TWindowWorker<TCalcBrenmoorHashThread> hash_{this};
    TWindowWorker<TShareFolderScan> scan_{this};
};

// What the list shows of a share state ("等待计算Hash" ... "等待删除"); empty for an unknown value.
QString ShareFileStatusText(uint8_t state);

}  // namespace sorrel
