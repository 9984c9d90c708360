/*
 * Names the registry program before anything reads settings, then hands the whole run to
 * RunLumbry.
 */
#include <QApplication>

#include "LumbryApp.h"
#include "platform/Registry.h"

int main(int argc, char** argv) {
    sorrel::SetRegistryProgram("Lumbry");
    QApplication app(argc, argv);
    QApplication::setApplicationName("Lumbry");
    return lumbry::RunLumbry();
}
