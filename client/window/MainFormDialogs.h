// The main window's options, about and shutdown parts: the options command (menu, tray and the "配置"
// button) opens the options dialog, the about command the about box, and the "完成后关机" switch arms
// the countdown that a finished last task opens (RunAutoShutDown, for the finished-task notice).
//
// Window thread only. The dialogs are modal; the options dialog exists at most once.
#pragma once

#include <QObject>
#include <functional>
#include <string>

namespace sorrel {

class IPowerOff;
class ISecretStore;
class TDM;
class TMainFormViews;
class TSorrelMainForm;

class TMainFormDialogs : public QObject {
    Q_OBJECT
public:
    struct TEnv {
        ISecretStore* Secrets = nullptr;  // the proxy passwords
        IPowerOff* PowerOff = nullptr;
        std::string ProgramFile;  // what the autostart entry runs
        std::string ProgramDir;   // where the finish sound lies
    };

    // Takes over the views' options, about and shutdown actions and enables them.
    TMainFormDialogs(TDM& dm, TSorrelMainForm& form, TMainFormViews& views, TEnv env);

    void ShowOptions(int page);
    void ShowAbout();
    // The countdown over the main window; true when the person cancelled it. An accepted power-off
    // ends the client (the window's quiet close).
    bool RunAutoShutDown();

    // One second of the countdown (tests shorten it).
    int CountdownTickMs = 1000;
    // Called with each countdown before it runs (tests script it).
    std::function<void(QObject& countdown)> OnCountdown;

private:
    TDM& dm_;
    TSorrelMainForm& form_;
    TMainFormViews& views_;
    TEnv env_;
};

}  // namespace sorrel
