// Tollet: turns a net-disk file address into its real download addresses.
//   Tollet [--config FILE]
#include <cstring>
#include <string>

#include "tools/linkhelper/FatalError.h"
#include "tools/linkhelper/TolletWindow.h"

int main(int argc, char** argv) {
    tollet::TTolletApplication app(argc, argv);
    QApplication::setApplicationName("Tollet");
    std::string config = tollet::DefaultSettingsFile();
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--config") == 0) config = argv[i + 1];
    tollet::TTolletSettings settings = tollet::ReadTolletSettings(config);
    tollet::TTolletWindow window(settings, tollet::MakeDownloadTargets(settings));
    window.show();
    return QApplication::exec();
}
