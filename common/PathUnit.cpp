#include "common/PathUnit.h"

#include "platform/Process.h"
#include "platform/ShellFolders.h"

namespace sorrel {

std::string GetWindowsDir() {
    return "/usr";
}

std::string GetSystemDir() {
    return "/usr/lib";
}

std::string GetTempDir() {
    return TempDir() + "/";
}

std::string GetSpecialFolderDir(int csidl) {
    switch (csidl) {
        case CSIDL_PERSONAL:
            return DocumentsDir();
        case CSIDL_DESKTOPDIRECTORY:
            return DesktopDir();
        case CSIDL_APPDATA:
        case CSIDL_LOCAL_APPDATA:
            return XdgDataHome();
        default:
            return {};
    }
}

std::string GetAppDataDir() {
    return XdgDataHome() + "/";
}

std::string GetProgramDir() {
    std::string program = ProgramFile();
    return program.substr(0, program.rfind('/') + 1);
}

const TSystemPaths& SystemPaths() {
    static const TSystemPaths paths{GetTempDir(), GetSystemDir(), GetWindowsDir(), GetAppDataDir(),
                                    GetProgramDir()};
    return paths;
}

}  // namespace sorrel
