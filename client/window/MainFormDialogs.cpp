/*
 * Connects the main window's options, about and shutdown actions to their dialogs. The constructor
 * finds each action by name in the views and enables it, and skips any name the views do not have.
 * ShowOptions builds the options dialog's environment from the data module and the stored TEnv.
 * ShowAbout builds the about box from the settings file. RunAutoShutDown runs the power-off
 * countdown only when a power-off interface was supplied.
 */
#include "client/window/MainFormDialogs.h"

#include <QAction>

#include "client/channel/DataModulefrm.h"
#include "client/channel/MainFormMessages.h"
#include "client/dialogs/AboutFrm.h"
#include "client/dialogs/Optionfrm.h"
#include "client/dialogs/ShutDownForm.h"
#include "client/window/MainForm.h"
#include "client/window/MainFormViews.h"
#include "platform/IniFile.h"

namespace sorrel {

TMainFormDialogs::TMainFormDialogs(TDM& dm, TSorrelMainForm& form, TMainFormViews& views, TEnv env)
    : QObject(&form), dm_(dm), form_(form), views_(views), env_(std::move(env)) {
    if (QAction* options = views_.Action("actOptionSet")) {
        options->setEnabled(true);
        // The options command always opens on page 0.
        connect(options, &QAction::triggered, this, [this] { ShowOptions(0); });
    }
    if (QAction* about = views_.Action("actAbout")) {
        about->setEnabled(true);
        connect(about, &QAction::triggered, this, &TMainFormDialogs::ShowAbout);
    }
    // The switch is the action's check; the tool button follows it.
    if (QAction* shutDown = views_.Action("actTaskFinishshutDown"))
        shutDown->setEnabled(env_.PowerOff != nullptr);
}

void TMainFormDialogs::ShowOptions(int page) {
    TOptionFormEnv env;
    env.Settings = &dm_.SystemParam();
    env.Proxies = &dm_.ProxyManager();
    env.Secrets = env_.Secrets;
    env.NotifySettingsChanged = [dm = &dm_] { dm->NotifySettingsChanged(); };
    // The apply message is queued, so the window applies the settings only after the current call
    // into it has returned.
    env.PostApplySettings = [form = &form_] {
        QMetaObject::invokeMethod(
            form, [form] { form->HandleOwnMessage(WM_APPLY_SETTINGS, 0, 0); }, Qt::QueuedConnection);
    };
    env.ProgramFile = env_.ProgramFile;
    env.ProgramDir = env_.ProgramDir;
    TOptionForm::ShowOptions(page, env, &form_);
}

void TMainFormDialogs::ShowAbout() {
    // The product's web address is a setting; without one the about box shows no link.
    const TIniFile ini(dm_.SystemParam().SettingsFile());
    TAboutForm about(QString::fromStdString(ini.ReadString("Help", "HomeUrl", "")), &form_);
    about.exec();
}

bool TMainFormDialogs::RunAutoShutDown() {
    if (env_.PowerOff == nullptr) return false;
    // The countdown's tick length comes from CountdownTickMs, which can be changed before each
    // run.
    TAutoShutDownForm countdown(*env_.PowerOff, &form_, CountdownTickMs);
    countdown.OnQuit = [form = &form_] { form->QueryEndSession(); };
    if (OnCountdown) OnCountdown(countdown);
    // Rejected means the person cancelled and gives true; an accepted countdown gives false.
    return countdown.exec() == QDialog::Rejected;
}

}  // namespace sorrel
