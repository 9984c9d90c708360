// The settings tool's main window: the five values, the region lists, the quick buttons, Apply and
// the Internet check.
//
// Thread rules: the GUI thread never waits. Apply validates on the GUI thread, then runs the backend
// on one worker thread and takes its result back by a queued call; the destructor joins that worker.
// The Internet check is asynchronous on the event loop. Message boxes open window-modal without
// blocking (objectName "OrrinMessage"). Controls that have no name of their own are named by caption.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include "tools/netsettings/ConnectionCheck.h"
#include "tools/netsettings/NetworkBackend.h"
#include "tools/netsettings/OrrinSettings.h"
#include "tools/netsettings/Skin.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace orrin {

// Makes the backend for one Apply; nothing when no backend may change the network here.
using TBackendFactory = std::function<std::unique_ptr<INetworkBackend>()>;

// NetworkManager when it runs, else iproute2 for root, else nothing.
TBackendFactory SystemBackendFactory(ICommandRunner& runner, const TOrrinSettings& settings);

class TOrrinWindow : public QWidget {
    Q_OBJECT
public:
    TOrrinWindow(TOrrinSettings settings, ISkin& skin, TBackendFactory backends, QWidget* parent = nullptr);
    ~TOrrinWindow() override;

    // Opens an address of the about window; the desktop's handler unless the owner assigns another.
    std::function<void(const std::string&)> OnOpenAddress;
    // Run after an Apply or an Internet check has shown its result; for tests.
    std::function<void()> OnApplied;
    std::function<void()> OnChecked;

    void Apply();
    void UseEmergencyDns();
    void RandomAddress(int network);
    void CheckInternet();
    void ShowAbout();

private:
    void buildControls();
    void fillRegionLists();
    void selectTelecom(int index);
    void selectNetcom(int index);
    void applied(const TApplyResult& result);
    void checked(bool connected, const std::string& outside);
    void setStatus(const QString& text, const QColor& color = QColor());
    void message(const QString& title, const QString& text);

    TOrrinSettings settings_;
    TBackendFactory backends_;
    TConnectionCheck check_;
    std::mt19937 random_{std::random_device{}()};
    std::thread worker_;
    bool applying_ = false;
    QString caption_;

    QLineEdit* address_ = nullptr;
    QLineEdit* mask_ = nullptr;
    QLineEdit* gateway_ = nullptr;
    QLineEdit* preferredDns_ = nullptr;
    QLineEdit* alternateDns_ = nullptr;
    QComboBox* telecom_ = nullptr;
    QComboBox* netcom_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* apply_ = nullptr;
};

}  // namespace orrin
