/*
 * Registers the program name, runs the cache dialog modally and returns 0 however it closes.
 */
#include <QApplication>

#include "CacheToolDlg.h"
#include "platform/Registry.h"

int main(int argc, char** argv) {
    sorrel::SetRegistryProgram("Wendle");
    QApplication app(argc, argv);
    QApplication::setApplicationName("Wendle");
    wendle::CCacheToolDlg dialog;
    dialog.exec();
    return 0;
}
