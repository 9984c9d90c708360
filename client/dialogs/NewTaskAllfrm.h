// TNewTaskAllForm: the batch dialog "批量下载". From the links of one web page that the browser hands
// over (entry 0 the page's address, then address and text pairs) it lists the files that can be
// downloaded, lets the user choose them by extension, by media type, by a keyword or by hand, and adds
// the chosen ones one after another through the command module (TAddTaskThread).
//
// Failure contract:
// - Everything handed over is outside input. A pair is not listed when its text is empty or when the
//   link checks (IsDownloadUrl: a download scheme and host, no control character) reject its address;
//   an address is listed once, with its first text. An unpaired last entry is ignored.
// - A link text becomes a file name without the characters \ / : * ? < > | " (each becomes "_") and
//   without control characters; a text with nothing usable left leaves the name to the address.
// - A file the service refuses or does not answer is not added; the adding goes on with the next one.
//
// Threads: window thread only. The lists fill in slices of kFillSlice links, one slice per turn of the
// event loop, so a batch of thousands never holds the window; the filters, the selection labels and
// "下载" come alive when the fill has ended. For the adding see TAddTaskThread.
#pragma once

#include <QDialog>
#include <QHash>
#include <QIcon>
#include <QObject>
#include <QTimer>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/FTPTypes.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QRadioButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace sorrel {

class TDM;
class TNewTaskAllForm;
class TWindowPost;

// The media type lists of the type buttons: an extension matches when it occurs in the list followed
// by ";" (case-sensitive).
inline constexpr const char* kPictureExts = ".bmp;.gif;.jpeg;.jpg;.png;";
inline constexpr const char* kAudioExts =
    ".mp3;.aac;.wav;.wma;.cda;.flac;.m4a;.mid;.mka;.mp2;.mpa;.mpc;.ape;.ofr;.ogg;.ra;.wv;.tta;.ac3;.dts;";
inline constexpr const char* kVideoExts =
    ".avi;.asf;.wmv;.avs;.flv;.mkv;.mov;.3gp;.mp4;.mpg;.mpeg;.dat;.ogm;.vob;.rm;.rmvb;.ts;.tp;.ifo;.nsv;";

// The extension of a link text: from its last "." (after any "/" or "\") on, lower-cased; empty when
// there is none.
std::string BatchTextExtension(const std::string& text);
// The file name a link text gives (see the failure contract); empty when nothing usable is left.
std::string BatchFileName(const std::string& text);

// One file chosen for adding, in list order.
struct TBatchFile {
    std::string Address;
    std::string Text;
};

// Carries the adding of the checked files, in list order, and then closes the dialog with OK. While
// the same settings are not chosen, each file goes through the new-task dialog on the window thread,
// one file per turn of the event loop (its request waits through the window's own wait, which keeps
// painting), and every added file asks "是否使用相同配置？"; after "确定" the rest go without dialogs
// into the first file's folder: the window thread completes their records in short slices (the
// history question may still be asked there) and the command module's request thread sends them in
// chunks of kSendChunk (a chunk's adds all sent before their answers are awaited), so the window
// does not wait for the service at all. Stop (the dialog's cancel, close button and Esc) and the
// batch-cancel flag end the adding after the file or chunk under way; what was added stays.
//
// Threads: the object lives on the window thread and is owned by the dialog. A chunk on the request
// thread holds only shared state; its answers come back through a gate closed when the object goes,
// and a stop is seen by a chunk before it is sent.
class TAddTaskThread : public QObject {
    Q_OBJECT
public:
    static constexpr size_t kSendChunk = 64;
    static constexpr int kPrepareBudgetMs = 4;

    TAddTaskThread(TNewTaskAllForm& form, TDM& dm, std::vector<TBatchFile> files, std::string referer);
    ~TAddTaskThread() override;

    void Start();
    void Stop();
    bool Stopping() const;
    size_t Total() const { return files_.size(); }
    size_t Done() const { return done_; }
    size_t Added() const { return added_; }

signals:
    // After each file, or each chunk, on the window thread.
    void Progress();
    // Once, when the adding has ended (all done or stopped).
    void Finished();

private:
    struct TChunk;
    TDownTaskParam recordFor(const TBatchFile& file) const;
    void schedule(void (TAddTaskThread::*step)());
    // One file with the dialogs (same settings not chosen yet).
    void dialogStep();
    // The end of one file's dialog step: the add went to the service and was answered, or went no further.
    void dialogAdded(const TDownTaskParam& param, bool added);
    // Completes records for a chunk and hands it to the request thread; up to three chunks in flight.
    void sendStep();
    void chunkDone(const std::shared_ptr<TChunk>& chunk);
    void fileAdded(const TDownTaskParam& param);
    void finish();

    TNewTaskAllForm& form_;
    TDM& dm_;
    std::vector<TBatchFile> files_;
    std::string referer_;
    size_t next_ = 0;  // the next file whose record is completed
    size_t done_ = 0;  // files whose add has ended, sent or not
    size_t added_ = 0;
    int inFlight_ = 0;
    bool sameSettings_ = false;
    bool finished_ = false;
    bool stepping_ = false;
    std::string lastFolder_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::shared_ptr<TWindowPost> post_;
};

class TNewTaskAllForm : public QDialog {
    Q_OBJECT
public:
    static constexpr size_t kFillSlice = 256;

    // `items`: the page's address, then address and text pairs (copied).
    TNewTaskAllForm(TDM& dm, std::vector<std::string> items, QWidget* parent = nullptr);
    ~TNewTaskAllForm() override;

    // Posts WM_SHOW_PAGE (wParam 1) to the main window; unset posts nothing.
    std::function<void()> OnShowDownloading;

    bool Filled() const { return filled_; }
    // The adding under way or ended; null before "下载".
    const TAddTaskThread* Adder() const { return adder_; }

signals:
    // The lists are complete and the controls alive.
    void FillFinished();

protected:
    void showEvent(QShowEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

public slots:
    void reject() override;

private:
    friend class TAddTaskThread;
    void buildControls();
    void fillSlice();
    void fillEnded();
    void addExtItem(const QString& ext);
    QIcon iconFor(const QString& ext);
    // Applies `check` to every file item as one change: the count is made once afterwards.
    void setFileChecks(const std::function<bool(QTreeWidgetItem*)>& check);
    void lvExtChange(QListWidgetItem* item);
    void typeClick(const char* list);
    void edtFilterChange();
    void lvFileChange();
    void btnOKClick();
    void showProgress();

    TDM& dm_;
    std::vector<std::string> items_;
    size_t fillNext_ = 1;  // the next pair's address entry
    bool fillStarted_ = false;
    bool filled_ = false;
    QTimer fillTimer_;
    std::unordered_set<std::string> listed_;
    QHash<QString, QListWidgetItem*> extItems_;
    QHash<QString, QIcon> icons_;
    TAddTaskThread* adder_ = nullptr;

    QListWidget* lvExt = nullptr;
    QRadioButton* rbAll = nullptr;
    QRadioButton* rbPic = nullptr;
    QRadioButton* rbAudio = nullptr;
    QRadioButton* rbVedio = nullptr;
    QRadioButton* rbCustom = nullptr;
    QLineEdit* edtFilter = nullptr;
    QTreeWidget* lvFile = nullptr;
    QLabel* lblTotal = nullptr;
    QLabel* Label4 = nullptr;
    QLabel* lblSelectNone = nullptr;
    QLabel* lblSelectHigh = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;
    QPushButton* btnClose = nullptr;
};

// Shows the dialog modally for a hand-off's list; true when it ended with OK (the adding ran).
bool ShowBatchDialog(TDM& dm, const std::vector<std::string>& items, QWidget* parent = nullptr,
                     std::function<void()> showDownloading = {});

}  // namespace sorrel
