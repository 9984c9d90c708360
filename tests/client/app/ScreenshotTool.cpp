// Pictures of the client's windows for a person to look at (not a test): the real SorrelSrv in a
// temporary folder with a few tasks from a local nginx, the main window with its views, the block map
// of a running task, a failed task's reason, the finished page and the recycle bin over a small history, and
// the new-task dialog and the conversion of a previous version's data, each written as a PNG into the folder
// given.
//   sorrel_screenshots OUT_DIR [SUFFIX]
#include <arpa/inet.h>
#include <sys/socket.h>

#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTabWidget>
#include <QTableView>
#include <csignal>
#include <cstdio>
#include <filesystem>

#include "client/app/DMClientCommands.h"
#include "client/app/QtTranslation.h"
#include "client/channel/DataModulefrm.h"
#include "client/dialogs/AboutFrm.h"
#include "client/dialogs/LoadDBFrm.h"
#include "client/dialogs/Loginfrm.h"
#include "client/dialogs/NewTaskAllfrm.h"
#include "client/dialogs/NewTaskfrm.h"
#include "client/dialogs/Optionfrm.h"
#include "client/dialogs/Sharefrm.h"
#include "client/dialogs/ShutDownForm.h"
#include "client/dialogs/frmAddEditProxy.h"
#include "client/ui/widgets/MsgDialogs.h"
#include "client/window/MainForm.h"
#include "client/window/MainFormFlow.h"
#include "client/window/MainFormLogin.h"
#include "client/window/MainFormViews.h"
#include "client/window/TaskListModel.h"
#include "client/window/frmFlowWindow.h"
#include "platform/PowerOff.h"
#include "platform/UniqueFd.h"
#include "support/LegacyData.h"
#include "support/ServiceProcess.h"
#include "support/ServiceStart.h"
#include "support/TestServers.h"

using namespace sorrel;
namespace fs = std::filesystem;

namespace {

void runFor(int ms) {
    QDeadlineTimer until(ms);
    while (!until.hasExpired())
        QApplication::processEvents(QEventLoop::AllEvents, 20);
}

bool save(QWidget* widget, const QString& folder, const QString& name, const QString& suffix) {
    const QString file = QDir(folder).filePath(name + suffix + ".png");
    const bool ok = widget->grab().save(file);
    std::printf("%s %s\n", ok ? "wrote" : "could not write", file.toUtf8().constData());
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUT_DIR [SUFFIX]\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    QApplication app(argc, argv);
    app.setApplicationName("Sorrel");
    // Qt's own texts and the locale, as the program has them.
    InstallQtTranslation(app);
    const QString out = QString::fromLocal8Bit(argv[1]);
    const QString suffix = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    QDir().mkpath(out);

    test::TempFolder root;
    test::WriteServiceSettings(root.path());
    test::NginxServer nginx;
    const struct {
        const char* name;
        uint64_t size;
    } files[] = {{"Debian 安装光盘.iso", 160ull << 20},
                 {"演示视频.mp4", 96ull << 20},
                 {"season-notes.pdf", 48ull << 20},
                 {"archive-2026.tar.xz", 64ull << 20}};
    for (const auto& f : files)
        test::WritePatternFile(nginx.www() / f.name, f.size);

    test::ServiceProcess service(root.path());
    if (!service.WaitRunning()) {
        std::fprintf(stderr, "the service did not start:\n%s\n", service.LogText().c_str());
        return 1;
    }
    TDM dm(test::ClientConfigFor((root.path() / "data").string()));
    dm.SystemParam().AutoStopSrv = false;
    TDMClientCommands commands(dm);
    TSorrelMainForm form(commands, dm.SystemParam(), nullptr);
    commands.SetDialogParent(&form);
    TMainFormViews* views = form.AttachViews(dm);
    // The user strip's labels, as the login parts make them.
    new TMainFormLogin(form, {[](const std::string&) {}, [] {}});
    app.installEventFilter(new TMessageBoxCaptionFit(&app));
    form.resize(1100, 680);
    form.show();
    form.FormCreate({});
    // The floating window, fed by the poll like the program's.
    auto* flow = new TMainFormFlow(commands, dm.SystemParam(), form);
    flow->ShowFlowWindow(true);
    for (int i = 0; i < 50 && dm.GetTaskCount() < 0; ++i)
        runFor(100);
    runFor(300);
    bool ok = flow->FlowWindow() == nullptr || save(flow->FlowWindow(), out, "floating-window-idle", suffix);

    // Four tasks: three running at the slow rate, one paused; and one whose server has no such file.
    std::vector<int32_t> handles;
    for (const auto& f : files) {
        TDownTaskParam param;
        param.MainUrl = nginx.Url(std::string("/slow/") + f.name);
        int32_t handle = 0;
        dm.AddDownTask(param, false, false, &handle);
        handles.push_back(handle);
    }
    TDownTaskParam missing;
    missing.MainUrl = nginx.Url("/files/gone.zip");
    dm.AddDownTask(missing, false, false);
    runFor(1500);
    if (handles[2] > 0) dm.StopTask(static_cast<uint32_t>(handles[2]));
    runFor(2500);

    QTableView* list = views->DownloadingList();
    list->selectRow(0);
    runFor(1200);
    ok = save(&form, out, "main-window", suffix) && ok;
    if (flow->FlowWindow() != nullptr) ok = save(flow->FlowWindow(), out, "floating-window", suffix) && ok;
    views->DetailTabs()->setCurrentIndex(TMainFormViews::tabBlocks);
    runFor(2200);
    ok = save(&form, out, "block-map", suffix) && ok;
    views->DetailTabs()->setCurrentIndex(TMainFormViews::tabSources);
    runFor(1200);
    ok = save(&form, out, "sources", suffix) && ok;
    // The task whose file is missing: its details say why it failed (once the finished rows are gone).
    views->DetailTabs()->setCurrentIndex(TMainFormViews::tabTaskInfo);
    runFor(2500);
    for (int row = 0; row < list->model()->rowCount(); ++row)
        if (list->model()->index(row, TTaskListModel::colFileName).data().toString() == "gone.zip")
            list->selectRow(row);
    runFor(1500);
    ok = save(&form, out, "failed-task", suffix) && ok;

    // The finished page and the recycle bin over a small history.
    if (TDBManager* db = dm.HistoryDB()) {
        const std::string down = (root.path() / "down").string() + "/";
        const struct {
            int type;
            const char* name;
            int64_t size;
        } finished[] = {{1, "旅行记录 2026.mkv", 734003200},
                        {2, "晨曲.flac", 31457280},
                        {3, "年度报告.pdf", 2202009},
                        {4, "tool-installer.run", 15728640},
                        {0, "backup.tar.zst", 104857600}};
        for (int i = 0; i < 5; ++i)
            db->SaveDownHistory(finished[i].type, down + finished[i].name, finished[i].size, "", Now() - 2,
                                Now() - 1 + i / 24.0, nginx.Url(std::string("/files/") + finished[i].name),
                                "", 1 << (18 + i % 3), 0);
        TDeletedRecord gone;
        gone.DestFileName = down + "旧版本.iso";
        gone.FileName = "旧版本.iso";
        gone.FileSize = 700ll << 20;
        gone.TempFileName = down + "_tmp_旧版本.iso";
        gone.DownTime = gone.FinishTime = gone.DelTime = Now();
        db->SaveDeletedRecord(gone);
        gone.DestFileName = down + "old-notes.pdf";
        gone.TempFileName.clear();
        gone.SrcFileState = 1;
        db->SaveDeletedRecord(gone);
    }
    views->ShowView(TMainFormViews::pgFinished);
    runFor(600);
    views->FinishedList()->selectRow(1);
    views->DetailTabs()->setCurrentIndex(TMainFormViews::tabTaskInfo);
    runFor(300);
    ok = save(&form, out, "finished", suffix) && ok;
    views->ShowView(TMainFormViews::pgRecycle);
    runFor(600);
    ok = save(&form, out, "recycle-bin", suffix) && ok;
    views->ShowView(TMainFormViews::pgDownloading);

    // The new-task dialog with an address typed and its preview done.
    TDownTaskParam param;
    TNewTaskForm dialog(param, NewTaskEnvOf(dm), &form);
    dialog.show();
    runFor(300);
    if (auto* source = dialog.findChild<QLineEdit*>("edtSourceURL"))
        source->setText(QString::fromStdString(nginx.Url("/files/演示视频.mp4")));
    for (int i = 0; i < 100 && (dialog.Resolving() || !dialog.Resolved()); ++i)
        runFor(50);
    runFor(300);
    ok = save(&dialog, out, "new-task", suffix) && ok;
    dialog.close();

    // The batch dialog with a page's links, filled.
    {
        std::vector<std::string> items{nginx.Url("/page.html")};
        for (const char* name :
             {"演示视频.mp4", "封面.jpg", "说明.txt", "音乐.mp3", "安装包.zip", "截图.png", "README"}) {
            items.push_back(nginx.Url(std::string("/files/") + name));
            items.push_back(name);
        }
        TNewTaskAllForm batch(dm, items, &form);
        batch.show();
        for (int i = 0; i < 100 && !batch.Filled(); ++i)
            runFor(50);
        runFor(300);
        ok = save(&batch, out, "batch", suffix) && ok;
        batch.close();
    }

    // The options dialog on each page, the proxy editor and the countdown.
    {
        TOptionFormEnv env;
        env.Settings = &dm.SystemParam();
        env.Proxies = &dm.ProxyManager();
        TOptionForm options(env, &form);
        options.show();
        for (int page = 0; page < TOptionForm::pgCount; ++page) {
            options.ShowPage(page);
            runFor(200);
            ok = save(&options, out, QStringLiteral("options-%1").arg(page), suffix) && ok;
        }
        TFormAddEditProxy editor(dm.ProxyManager(), nullptr, &options);
        editor.show();
        runFor(200);
        ok = save(&editor, out, "proxy-editor", suffix) && ok;
        TRecordingPowerOff powerOff;
        TAutoShutDownForm countdown(powerOff, &form);
        countdown.show();
        runFor(1200);
        ok = save(&countdown, out, "countdown", suffix) && ok;
        countdown.CancelButton->click();
        TfrmLogin login(&form);
        login.show();
        runFor(200);
        ok = save(&login, out, "login", suffix) && ok;
        login.reject();
        TAboutForm about(QStringLiteral("http://127.0.0.1/"), &form);
        about.show();
        runFor(200);
        ok = save(&about, out, "about", suffix) && ok;
    }
    // The conversion of a previous version's folder, ended with one file it left as it was.
    {
        test::TempFolder old;
        const test::LegacyFolder legacy = test::WriteLegacyFolder(old.path().string(), 20, 200, 50, 3);
        test::WriteText(legacy.IndexPaths[1], "<DownTask><TaskParam>");
        TLoadDBForm convert(
            old.path().string(), [] { return true; }, &form);
        convert.LoadShareHis = convert.LoadTaskHis = convert.LoadDownHis = true;
        convert.show();
        for (int i = 0; i < 600 && convert.Converting(); ++i)
            runFor(50);
        runFor(300);
        ok = save(&convert, out, "old-data", suffix) && ok;
        convert.accept();
    }

    // The user strip after a login (name, level and score on the strip's blue) and the share manager.
    {
        for (const char* hidden : {"lblLogin", "imgLogin"})
            if (auto* w = form.findChild<QWidget*>(hidden)) w->hide();
        const std::pair<const char*, QString> shown[] = {{"lblUserName", QStringLiteral("bob")},
                                                         {"lblLevel", QStringLiteral("等级：2 级")},
                                                         {"lblScore", QStringLiteral("积分：72 分")}};
        for (const auto& [name, text] : shown)
            if (auto* label = form.findChild<QLabel*>(name)) {
                label->setText(text);
                label->show();
            }
        runFor(300);
        ok = save(&form, out, "user-strip", suffix) && ok;
        TShareFileInfo info;
        info.Path = (root.path() / "down/shared.mp4").string();
        info.FileSize = 123456;
        info.OwnerCount = 1;
        dm.ShareTable().AddFileInfo(info, false);
        info.Path = (root.path() / "down/dated.mp4").string();
        info.LastWriteTime = Now() - 1;
        dm.ShareTable().AddFileInfo(info, false);
        views->SetUploadView(true);
        runFor(800);
        if (views->ShareForm() != nullptr) ok = save(views->ShareForm(), out, "share-manager", suffix) && ok;
        views->ShareForm()->close();
        QMessageBox box(QMessageBox::Information, QStringLiteral("添加/编辑 代理服务器"),
                        QStringLiteral("端口无效。"), QMessageBox::Ok, &form);
        box.show();
        runFor(300);
        ok = save(&box, out, "message-box", suffix) && ok;
        box.close();
    }

    dm.StopAllTasks();
    return ok ? 0 : 1;
}
