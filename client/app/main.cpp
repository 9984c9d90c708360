// The Sorrel program: the client's start as named steps, in order (main reads as their list): data
// folder and hand-off block, the previous version's data, the transfer service, the single-instance
// guard, the command module and the main window with its parts, then the run and the quiet end.
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPointer>
#include <QSessionManager>
#include <QTimer>
#include <memory>
#include <optional>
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

// Qt writes file times (the file dialogs' date column) in the system locale's way, read from the
// environment when the application starts: the program's language, unless LC_ALL rules all.
void useProgramLocaleForFileTimes() {
    if (!qEnvironmentVariableIsSet("LC_ALL")) qputenv("LC_TIME", "zh_CN.UTF-8");
}

// The client's start, one step a member, called by main in order. The members are declared in the
// order the steps make them, so they go in the reverse order at the end.
class TClientStart {
public:
    TClientStart(int& argc, char** argv) : argc_(argc), argv_(argv), args_(argv + 1, argv + argc) {
        relaunched_ = !args_.empty() && args_.back() == kRelaunchMarker;
        if (relaunched_) args_.pop_back();
    }

    // The data folder and the hand-off block outside writers fill.
    bool OpenDataFolder() {
        std::string error;
        if (!InitDataPaths(error)) {
            OutputDebugString("client: " + error);
            return false;
        }
        block_.Open();
        return true;
    }

    // The previous version's data, converted on a first start; true when the converted start is
    // launched afresh and this one ends. The elevation the previous version asked for does not exist
    // here: the client runs as the desktop user, like the service.
    bool ConvertOldDataAndRelaunch() {
        const TOldDataFlags oldData = DetectOldData(DataPaths().DataDir);
        if (!oldData.Any()) return false;
        OutputDebugString("client: previous version's data found");
        if (relaunched_) return false;
        makeApplication();
        if (!ConvertOldDataAtStart(oldData, DataPaths().DataDir, ServiceProgramPath(ProgramFile())))
            return false;
        // A fresh start after the conversion, marked so that it never converts or relaunches again.
        SpawnDetached({ProgramFile(), kRelaunchMarker});
        return true;
    }

    // The transfer service runs, or the person is told why the program cannot go on.
    bool EnsureService() {
        clientProgram_ = ProgramFile();
        serviceProgram_ = ServiceProgramPath(clientProgram_);
        control_ = TServiceControl(OwnServiceOptions());
        if (EnsureTransferServiceRunning(control_, serviceProgram_)) return true;
        OutputDebugString("client: the service cannot be started: " + serviceProgram_);
        makeApplication();
        QMessageBox::critical(nullptr, QString::fromUtf8(kApplicationTitle),
                              QStringLiteral("无法启动传输服务（%1），程序不能继续运行。")
                                  .arg(QString::fromStdString(serviceProgram_)));
        return false;
    }

    // True when this is the first instance; a later one hands its link over and ends.
    bool ClaimSingleInstance() {
        instance_.emplace(kMainFormClass);
        return instance_->Claim();
    }
    int ForwardToFirstInstance() const { return forwardToFirstInstance(args_); }

    // The command module, the window's view of it and the main window with its views.
    void CreateMainWindow() {
        makeApplication();
        dm_ = std::make_unique<TDM>();
        if (!dm_->BindError().empty()) OutputDebugString("client: " + dm_->BindError());
        commands_ = std::make_unique<TDMClientCommands>(*dm_);
        form_ = std::make_unique<TSorrelMainForm>(*commands_, dm_->SystemParam(),
                                                  block_.Exists() ? &block_ : nullptr);
        form_->ServiceProgram = control_.InstalledProgram();
        form_->ServiceDataDir = dm_->DataDir();
        // Every add that asks for the dialog (the window's, the hand-offs', a batch's) opens the
        // new-task dialog over the main window, and so do the add's question and busy box.
        commands_->SetDialogParent(form_.get());
        form_->AttachViews(*dm_);
    }

    // The net-disk account: the login dialog and thread report to the window; remembered passwords
    // live in the desktop's secret store. The same name servers and cookies as the service, so the
    // new-task preview resolves as the download will.
    void ConfigureAccountAndLookups() {
        ConfigureWebAccount(dm_->SystemParam().SettingsFile());
        const TIniFile serviceSettings(dm_->SystemParam().SettingsFile());
        SetNameServers(serviceSettings.ReadString("Service", "NameServers", ""));
        SetCookieSource(FirefoxCookieSource(
            serviceSettings.ReadString("Service", "FirefoxProfile", kDefaultFirefoxProfile)));
        secrets_ = std::make_unique<TKeychainSecretStore>();
        QPointer<TSorrelMainForm> loginWindow = form_.get();
        SetLoginEnv({dm_->DataDir() + "/Accounts.ini", secrets_.get(), form_.get(),
                     [loginWindow](uint32_t msg, uint32_t wParam, uint32_t lParam) {
                         if (!loginWindow.isNull()) loginWindow->HandleOwnMessage(msg, wParam, lParam);
                     },
                     [](const QUrl& url) { QDesktopServices::openUrl(url); }});
        TDM& dm = *dm_;
        new TMainFormLogin(*form_, {[&dm](const std::string& cookie) { dm.SendWebCookie(cookie); },
                                    [&dm] { dm.ClearWebCookie(); }});
    }

    // The settings' applier, the floating window and the options, about and shut-down parts (the
    // power-off goes to logind).
    void AttachSettingsAndDialogs() {
        // Applying the settings (WM_APPLY_SETTINGS): the status line's first look asks for it, and so
        // does the options dialog.
        settingsApplier_ = new TMainFormSettings(*dm_, *form_);
        // The floating window: the settings, the action and the poll switch and feed it.
        flow_ = new TMainFormFlow(*commands_, dm_->SystemParam(), *form_);
        TMainFormFlow* flow = flow_;
        settingsApplier_->SetFloatingWindow = [flow](bool show) { flow->ShowFlowWindow(show); };
        powerOff_ = std::make_unique<TLogindPowerOff>(form_.get());
        dialogs_ = new TMainFormDialogs(*dm_, *form_, *form_->Views(),
                                        {secrets_.get(), powerOff_.get(), clientProgram_, GetProgramDir()});
    }

    // The ways the program is asked to end or to come forward: the window's quit, the session's end
    // (from the session manager or, without one, a signal) and later starts of the program.
    void ListenForQuitAndLaterStarts() {
        TSorrelMainForm* form = form_.get();
        QObject::connect(form, &TSorrelMainForm::QuitRequested, app_.get(), &QApplication::quit,
                         Qt::QueuedConnection);
        QObject::connect(app_.get(), &QGuiApplication::commitDataRequest, form,
                         [this](QSessionManager&) { form_->QueryEndSession(); });
        server_ = std::make_unique<TInstanceServer>();
        server_->SetHandler(
            [this](const TInstanceMessage& message) { return form_->HandleMessage(message); });
        server_->Listen(instance_->ReleaseListenFd());
        // Without a session manager the session's end comes as a signal: the same quiet close.
        sessionEnd_ = std::make_unique<TSessionEndSignal>();
        QObject::connect(sessionEnd_.get(), &TSessionEndSignal::Triggered, form, [this](int number) {
            OutputDebugString("client: session end (signal " + std::to_string(number) + ")");
            form_->QueryEndSession();
        });
    }

    // The finish notices, the update, the clipboard monitor and the status line, each owned by the
    // window: it goes with it, and the module's hand-over checks the window first.
    void AttachNoticesAndStatus() {
        window_ = form_.get();
        notices_ = new TMainFormNotices(*dm_, *form_, form_.get());
        update_ = new TMainFormUpdate(*dm_, form_.get(), form_.get());
        QPointer<TSorrelMainForm> window = window_;
        update_->OnQuit = [window] {
            if (!window.isNull()) window->QueryEndSession();
        };
        TMainFormUpdate* update = update_;
        notices_->OnUpdatePackage = [update](const std::string& path) { update->PackageFinished(path); };
        TMainFormDialogs* dialogs = dialogs_;
        notices_->OnAutoShutDown = [dialogs] { return dialogs->RunAutoShutDown(); };
        auto* clipboard = new TClipboardMonitor(*form_, *QGuiApplication::clipboard());
        settingsApplier_->SetClipboardMonitor = [clipboard](bool on) { clipboard->SetWatching(on); };
        // The status line and its thread: its first tick, a second from now, looks for an automatic
        // login and applies the settings once.
        TDM& dm = *dm_;
        new TMainFormStatus(*form_, [&dm] { return dm.NetworkOnline(); });
    }

    // The module's notices and online changes reach the window on its own thread. The hand-over goes
    // through the application object, which outlives the module's threads; the window may be gone.
    void RouteModuleEvents() {
        TDM& dm = *dm_;
        QApplication* app = app_.get();
        QPointer<TSorrelMainForm> window = window_;
        TMainFormNotices* notices = notices_;
        TMainFormUpdate* update = update_;
        dm.SetEventQueuedHandler([&dm, app, window, notices, update] {
            QMetaObject::invokeMethod(
                app,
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
    }

    // Where outside writers of the hand-off block find the client, and the desktop's way to hand it a
    // clicked sorrel:// link.
    void RegisterWithDesktop() const {
        RegWriteString(HKEY_CURRENT_USER, "Software\\Sorrel", "AppPath", true, clientProgram_);
        if (!RegisterClientDesktopEntry(clientProgram_))
            OutputDebugString("client: desktop entry not written");
    }

    // The watch over the service, every second from here on: a service that is gone is started again.
    void WatchService() {
        auto* watch = new TMainFormServiceWatch(control_, serviceProgram_, form_.get(), form_.get());
        QObject::connect(watch, &TMainFormServiceWatch::QuitRequested, app_.get(), &QApplication::quit,
                         Qt::QueuedConnection);
        QObject::connect(watch, &TMainFormServiceWatch::ServiceRestarted, form_->Views(),
                         &TMainFormViews::ResumeAfterServiceRestart);
        watch->Start();
    }

    // The window (hidden to the tray with -m) and the floating window, then the start's own arguments.
    void ShowWindows() {
        QStringList own;
        for (const std::string& a : args_)
            own << QString::fromStdString(a);
        form_->ShowAtStart(HasSwitch(args_, 'm'));
        if (!HasSwitch(args_, 'm')) flow_->ShowFlowWindow(dm_->SystemParam().ShowFlowWind);
        form_->FormCreate(own);
        OutputDebugString("client: ready");
    }

    // The event loop, then the quiet end: nothing reaches the window once it is gone.
    int RunUntilQuit() {
        const int code = app_->exec();
        dm_->SetEventQueuedHandler(nullptr);
        StopLogin();
        SetLoginEnv({});
        form_.reset();
        // The block belongs to the running first instance; a later start makes it again.
        block_.Remove();
        return code;
    }

private:
    // The application object once a step needs one (a dialog of the conversion or the service's
    // failure, or the window).
    void makeApplication() {
        if (app_) return;
        app_ = std::make_unique<QApplication>(argc_, argv_);
        initApplication(*app_);
    }

    int& argc_;
    char** argv_;
    std::vector<std::string> args_;
    bool relaunched_ = false;
    TSharedTaskMemory block_;
    std::unique_ptr<QApplication> app_;
    std::string clientProgram_;
    std::string serviceProgram_;
    TServiceControl control_;
    std::optional<TSingleInstance> instance_;
    std::unique_ptr<TDM> dm_;
    std::unique_ptr<TDMClientCommands> commands_;
    std::unique_ptr<TSorrelMainForm> form_;
    std::unique_ptr<TKeychainSecretStore> secrets_;
    std::unique_ptr<TLogindPowerOff> powerOff_;
    std::unique_ptr<TInstanceServer> server_;
    std::unique_ptr<TSessionEndSignal> sessionEnd_;
    // Owned by the window (Qt parents).
    TMainFormSettings* settingsApplier_ = nullptr;
    TMainFormFlow* flow_ = nullptr;
    TMainFormDialogs* dialogs_ = nullptr;
    TMainFormNotices* notices_ = nullptr;
    TMainFormUpdate* update_ = nullptr;
    QPointer<TSorrelMainForm> window_;
};

}  // namespace

int main(int argc, char** argv) {
    useProgramLocaleForFileTimes();
    TClientStart start(argc, argv);
    if (!start.OpenDataFolder()) return 1;
    if (start.ConvertOldDataAndRelaunch()) return 0;
    if (!start.EnsureService()) return 1;
    if (!start.ClaimSingleInstance()) return start.ForwardToFirstInstance();
    start.CreateMainWindow();
    start.ConfigureAccountAndLookups();
    start.AttachSettingsAndDialogs();
    start.ListenForQuitAndLaterStarts();
    start.AttachNoticesAndStatus();
    start.RouteModuleEvents();
    start.RegisterWithDesktop();
    start.WatchService();
    start.ShowWindows();
    return start.RunUntilQuit();
}
