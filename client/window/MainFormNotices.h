// TMainFormNotices: what the main window shows when the service tells it that a task finished (notice
// 1030): the balloon, the finish sound, the refreshed selection and the shut-down-when-finished check.
//
// Runs on the window thread only. A notice names a path the service chose; the window acts on it only
// when that file still exists and lies inside one of the download folders (the DownDir setting and the
// folders of the save-folder history), so a stale or stray notice changes nothing. Nothing here raises.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <string>
#include <vector>

namespace sorrel {

class TDM;
class TSorrelMainForm;

class TMainFormNotices : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kSoundFileName = "down.wav";

    TMainFormNotices(TDM& dm, TSorrelMainForm& form, QObject* parent = nullptr);

    // Notice 1030: downType 1 is the update package (handled by the update part), others a download.
    void TaskFinished(uint32_t downType, const std::string& path);

    // The folders a finished download may lie in: DownDir and the save-folder history.
    std::vector<std::string> DownloadFolders() const;
    // Whether path names an existing regular file inside one of the folders (symbolic links resolved).
    static bool IsFileInFolders(const std::string& path, const std::vector<std::string>& folders);

    // How the finish sound is played (the sound file's path); unset: the desktop's sound player when
    // there is one, without waiting. Tests record it.
    std::function<void(const std::string& soundFile)> OnPlaySound;
    // The auto-shut-down countdown; true when the person cancelled it. Unset: no countdown (its
    // dialog is not part of this build), the flag stays as it is.
    std::function<bool()> OnAutoShutDown;
    // The update package finished (downType 1); unset: it is left where it is, with a debug line.
    std::function<void(const std::string& path)> OnUpdatePackage;
    // Where the program's own files (the finish sound) lie; empty: the running program's folder.
    std::string ProgramDir;

private:
    void playSound();
    // The finish notice's power-off, once the service said how many tasks still run (-1: no answer).
    void shutDownIfIdle(int32_t running);

    TDM& dm_;
    TSorrelMainForm& form_;
};

}  // namespace sorrel
