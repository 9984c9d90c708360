/*
 * Handles a finished-task notice on the window thread. TaskFinished hands update packages to
 * OnUpdatePackage. For downloads, it first checks the path against DownloadFolders, which puts the
 * DownDir setting ahead of the save-folder history file. Only a path that passes gets the balloon,
 * the sound, the selection refresh and possibly the shut-down check. That check asks the service
 * for the running count off the window thread and continues in shutDownIfIdle, which checks the
 * switch again because it may have changed while waiting.
 */
#include "client/window/MainFormNotices.h"

#include <QAction>
#include <QProcess>
#include <QStandardPaths>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/channel/DataModulefrm.h"
#include "client/dialogs/NewTaskfrm.h"
#include "client/ui/QtText.h"
#include "client/ui/ServiceAsk.h"
#include "client/window/MainForm.h"
#include "client/window/MainFormViews.h"
#include "common/PathUnit.h"
#include "platform/DebugLog.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;

// The lines of the save-folder history (UTF-8, CR LF, an optional byte-order mark).
std::vector<std::string> readFolderList(const std::string& path) {
    std::vector<std::string> folders;
    // A missing or unreadable file leaves the stream failed, so the list comes back empty.
    std::ifstream in(path, std::ios::binary);
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        // The byte-order mark is removed from the first line only.
        if (first && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
        first = false;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Empty lines are dropped; duplicate lines are kept.
        if (!line.empty()) folders.push_back(line);
    }
    return folders;
}

}  // namespace

TMainFormNotices::TMainFormNotices(TDM& dm, TSorrelMainForm& form, QObject* parent)
    : QObject(parent), dm_(dm), form_(form) {}

std::vector<std::string> TMainFormNotices::DownloadFolders() const {
    std::vector<std::string> folders = readFolderList(dm_.DataDir() + "/" + TNewTaskForm::kHistoryFileName);
    const std::string downDir = dm_.SystemParam().DownDir.Get();
    // DownDir may repeat a history entry; the duplicate only repeats a check, because
    // IsFileInFolders returns at the first match.
    if (!downDir.empty()) folders.insert(folders.begin(), downDir);
    return folders;
}

bool TMainFormNotices::IsFileInFolders(const std::string& path, const std::vector<std::string>& folders) {
    std::error_code error;
    if (path.empty() || !fs::is_regular_file(path, error)) return false;
    // canonical resolves symbolic links and ".." parts, so a path such as folder/../elsewhere/file
    // is compared by where it really points.
    const fs::path file = fs::canonical(path, error);
    if (error) return false;
    for (const std::string& folder : folders) {
        const fs::path root = fs::canonical(folder, error);
        if (error || !fs::is_directory(root, error)) continue;
        // Inside means below the folder: every part of the folder is a leading part of the file's path.
        auto [rootEnd, fileAt] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
        if (rootEnd == root.end() && fileAt != file.end()) return true;
    }
    return false;
}

void TMainFormNotices::TaskFinished(uint32_t downType, const std::string& path) {
    try {
        // Update packages skip the folder check entirely.
        if (downType == 1) {
            if (OnUpdatePackage)
                OnUpdatePackage(path);
            else
                OutputDebugString("[Sorrel] update package left unrun: " + path);
            return;
        }
        if (!IsFileInFolders(path, DownloadFolders())) {
            OutputDebugString("[Sorrel] finished notice ignored: " + path);
            return;
        }
        const TSystemParam& settings = dm_.SystemParam();
        if (settings.ShowBallWhenFinish.load())
            form_.ShowBalloon(QStringLiteral("任务完成"),
                              QStringFromUtf8(path) + QStringLiteral("\n下载完成。"));
        if (settings.PlaySoundWhenFinish.load()) playSound();
        TMainFormViews* views = form_.Views();
        if (views == nullptr) return;
        // The selection is refreshed so the views reflect the finished task.
        views->SelectionChanged();
        if (views->ShutDownWhenFinished() && OnAutoShutDown) {
            // The running count is asked off the window thread; the switch is looked at again when it comes.
            TDM& dm = dm_;
            // -1 is the value used when the service gives no answer; shutDownIfIdle treats it like
            // any other non-zero count.
            AskService(
                dm, this, [&dm] { return dm.GetRunningCount(); }, -1,
                [this](int32_t running) { shutDownIfIdle(running); });
        }
    } catch (const std::exception& e) {
        // Any std::exception from the steps above is logged and goes no further.
        OutputDebugString(std::string("[Sorrel] finished notice: ") + e.what());
    }
}

void TMainFormNotices::shutDownIfIdle(int32_t running) {
    TMainFormViews* views = form_.Views();
    // The countdown runs only when exactly zero tasks are running and the switch and the hook are
    // still present.
    if (running != 0 || views == nullptr || !views->ShutDownWhenFinished() || !OnAutoShutDown) return;
    if (OnAutoShutDown()) {
        // Cancelled: the switch (button and menu check) goes off.
        if (QAction* action = views->Action("actTaskFinishshutDown")) action->setChecked(false);
    }
}

void TMainFormNotices::playSound() {
    // The sound's folder is ProgramDir, or the running program's folder when ProgramDir is empty.
    const std::string dir = ProgramDir.empty() ? GetProgramDir() : ProgramDir;
    const std::string sound = (fs::path(dir) / kSoundFileName).string();
    std::error_code error;
    // Without the sound file, nothing plays: neither the hook nor the player is called.
    if (!fs::is_regular_file(sound, error)) return;
    if (OnPlaySound) {
        OnPlaySound(sound);
        return;
    }
    // The desktop's sound-theme player, by argument list and detached: the window never waits on it.
    const QString player = QStandardPaths::findExecutable(QStringLiteral("canberra-gtk-play"));
    // When no player is found, the finish stays silent.
    if (!player.isEmpty()) QProcess::startDetached(player, {QStringLiteral("-f"), QStringFromUtf8(sound)});
}

}  // namespace sorrel
