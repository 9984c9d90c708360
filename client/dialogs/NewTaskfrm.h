// TNewTaskForm: the modal dialog in which the user confirms one new download before it goes to the
// service. It checks the source as it is typed (web and FTP addresses, other managers' links, net-disk
// pages and bare pick codes, the product's own file links), previews the file's name and size on a
// resolver thread, keeps the save-folder history (SaveDir.his in the data folder), shows the free space
// where the file would go and fills the caller's task record. It sends nothing to the service itself.
//
// Failure contract:
// - A source no check accepts shows the red invalid-address line; OK then keeps the dialog open.
// - A preview that fails changes nothing but, for a net-disk page, the status line and OK.
// - A history file that cannot be read starts an empty history; one that cannot be written is logged
//   and the task is still accepted.
// - File names from outside (link texts, server names, file links) lose control characters, forbidden
//   characters, trailing dots and blanks; "." and ".." are no name (OK stays disabled).
//
// Threads: everything runs on the window thread except the resolver's probe. Its end is handed to the
// window thread by a queued call and read there only (ResolveDone). A probe no longer wanted (a new
// source, closing, destroying the dialog) is told to stop and handed to RunAside to be freed, so typing
// and closing never wait for its thread; its late end is dropped, never reaching the dialog.
#pragma once

#include <QDialog>
#include <QTimer>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/FTPTypes.h"
#include "common/ProxyUnit.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace sorrel {

class TDM;
class TResolveUrl;
class TSkinPanel;
class TWindowPost;

// Set by the dialog's cancel and close buttons (not by Esc); a batch run clears it before its first
// file and stops after the file during which it was set.
extern std::atomic<bool> BatchCancel;

// What the dialog needs besides the record.
struct TNewTaskEnv {
    std::string DataDir;        // SaveDir.his lives here
    std::string DownDir;        // the default download folder, ending in "/"
    int DownDirOption = 0;      // 0: the last used folder is preselected, 1: DownDir is
    TGetProxyEvent OnGetProxy;  // the preview's proxy; unset means direct
    std::string CaFile;         // trusted for https in addition to the system store
    // Free and total bytes of the file system holding a folder; unset means the system's query on the
    // nearest existing folder. False when it cannot be told.
    std::function<bool(const std::string& folder, uint64_t& freeBytes, uint64_t& totalBytes)> SpaceQuery;
    // Runs work off the window thread (freeing a probe that is no longer wanted, which joins its thread);
    // it takes the work's only reference to what it frees. Unset frees in place.
    std::function<void(std::function<void()> work)> RunAside;
    // Whether the completed record can be sent to the service (it fits one message); unset: always.
    std::function<bool(const TDownTaskParam& param)> AddFits;
};

// The settings and paths of the command module: its data folder, DownDir, DownDirOption, its proxy.
TNewTaskEnv NewTaskEnvOf(TDM& dm);

// A file name from outside made safe: the last path component, no control or forbidden characters, no
// trailing dots or blanks. Empty when nothing usable is left ("", ".", "..").
std::string CleanNewTaskFileName(const std::string& name);

class TNewTaskForm : public QDialog {
    Q_OBJECT
public:
    static constexpr const char* kHistoryFileName = "SaveDir.his";

    // The record is the caller's and must outlive the dialog; the dialog fills it on OK.
    TNewTaskForm(TDownTaskParam& param, TNewTaskEnv env, QWidget* parent = nullptr);
    // Stops a running preview and frees it aside.
    ~TNewTaskForm() override;

    // The save-folder history as loaded or last saved, most recent first.
    std::vector<std::string> SaveDirHistory() const;
    // True once the last preview reached the resolved state.
    bool Resolved() const { return resolved_; }
    // True while a preview is wanted: waiting for typing to pause, or its probe running.
    bool Resolving() const;
    // True while a probe has been started and its end is still wanted.
    bool ProbeStarted() const { return resolver_ != nullptr; }
    // How long typing must pause before the typed address is probed.
    static constexpr int kTypingPauseMs = 400;

signals:
    // Emitted on the window thread after ResolveDone has applied a preview's result.
    void ResolveFinished();

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void done(int result) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildControls();
    void FormShow();
    void edtSourceURLChange();
    void edtReNameChange();
    void edtReNameEnter();
    void edtReferUrlChange();
    void btnBrowseClick();
    void btnOkClick();
    void btnCancelClick();
    void StartResolve();
    // Hands the resolver, if any, to RunAside.
    void dropResolver();
    void ResolveDone(TResolveUrl* resolver);
    void UpdateSpaceInfo();
    void showInvalidAddress();
    void setState(const QString& text, bool bold, uint32_t color);
    void loadHistory();
    // Puts the folder first in the history and writes SaveDir.his.
    void saveHistory(const std::string& folder);
    // The record completed after OK (source, referrer, name, type, destination).
    void Accept();

    TDownTaskParam& param_;
    TNewTaskEnv env_;
    std::string historyPath_;
    std::unique_ptr<TResolveUrl> resolver_;
    uint64_t resolveGeneration_ = 0;   // the probe whose end is still wanted
    uint64_t finishedGeneration_ = 0;  // the probe whose end the window has taken
    // Restarted by each key typed into the source box; a probe starts when it runs out.
    QTimer typingPause_;
    bool resolved_ = false;
    bool sourceHandlerAttached_ = true;
    QString lastSource_;  // the source box as the last check saw it
    bool shown_ = false;
    std::shared_ptr<TWindowPost> post_;

    QLineEdit* edtSourceURL = nullptr;
    QComboBox* edtSavePath = nullptr;
    QPushButton* btnBrowse = nullptr;
    QLineEdit* edtReName = nullptr;
    QComboBox* cbbResType = nullptr;
    QLineEdit* edtReferUrl = nullptr;
    TSkinPanel* pnlSpace = nullptr;
    QLabel* lblState = nullptr;
    QPushButton* btnOk = nullptr;
    QPushButton* btnCancel = nullptr;
    QPushButton* btnClose = nullptr;
};

// Shows the dialog modally with the record; true when the user pressed OK, the record then completed.
bool ShowNewTaskDialog(TDownTaskParam& param, const TNewTaskEnv& env, QWidget* parent = nullptr);

// The result of one add through the dialog.
struct TNewTaskResult {
    bool Accepted = false;  // the dialog ended with OK at least once
    int32_t Handle = 0;     // the service's answer; -1 when it did not answer
    bool Added = false;     // the service created the task
};

// Hears how an add through the dialog ended, on the window thread.
using TNewTaskDone = std::function<void(const TNewTaskResult& result)>;

// Opens the dialog with the record (e.g. a link text in MainUrl, or an empty record for a new task) and
// hands an accepted record to the command module with the history check; the service is asked from the
// request thread, and `done` hears the result once it answered (or the dialog was cancelled). When the
// service does not answer, the add counts as failed (-1): the person is told and the dialog opens again
// with what was entered, so nothing is lost. The entry point of the main window's add action and its
// hand-offs. `done` is not heard when the parent goes before the answer comes.
void AddTaskWithDialog(TDM& dm, TDownTaskParam param, QWidget* parent = nullptr, TNewTaskDone done = {});
// The same for a link text (trimmed into MainUrl).
void AddTaskFromLink(TDM& dm, const std::string& linkText, QWidget* parent = nullptr, TNewTaskDone done = {});

}  // namespace sorrel
