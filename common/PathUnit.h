// The system folders and the program's folder.
#pragma once

#include <string>

namespace sorrel {

// Folder numbers that GetSpecialFolderDir knows.
enum : int {
    CSIDL_PERSONAL = 0x05,
    CSIDL_DESKTOPDIRECTORY = 0x10,
    CSIDL_APPDATA = 0x1A,
    CSIDL_LOCAL_APPDATA = 0x1C,
};

// The system prefix where installed programs live ("/usr"), without a trailing slash.
std::string GetWindowsDir();
// The system's library folder ("/usr/lib").
std::string GetSystemDir();
// $TMPDIR or /tmp, with a trailing slash.
std::string GetTempDir();
// A user folder by number (documents, desktop, application data); empty for an unknown number.
std::string GetSpecialFolderDir(int csidl);
// The running user's application-data folder ($XDG_DATA_HOME), with a trailing slash.
std::string GetAppDataDir();
// The running program's folder, with a trailing slash.
std::string GetProgramDir();

// The values above, taken once per process.
struct TSystemPaths {
    std::string TempDir;
    std::string SystemDir;
    std::string WindowsDir;
    std::string AppDataDir;
    std::string AppDir;  // program folder
};
const TSystemPaths& SystemPaths();

}  // namespace sorrel
