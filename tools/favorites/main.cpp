/*
 * Sets the registry program name and the application name, refreshes the shell folder data, then
 * runs the favorites sheet modally with a log-off helper.
 */
#include <QApplication>

#include "LogOff.h"
#include "PropPageFavorite.h"
#include "platform/Registry.h"
#include "platform/ShellFolderKeys.h"

int main(int argc, char** argv) {
    sorrel::SetRegistryProgram("Caskel");
    QApplication app(argc, argv);
    QApplication::setApplicationName("Caskel");
    sorrel::RefreshShellFolders();
    caskel::TLogindLogOff logOff;
    caskel::TFavoriteSheet sheet(logOff);
    // exec blocks until the sheet closes; its result is ignored and main returns 0.
    sheet.exec();
    return 0;
}
