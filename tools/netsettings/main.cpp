// Orrin: sets the IPv4 address, mask, gateway and DNS servers of the computer in one click.
//   Orrin [--config FILE]
#include <QApplication>
#include <cstring>
#include <string>

#include "tools/netsettings/OrrinWindow.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Orrin");
    std::string config = orrin::DefaultSettingsFile();
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--config") == 0) config = argv[i + 1];
    const orrin::TOrrinSettings settings = orrin::ReadOrrinSettings(config);
    orrin::TPaletteSkin skin;
    orrin::TProcessRunner runner;
    orrin::TOrrinWindow window(settings, skin, orrin::SystemBackendFactory(runner, settings));
    window.setAttribute(Qt::WA_DeleteOnClose, false);
    window.show();
    return QApplication::exec();
}
