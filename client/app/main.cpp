// The Sorrel program: the client's start, in order: data folder and hand-off block, the previous
// version's data, the transfer service, the single-instance guard, the command module and the main
// window.
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPointer>
#include <QSessionManager>
#include <QTimer>
#include <memory>
#include <string>
#include <vector>

#include "client/app/ClientStart.h"
#include "client/app/DMClientCommands.h"
#include "client/app/InstanceServer.h"
#include "client/app/OldDataStart.h"
#include "client/app/QtTranslation.h"
#include "client/app/SessionEndSignal.h"
#include "client/channel/DataModulefrm.h"
#include "client/channel/MainFormMessages.h"
#include "client/dialogs/Loginfrm.h"
#include "client/ui/ClientUtils.h"
#include "client/ui/LogindPowerOff.h"
#include "client/ui/SecretStore.h"
#include "client/ui/SharedTaskMemory.h"
#include "client/ui/widgets/FileDialogTexts.h"
#include "client/ui/widgets/MsgDialogs.h"
#include "client/window/ClipboardMonitor.h"
#include "client/window/MainForm.h"
#include "client/window/MainFormDialogs.h"
#include "client/window/MainFormFlow.h"
#include "client/window/MainFormLogin.h"
#include "client/window/MainFormNotices.h"
#include "client/window/MainFormServiceWatch.h"
#include "client/window/MainFormSettings.h"
#include "client/window/MainFormStatus.h"
#include "client/window/MainFormUpdate.h"
#include "client/window/MainFormViews.h"
#include "common/CommonFunc.h"
#include "common/FirefoxCookies.h"
#include "common/NameLookup.h"
#include "common/PathUnit.h"
#include "common/RegUnit.h"
#include "common/SystemOptionUnit.h"
#include "platform/DebugLog.h"
#include "platform/IniFile.h"
#include "platform/Process.h"
#include "platform/ServiceControl.h"
#include "platform/SingleInstance.h"

using namespace sorrel;

namespace {

// A second start: the first instance comes to the front and gets a forwardable link. Nothing else.
int forwardToFirstInstance(const std::vector<std::string>& args) {
    TInstanceConnection connection;
    if (!connection.Connect(kMainFormClass, 5000)) return 0;
    TInstanceMessage restore;
    restore.Msg = WM_RESTORE_INSTANCE;
    restore.WParam = static_cast<uint64_t>(connection.PeerPid());
    connection.Post(restore, 5000);
    if (IsForwardableLink(args)) {
        const std::u16string units = QString::fromStdString(args.front()).toStdU16String();
        TInstanceMessage copy;
        copy.Msg = WM_COPYDATA;
        copy.Data.assign(reinterpret_cast<const char*>(units.c_str()), (units.size() + 1) * 2);
        connection.Send(copy, 10000);
    }
    return 0;
}

void initApplication(QApplication& app) {
    app.setApplicationName(QString::fromUtf8(kApplicationTitle));
    // No display name: the window system would append it to every caption, and the short captions of
    // message boxes would be cut in their title bars.
    app.setQuitOnLastWindowClosed(false);
    app.installEventFilter(new TMessageBoxCaptionFit(&app));
    app.installEventFilter(new TFileDialogTexts(&app));
    if (InstallQtTranslation(app) == nullptr)
        OutputDebugString("client: Qt's Chinese texts are not installed");
}

}  // namespace

int main(int argc, char** argv) {
    // Qt writes file times (the file dialogs' date column) in the system locale's way, read from the
    // environment when the application starts: the program's language, unless LC_ALL rules all.
    if (!qEnvironmentVariableIsSet("LC_ALL")) qputenv("LC_TIME", "zh_CN.UTF-8");
    std::vector<std::string> args(argv + 1, argv + argc);
    const bool relaunched = !args.empty() && args.back() == kRelaunchMarker;
    if (relaunched) args.pop_back();

    std::string error;
    if (!InitDataPaths(error)) {
        OutputDebugString("client: " + error);
        return 1;
    }
    TSharedTaskMemory block;
    block.Open();

    // The elevation the previous version asked for does not exist here: the client runs as the
    // desktop user, like the service.
    const TOldDataFlags oldData = DetectOldData(DataPaths().DataDir);
    std::unique_ptr<QApplication> app;
    if (oldData.Any()) {
        OutputDebugString("client: previous version's data found");
        if (!relaunched) {
            app = std::make_unique<QApplication>(argc, argv);
            initApplication(*app);
            if (ConvertOldDataAtStart(oldData, DataPaths().DataDir, ServiceProgramPath(ProgramFile()))) {
                // A fresh start after the conversion, marked so that it never converts or relaunches again.
                SpawnDetached({ProgramFile(), kRelaunchMarker});
                return 0;
            }
        }
    }

    const std::string clientProgram = ProgramFile();
    const std::string serviceProgram = ServiceProgramPath(clientProgram);
    TServiceControl control;
    if (!EnsureTransferServiceRunning(control, serviceProgram)) {
        OutputDebugString("client: the service cannot be started: " + serviceProgram);
        if (!app) {
            app = std::make_unique<QApplication>(argc, argv);
            initApplication(*app);
        }
        QMessageBox::critical(nullptr, QString::fromUtf8(kApplicationTitle),
                              QStringLiteral("无法启动传输服务（%1），程序不能继续运行。")
                                  .arg(QString::fromStdString(serviceProgram)));
        return 1;
    }

    TSingleInstance instance(kMainFormClass);
    if (!instance.Claim()) return forwardToFirstInstance(args);

    if (!app) {
        app = std::make_unique<QApplication>(argc, argv);
        initApplication(*app);
    }
    TDM dm;
    if (!dm.BindError().empty()) OutputDebugString("client: " + dm.BindError());
    TDMClientCommands commands(dm);
    auto form =
        std::make_unique<TSorrelMainForm>(commands, dm.SystemParam(), block.Exists() ? &block : nullptr);
    form->ServiceProgram = control.InstalledProgram();
    // Every add that asks for the dialog (the window's, the hand-offs', a batch's) opens the new-task
    // dialog over the main window, and so do the add's question and busy box.
    commands.SetDialogParent(form.get());
    form->AttachViews(dm);
    // The net-disk account: the login dialog and thread report to the window; remembered passwords
    // live in the desktop's secret store.
    ConfigureWebAccount(dm.SystemParam().SettingsFile());
    // The same name servers as the service, so the new-task preview resolves as the download will.
    const TIniFile serviceSettings(dm.SystemParam().SettingsFile());
    SetNameServers(serviceSettings.ReadString("Service", "NameServers", ""));
    SetCookieSource(
        FirefoxCookieSource(serviceSettings.ReadString("Service", "FirefoxProfile", kDefaultFirefoxProfile)));
    TKeychainSecretStore secrets;
    QPointer<TSorrelMainForm> loginWindow = form.get();
    SetLoginEnv({dm.DataDir() + "/Accounts.ini", &secrets, form.get(),
                 [loginWindow](uint32_t msg, uint32_t wParam, uint32_t lParam) {
                     if (!loginWindow.isNull()) loginWindow->HandleOwnMessage(msg, wParam, lParam);
                 },
                 [](const QUrl& url) { QDesktopServices::openUrl(url); }});
    new TMainFormLogin(*form, {[&dm](const std::string& cookie) { dm.SendWebCookie(cookie); },
                               [&dm] { dm.ClearWebCookie(); }});
    // Applying the settings (WM_APPLY_SETTINGS): the status line's first look asks for it, and so does
    // the options dialog.
    auto* settingsApplier = new TMainFormSettings(dm, *form);
    // The floating window: the settings, the action and the poll switch and feed it.
    auto* flow = new TMainFormFlow(commands, dm.SystemParam(), *form);
    settingsApplier->SetFloatingWindow = [flow](bool show) { flow->ShowFlowWindow(show); };
    // The options, about and shut-down parts; the power-off goes to logind.
    TLogindPowerOff powerOff(form.get());
    auto* dialogs = new TMainFormDialogs(dm, *form, *form->Views(),
                                         {&secrets, &powerOff, clientProgram, GetProgramDir()});
    QObject::connect(form.get(), &TSorrelMainForm::QuitRequested, app.get(), &QApplication::quit,
                     Qt::QueuedConnection);
    QObject::connect(app.get(), &QGuiApplication::commitDataRequest, form.get(),
                     [&form](QSessionManager&) { form->QueryEndSession(); });
    TInstanceServer server;
    server.SetHandler([&form](const TInstanceMessage& message) { return form->HandleMessage(message); });
    server.Listen(instance.ReleaseListenFd());
    // Without a session manager the session's end comes as a signal: the same quiet close.
    TSessionEndSignal sessionEnd;
    QObject::connect(&sessionEnd, &TSessionEndSignal::Triggered, form.get(), [&form](int number) {
        OutputDebugString("client: session end (signal " + std::to_string(number) + ")");
        form->QueryEndSession();
    });
    // The module's notices and online changes reach the window on its own thread. The hand-over goes
    // through the application object, which outlives the module's threads; the window may be gone.
    QPointer<TSorrelMainForm> window = form.get();
    // Owned by the window: it goes with it, and the hand-over checks the window first.
    auto* notices = new TMainFormNotices(dm, *form, form.get());
    auto* update = new TMainFormUpdate(dm, form.get(), form.get());
    update->OnQuit = [window] {
        if (!window.isNull()) window->QueryEndSession();
    };
    notices->OnUpdatePackage = [update](const std::string& path) { update->PackageFinished(path); };
    notices->OnAutoShutDown = [dialogs] { return dialogs->RunAutoShutDown(); };
    auto* clipboard = new TClipboardMonitor(*form, *QGuiApplication::clipboard());
    settingsApplier->SetClipboardMonitor = [clipboard](bool on) { clipboard->SetWatching(on); };
    // The status line and its thread: its first tick, a second from now, looks for an automatic login
    // and applies the settings once.
    new TMainFormStatus(*form, [&dm] { return dm.NetworkOnline(); });
    dm.SetEventQueuedHandler([&dm, &app, window, notices, update] {
        QMetaObject::invokeMethod(
            app.get(),
            [&dm, window, notices, update] {
                for (const TDMEvent& event : dm.TakeEvents()) {
                    if (window.isNull()) return;
                    if (event.Kind == TDMEvent::TKind::WindowMessage)
                        window->HandleOwnMessage(event.Message, event.WParam, event.LParam);
                    else if (event.Kind == TDMEvent::TKind::TaskFinished)
                        notices->TaskFinished(event.WParam, event.Text);
                    else if (event.Kind == TDMEvent::TKind::NewVersion)
                        update->NewVersionAvailable(event.WParam, event.LParam, event.Text);
                    else
                        OutputDebugString("client: notice for the status parts: " + event.Text);
                }
            },
            Qt::QueuedConnection);
    });

    QStringList own;
    for (const std::string& a : args)
        own << QString::fromStdString(a);
    // Where outside writers of the hand-off block find the client, and the desktop's way to hand it a
    // clicked sorrel:// link.
    RegWriteString(HKEY_CURRENT_USER, "Software\\Sorrel", "AppPath", true, clientProgram);
    if (!RegisterClientDesktopEntry(clientProgram)) OutputDebugString("client: desktop entry not written");
    // The watch over the service, every second from here on: a service that is gone is started again.
    auto* watch = new TMainFormServiceWatch(control, serviceProgram, form.get(), form.get());
    QObject::connect(watch, &TMainFormServiceWatch::QuitRequested, app.get(), &QApplication::quit,
                     Qt::QueuedConnection);
    QObject::connect(watch, &TMainFormServiceWatch::ServiceRestarted, form->Views(),
                     &TMainFormViews::ResumeAfterServiceRestart);
    watch->Start();
    form->ShowAtStart(HasSwitch(args, 'm'));
    if (!HasSwitch(args, 'm')) flow->ShowFlowWindow(dm.SystemParam().ShowFlowWind);
    form->FormCreate(own);
    OutputDebugString("client: ready");
    const int code = app->exec();
    dm.SetEventQueuedHandler(nullptr);
    StopLogin();
    SetLoginEnv({});
    form.reset();
    // The block belongs to the running first instance; a later start makes it again.
    block.Remove();
    return code;
}
