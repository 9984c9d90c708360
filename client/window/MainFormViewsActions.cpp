// The window's actions, their tool buttons and menus, and what each asks of the service.
#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QShortcut>
#include <QTabWidget>
#include <QTableView>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QUrl>
#include <QWindow>
#include <algorithm>

#include "client/channel/DataModulefrm.h"
#include "client/dialogs/NewTaskfrm.h"
#include "client/dialogs/Sharefrm.h"
#include "client/ui/ClientUtilsDesktop.h"
#include "client/ui/QtText.h"
#include "client/ui/ServiceAsk.h"
#include "client/ui/widgets/MsgDialogs.h"
#include "client/ui/widgets/SkinButton.h"
#include "client/window/MainForm.h"
#include "client/window/MainFormViews.h"
#include "client/window/TaskListModel.h"
#include "platform/DebugLog.h"
#include "platform/IniFile.h"

namespace sorrel {
namespace {

// A tool button picture painted in code, for desktops without an icon theme.
QIcon paintedToolIcon(const QString& kind) {
    QIcon icon;
    for (int side : {16, 24, 32, 48}) {
        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        // Every shape is laid out on a 16-unit grid and scaled by u, so one drawing serves all
        // four sizes. For example, side 32 gives u = 2, and the "new" cross then runs from (16, 6)
        // to (16, 26) and from (6, 16) to (26, 16). A kind that matches no branch gets only the
        // transparent fill, so the icon is blank.
        const qreal u = side / 16.0;
        const QColor accent(0x0E, 0x58, 0xAA);
        // This outline pen is what "new", "shutdown", "folder" and "options" draw with. "start"
        // and "stop" drop it for a filled shape, and "delete" swaps in its own thicker pen.
        p.setPen(QPen(accent, 1.5 * u, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        if (kind == "new") {
            p.drawLine(QPointF(8 * u, 3 * u), QPointF(8 * u, 13 * u));
            p.drawLine(QPointF(3 * u, 8 * u), QPointF(13 * u, 8 * u));
        } else if (kind == "start") {
            p.setBrush(QColor(0x1F, 0x8F, 0x4E));
            p.setPen(Qt::NoPen);
            p.drawPolygon(
                QPolygonF({QPointF(4.5 * u, 3 * u), QPointF(13 * u, 8 * u), QPointF(4.5 * u, 13 * u)}));
        } else if (kind == "stop") {
            p.setBrush(QColor(0xE0, 0xA1, 0x2F));
            p.setPen(Qt::NoPen);
            p.drawRect(QRectF(4 * u, 3 * u, 3 * u, 10 * u));
            p.drawRect(QRectF(9 * u, 3 * u, 3 * u, 10 * u));
        } else if (kind == "delete") {
            p.setPen(QPen(QColor(0xD0, 0x3B, 0x3B), 1.8 * u, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(4 * u, 4 * u), QPointF(12 * u, 12 * u));
            p.drawLine(QPointF(12 * u, 4 * u), QPointF(4 * u, 12 * u));
        } else if (kind == "shutdown") {
            // Qt arc angles are in sixteenths of a degree, counted counter-clockwise from three
            // o'clock. Starting at 120° and spanning 300° ends at 60°, which leaves a 60° gap
            // centred on the top. The vertical line drawn next stands in that gap.
            p.drawArc(QRectF(3 * u, 3.5 * u, 10 * u, 10 * u), 120 * 16, 300 * 16);
            p.drawLine(QPointF(8 * u, 2 * u), QPointF(8 * u, 8 * u));
        } else if (kind == "folder") {
            p.setBrush(QColor(0xF5, 0xCC, 0x70));
            p.drawPolygon(
                QPolygonF({QPointF(2 * u, 4 * u), QPointF(6.5 * u, 4 * u), QPointF(8 * u, 5.5 * u),
                           QPointF(14 * u, 5.5 * u), QPointF(14 * u, 13 * u), QPointF(2 * u, 13 * u)}));
        } else if (kind == "options") {
            p.drawEllipse(QPointF(8 * u, 8 * u), 2.2 * u, 2.2 * u);
            // Eight ticks are drawn 45° apart around the centre, each from radius 3.8u to 5.6u.
            // save and restore put the transform back after each tick, so each rotation starts
            // from the unrotated painter instead of adding to the last one.
            for (int i = 0; i < 8; ++i) {
                p.save();
                p.translate(8 * u, 8 * u);
                p.rotate(45 * i);
                p.drawLine(QPointF(0, 3.8 * u), QPointF(0, 5.6 * u));
                p.restore();
            }
            p.drawEllipse(QPointF(8 * u, 8 * u), 4 * u, 4 * u);
        }
        // The pixmaps are added without a mode or state, so the icon holds the four sizes and
        // picks the closest one for whatever size a button asks for.
        icon.addPixmap(pixmap);
    }
    return icon;
}

// Uses the desktop theme's icon of that name when the theme has one, and the painted picture of
// the given kind otherwise. The painted fallback is built on every call, because it is an argument
// to fromTheme.
QIcon toolIcon(const char* themeName, const QString& kind) {
    return QIcon::fromTheme(themeName, paintedToolIcon(kind));
}

// A menu entry with a caption of its own that runs an action and follows its enabled state.
QAction* entryFor(QMenu& menu, const QString& caption, QAction* target, const char* name = nullptr) {
    // The entry is a separate QAction owned by the menu. Triggering it triggers the target, so the
    // target's own handler does the work. This lets one action appear under different captions in
    // several menus.
    QAction* entry = menu.addAction(caption);
    if (name != nullptr) entry->setObjectName(name);
    entry->setEnabled(target->isEnabled());
    QObject::connect(entry, &QAction::triggered, target, &QAction::trigger);
    // The entry is the lambda's context object, so the connection ends when the entry is
    // destroyed. From the target's next change on, both its enabled and its visible state are
    // copied to the entry.
    QObject::connect(target, &QAction::changed, entry, [entry, target] {
        entry->setEnabled(target->isEnabled());
        entry->setVisible(target->isVisible());
    });
    return entry;
}

}  // namespace

// The action is parented to this object, so it lives as long as the views do. It is registered in
// actions_ under its object name, and Action() and actions_.value() look it up by that name
// everywhere else. The "category" property is set only when a category is passed.
QAction* TMainFormViews::makeAction(const char* name, const char* caption, const char* category) {
    auto* action = new QAction(QString::fromUtf8(caption), this);
    action->setObjectName(name);
    if (category != nullptr) action->setProperty("category", QString::fromUtf8(category));
    actions_.insert(QString::fromUtf8(name), action);
    return action;
}

// Every later step dereferences the pointers it finds in actions_ without checking them.
// buildToolBar, buildMenus and updateActions therefore all depend on this having run first, and on
// each name they ask for having been made here or in buildMenus.
void TMainFormViews::buildActions() {
    connect(makeAction("actStartTask", "开始", "任务管理"), &QAction::triggered, this,
            &TMainFormViews::startSelected);
    connect(makeAction("actStopTask", "暂停", "任务管理"), &QAction::triggered, this,
            &TMainFormViews::stopSelected);
    connect(makeAction("actDeleteTask", "删除", "任务管理"), &QAction::triggered, this,
            &TMainFormViews::deleteOnPage);
    connect(makeAction("actNewTask", "新建下载(&D)", "任务管理"), &QAction::triggered, this,
            &TMainFormViews::newTask);
    // After everything is asked to start, no selected row is left to start. So start is turned
    // off, and stop is offered only when some row is selected. Stop-all below is the mirror image
    // of this.
    connect(makeAction("actStartAllTask", "全部开始(&B)", "任务管理"), &QAction::triggered, this, [this] {
        dm_.StartAllTasks();
        Action("actStartTask")->setEnabled(false);
        Action("actStopTask")->setEnabled(!selectedRows().empty());
    });
    connect(makeAction("actStopAllTask", "全部暂停(&S)", "任务管理"), &QAction::triggered, this, [this] {
        dm_.StopAllTasks();
        Action("actStartTask")->setEnabled(!selectedRows().empty());
        Action("actStopTask")->setEnabled(false);
    });
    makeAction("actFileInfo", "属性(&O)...", "任务管理")->setVisible(false);
    makeAction("actOptionSet", "配置(&O)");
    // The page check makes the action do nothing away from the finished page. askWithFiles returns
    // whether the person confirmed, and fills deleteFiles with their choice about removing the
    // files too.
    connect(makeAction("actDelDownHis", "删除历史记录", "下载完成"), &QAction::triggered, this, [this] {
        bool deleteFiles = false;
        if (page_ == pgFinished && askWithFiles(QStringLiteral("您确定要删除选定的记录吗？"), deleteFiles))
            DeleteHistoryRows(deleteFiles);
    });
    connect(
        makeAction("actClearDownHis", "清空历史下载记录(&C)", "下载完成"), &QAction::triggered, this, [this] {
            bool deleteFiles = false;
            if (page_ != pgFinished || !askWithFiles(QStringLiteral("您确定要清空下载记录吗？"), deleteFiles))
                return;
            // Every row of the history, not only those of the kind shown or still being read.
            clearHistory(deleteFiles);
        });
    connect(makeAction("actOpenFile", "文件(&F)", "下载完成"), &QAction::triggered, this,
            &TMainFormViews::openFile);
    connect(makeAction("actOpenFolder", "目录(&D)", "下载完成"), &QAction::triggered, this,
            &TMainFormViews::openFolder);
    connect(
        makeAction("actDelFileFromRecycled", "删除当前记录", "垃圾箱"), &QAction::triggered, this, [this] {
            bool deleteFiles = false;
            if (page_ == pgRecycle && askWithFiles(QStringLiteral("您确定要删除选定的记录吗？"), deleteFiles))
                DeleteRecycledRows(deleteFiles);
        });
    connect(makeAction("actClearRecycled", "清空垃圾箱(&C)", "垃圾箱"), &QAction::triggered, this,
            &TMainFormViews::clearRecycled);
    connect(makeAction("actRestoreDelInfo", "还原", "垃圾箱"), &QAction::triggered, this,
            &TMainFormViews::RestoreRecycledRows);
    // The help pages are the product's own; their addresses are settings, and an empty one hides its
    // entry.
    const TIniFile ini(dm_.SystemParam().SettingsFile());
    // Each pair is an action name and its key in the "Help" section of the settings file. Because
    // ReadString defaults to "", a missing key gives an empty address, which hides and disables
    // that entry.
    const std::pair<const char*, const char*> pages[] = {{"actHelp", "HelpUrl"}, {"actBBS", "ForumUrl"}};
    for (const auto& [name, key] : pages) {
        const QString address = QString::fromStdString(ini.ReadString("Help", key, ""));
        QAction* action =
            makeAction(name, std::string_view(name) == "actHelp" ? "帮助中心(&H)" : "用户论坛(&B)", "帮助");
        action->setVisible(!address.isEmpty());
        action->setEnabled(!address.isEmpty());
        // The address is captured by value when the action is built, so the URL this action opens
        // is the one read at this point.
        connect(action, &QAction::triggered, this, [this, address] { openUrl(QUrl(address)); });
    }
    // Checkable with no triggered handler. ShutDownWhenFinished reads its checked state, and the
    // tool button and menus show it.
    makeAction("actTaskFinishshutDown", "任务完成后关机(&S)", "下载完成")->setCheckable(true);
    makeAction("actAbout", "关于(&A)", "帮助");
    connect(makeAction("actCopyP2PLink", "复制URL到剪贴板(&U)", "下载完成"), &QAction::triggered, this,
            &TMainFormViews::CopyLink);
    makeAction("actShowFlowWindow", "显示/隐藏浮动窗口(&Z)")->setCheckable(true);
    connect(makeAction("actLoadUnFinishDownTask", "导入未完成的下载任务(&I)", "任务管理"),
            &QAction::triggered, this, &TMainFormViews::importTasks);
    makeAction("actTips", "每日资讯(&N)", "帮助");
    connect(makeAction("actCalcFileHash", "计算文件Hash(SHA1)(&H)", "下载完成"), &QAction::triggered, this,
            &TMainFormViews::checkHash);
    // Off until the part that answers them takes them over (the options, about and shut-down parts,
    // client/window/MainFormDialogs.h; the floating window, client/window/MainFormFlow.h); the properties
    // entry and the daily news are not part of this build.
    for (const char* absent :
         {"actOptionSet", "actAbout", "actShowFlowWindow", "actTips", "actTaskFinishshutDown", "actFileInfo"})
        actions_.value(absent)->setEnabled(false);
    // The window's own show/hide entry (its tray menu holds it).
    if (QAction* showHide = form_.TrayMenu().findChild<QAction*>("actShowHideMainForm"))
        actions_.insert("actShowHideMainForm", showHide);
}

// The bar holds QToolButton widgets rather than the actions themselves. Each button therefore
// copies its action's checkable and enabled state at build time and triggers the action when
// clicked. A row with a null name stands for a separator.
void TMainFormViews::buildToolBar(QToolBar* bar) {
    bar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    bar->setIconSize(QSize(20, 20));
    bar->setMovable(false);
    const struct {
        const char* name;
        const char* caption;
        const char* action;
        const char* theme;
        const char* kind;
    } buttons[] = {
        {"tbNew", "新建", "actNewTask", "list-add", "new"},
        {"tbStart", "开始", "actStartTask", "media-playback-start", "start"},
        {"tbStop", "暂停", "actStopTask", "media-playback-pause", "stop"},
        {"tbDelete", "删除", "actDeleteTask", "edit-delete", "delete"},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
        {"tbShutDown", "完成后关机", "actTaskFinishshutDown", "system-shutdown", "shutdown"},
        {"tbFolder", "目录", "actOpenFolder", "folder-open", "folder"},
        {"tbOptions", "配置", "actOptionSet", "preferences-system", "options"},
    };
    for (const auto& b : buttons) {
        if (b.name == nullptr) {
            bar->addSeparator();
            continue;
        }
        QAction* target = actions_.value(b.action);
        auto* button = new QToolButton(bar);
        button->setObjectName(b.name);
        button->setText(QString::fromUtf8(b.caption));
        button->setIcon(toolIcon(b.theme, b.kind));
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        button->setAutoRaise(true);
        button->setCheckable(target->isCheckable());
        button->setEnabled(target->isEnabled());
        // For the checkable shut-down button, a click first toggles the button, say from off to
        // on. Trigger then toggles the action to checked, and the changed handler below sets the
        // button to checked again, so the two stay in step.
        connect(button, &QToolButton::clicked, target, [target] { target->trigger(); });
        connect(target, &QAction::changed, button, [button, target] {
            button->setEnabled(target->isEnabled());
            button->setChecked(target->isChecked());
        });
        bar->addWidget(button);
    }
}

// Menus are built from the shared actions, so one action's enabled state shows everywhere it
// appears. entryFor is used where a menu needs its own caption. The move entries are created here
// and added to actions_, so this must run before updateActions, which looks them up.
void TMainFormViews::buildMenus() {
    const auto act = [this](const char* name) { return actions_.value(name); };
    pmFile_.setObjectName("pmFile");
    pmFile_.addAction(act("actNewTask"));
    pmOpen_.setObjectName("pmOpen");
    pmOpen_.setTitle(QStringLiteral("打开(&O)"));
    pmOpen_.addAction(act("actOpenFile"));
    entryFor(pmOpen_, QStringLiteral("文件夹(&S)"), act("actOpenFolder"), "miOpenFolder");
    pmFile_.addMenu(&pmOpen_);
    pmFile_.addAction(act("actLoadUnFinishDownTask"));
    // Present only when buildActions found the show/hide entry in the tray menu.
    if (QAction* showHide = act("actShowHideMainForm")) pmFile_.addAction(showHide);
    pmFile_.addSeparator();
    pmFile_.addAction(act("actStartAllTask"));
    pmFile_.addAction(act("actStopAllTask"));
    pmFile_.addSeparator();
    pmFile_.addAction(act("actClearRecycled"));
    pmFile_.addSeparator();
    QAction* exit = pmFile_.addAction(QStringLiteral("退出(&X)"));
    exit->setObjectName("miExit");
    connect(exit, &QAction::triggered, &form_, &TSorrelMainForm::ExitApplication);

    pmOption_.setObjectName("pmOption");
    pmOption_.addAction(act("actTaskFinishshutDown"));
    pmOption_.addSeparator();
    pmOption_.addAction(act("actOptionSet"));
    pmHelp_.setObjectName("pmHelp");
    pmHelp_.addAction(act("actHelp"));
    pmHelp_.addAction(act("actBBS"));
    pmHelp_.addSeparator();
    pmHelp_.addAction(act("actAbout"));

    pmDownList_.setObjectName("pmDownList");
    pmDownList_.addAction(act("actNewTask"));
    pmDownList_.addSeparator();
    entryFor(pmDownList_, QStringLiteral("开始任务"), act("actStartTask"), "miStartTask");
    entryFor(pmDownList_, QStringLiteral("暂停任务"), act("actStopTask"), "miStopTask");
    entryFor(pmDownList_, QStringLiteral("删除任务"), act("actDeleteTask"), "miDeleteTask");
    pmDownList_.addSeparator();
    pmDownList_.addAction(act("actStartAllTask"));
    pmDownList_.addAction(act("actStopAllTask"));
    pmDownList_.addSeparator();
    // D and B already lead to 新建下载 and 全部开始 in this menu, so the moves down take W and M.
    const struct {
        const char* name;
        const char* caption;
    } moves[] = {{"miMoveUp", "上移(&U)"},
                 {"miMoveDown", "下移(&W)"},
                 {"miMoveTop", "移动到顶部(&T)"},
                 {"miMoveBottom", "移动到底部(&M)"}};
    // The loop index is the direction passed to MoveSelectedTask and on to the service. The order
    // of moves fixes its meaning: 0 is up, 1 is down, 2 is top and 3 is bottom.
    for (int direction = 0; direction < 4; ++direction) {
        QAction* move = pmDownList_.addAction(QString::fromUtf8(moves[direction].caption));
        move->setObjectName(moves[direction].name);
        actions_.insert(moves[direction].name, move);
        connect(move, &QAction::triggered, this, [this, direction] { MoveSelectedTask(direction); });
    }
    // This separator stays hidden together with actFileInfo until SetUploadView shows them both.
    // SetUploadView finds the separator by this object name.
    QAction* lastSeparator = pmDownList_.addSeparator();
    lastSeparator->setObjectName("miFileInfoSeparator");
    lastSeparator->setVisible(false);
    pmDownList_.addAction(act("actFileInfo"));

    pmFinished_.setObjectName("pmFinished");
    entryFor(pmFinished_, QStringLiteral("删除任务(&T)"), act("actDelDownHis"));
    pmFinished_.addSeparator();
    pmFinished_.addAction(act("actClearDownHis"));
    pmFinished_.addSeparator();
    entryFor(pmFinished_, QStringLiteral("打开文件(&O)"), act("actOpenFile"));
    entryFor(pmFinished_, QStringLiteral("打开文件夹(&S)"), act("actOpenFolder"));
    pmFinished_.addSeparator();
    pmFinished_.addAction(act("actCalcFileHash"));
    pmFinished_.addSeparator();
    pmFinished_.addAction(act("actCopyP2PLink"));

    pmRecycle_.setObjectName("pmRecycle");
    pmRecycle_.addAction(act("actRestoreDelInfo"));
    pmRecycle_.addSeparator();
    pmRecycle_.addAction(act("actDelFileFromRecycled"));
    pmRecycle_.addAction(act("actClearRecycled"));
    pmRecycleNode_.setObjectName("pmRecycleNode");
    pmRecycleNode_.addAction(act("actClearRecycled"));

    // The tray menu: show/hide, floating window; new task; start all, stop all; login, options, about;
    // exit (the window made the first and the last).
    QMenu& tray = form_.TrayMenu();
    // New tray entries go in just above the separator that sits over exit, or just above exit when
    // there is no such separator. If exit is not found, indexOf gives -1 and before stays null.
    // insertAction with a null before appends, so the entries then go at the end.
    QAction* trayExit = tray.findChild<QAction*>("actExit");
    QAction* before = nullptr;
    const QList<QAction*> existing = tray.actions();
    const qsizetype exitAt = existing.indexOf(trayExit);
    if (exitAt > 0 && existing[exitAt - 1]->isSeparator()) before = existing[exitAt - 1];
    if (before == nullptr) before = trayExit;
    tray.insertAction(before, act("actShowFlowWindow"));
    tray.insertSeparator(before);
    tray.insertAction(before, act("actNewTask"));
    tray.insertSeparator(before);
    // The tray has start-all and stop-all entries of its own, which forward to the shared actions.
    // Unlike the entryFor entries, they are not tied to those actions' enabled state.
    auto* startAll = new QAction(QStringLiteral("全部开始(&B)"), &tray);
    startAll->setObjectName("miTrayStartAll");
    connect(startAll, &QAction::triggered, act("actStartAllTask"), &QAction::trigger);
    auto* stopAll = new QAction(QStringLiteral("全部暂停(&S)"), &tray);
    stopAll->setObjectName("miTrayStopAll");
    connect(stopAll, &QAction::triggered, act("actStopAllTask"), &QAction::trigger);
    tray.insertAction(before, startAll);
    tray.insertAction(before, stopAll);
    tray.insertSeparator(before);
    // The login unit enables this entry and answers it.
    auto* login = new QAction(QStringLiteral("登录(&L)"), &tray);
    login->setObjectName("miTrayLogin");
    login->setEnabled(false);
    tray.insertAction(before, login);
    // Qt allows one QAction in several menus, so the options and about entries here are the very
    // actions used in the frame's menus.
    tray.insertAction(before, act("actOptionSet"));
    tray.insertAction(before, act("actAbout"));
}

// A missing title label leaves lblTitle_ null, which turns off the upload-view gesture in
// eventFilter. A missing title strip gets no filter, and a missing menu button is skipped.
void TMainFormViews::hookFrame() {
    // The hidden upload view: Shift and Ctrl held while the title is double-clicked. The title label
    // lets the mouse through to its strip, whose own double click maximises; this filter, installed
    // later, sees the click first.
    lblTitle_ = form_.findChild<QLabel*>("lblTitle");
    if (auto* strip = form_.findChild<QWidget*>("pnlTitle")) strip->installEventFilter(this);
    // The frame's menu buttons open their menus just below themselves.
    const std::pair<const char*, QMenu*> buttons[] = {
        {"btnFile", &pmFile_}, {"btnOption", &pmOption_}, {"btnHelp", &pmHelp_}};
    for (const auto& [name, menu] : buttons) {
        auto* button = form_.findChild<QAbstractButton*>(name);
        if (button == nullptr) continue;
        connect(button, &QAbstractButton::clicked, this,
                [button, menu = menu] { menu->popup(button->mapToGlobal(QPoint(0, button->height()))); });
    }
    // Ctrl+D and Ctrl+N open the new-task dialog anywhere in the window.
    for (const QKeySequence& keys :
         {QKeySequence(Qt::CTRL | Qt::Key_D), QKeySequence(Qt::CTRL | Qt::Key_N)}) {
        // The shortcuts are children of the main form. WindowShortcut makes them fire while any
        // widget of that window has the focus. They go through the action rather than calling
        // newTask directly, so the action's state applies to them too.
        auto* shortcut = new QShortcut(keys, &form_);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] { Action("actNewTask")->trigger(); });
    }
}

// Reads the checked state of the shut-down action, which the tool button and menu entries toggle.
bool TMainFormViews::ShutDownWhenFinished() const {
    return actions_.value("actTaskFinishshutDown")->isChecked();
}

// First every selection-dependent action is turned off. Then only what the current page and
// selection allow is turned back on. For example, on the downloading page with two rows selected,
// one stopped and one downloading, start, stop and delete come on, while the moves and open-folder
// stay off because they need exactly one row.
void TMainFormViews::updateActions() {
    for (const char* name :
         {"actStartTask", "actStopTask", "actDeleteTask", "actOpenFolder", "actOpenFile", "miMoveUp",
          "miMoveDown", "miMoveTop", "miMoveBottom", "actDelDownHis", "actClearDownHis", "actCopyP2PLink",
          "actRestoreDelInfo", "actDelFileFromRecycled", "actCalcFileHash"})
        actions_.value(name)->setEnabled(false);
    // Emptying the bin is offered until a read found it empty and nothing went to it since.
    actions_.value("actClearRecycled")
        ->setEnabled(!emptyingBin_ &&
                     (!recycleModel_->Loaded() || binChanged_ || recycleModel_->rowCount() > 0));
    const std::vector<int> rows = selectedRows();
    if (rows.empty()) return;
    if (page_ == pgDownloading) {
        actions_.value("actDeleteTask")->setEnabled(true);
        bool anyStopped = false, anyOther = false;
        for (int row : rows) {
            // A row's state is worked out from its state text. Failed tasks count as startable,
            // like stopped ones, and every other state counts as stoppable.
            const int state = TaskStateIndex(model_->StateTextOf(row));
            if (state == TTaskListModel::tsStopped || state == TTaskListModel::tsFailed)
                anyStopped = true;
            else
                anyOther = true;
        }
        actions_.value("actStartTask")->setEnabled(anyStopped);
        actions_.value("actStopTask")->setEnabled(anyOther);
        if (rows.size() == 1) {
            for (const char* name : {"miMoveUp", "miMoveDown", "miMoveTop", "miMoveBottom", "actOpenFolder"})
                actions_.value(name)->setEnabled(true);
        }
    } else if (page_ == pgFinished) {
        for (const char* name : {"actDelDownHis", "actClearDownHis", "actCopyP2PLink", "actDeleteTask",
                                 "actOpenFolder", "actOpenFile"})
            actions_.value(name)->setEnabled(true);
        // clearing_ keeps clear-history off while a clear is still running, even though the loop
        // above just enabled it.
        if (clearing_) actions_.value("actClearDownHis")->setEnabled(false);
        // The hash is offered only when the record's path is a regular file, so not for a folder
        // or a missing path.
        actions_.value("actCalcFileHash")->setEnabled(QFileInfo(selectedRecordPath()).isFile());
    } else if (page_ == pgRecycle) {
        for (const char* name : {"actRestoreDelInfo", "actDelFileFromRecycled", "actDeleteTask"})
            actions_.value(name)->setEnabled(true);
        // exists accepts a file or a folder, so a path that exists but is a folder still enables
        // both open actions.
        const bool there = QFileInfo::exists(selectedRecordPath());
        actions_.value("actOpenFolder")->setEnabled(there);
        actions_.value("actOpenFile")->setEnabled(there);
    }
    // The bin's records are being deleted by the worker: nothing else changes them meanwhile.
    if (emptyingBin_) {
        for (const char* name : {"actRestoreDelInfo", "actDelFileFromRecycled"})
            actions_.value(name)->setEnabled(false);
        if (page_ == pgRecycle) actions_.value("actDeleteTask")->setEnabled(false);
    }
}

// Rows whose task id is 0 are skipped. Start and stop are then flipped at once, without waiting
// for the tasks' new states; they stay that way until the next updateActions.
void TMainFormViews::startSelected() {
    if (page_ != pgDownloading) return;
    for (int row : selectedRows())
        if (const uint32_t task = model_->TaskIdOf(row)) dm_.StartTask(task);
    actions_.value("actStartTask")->setEnabled(false);
    actions_.value("actStopTask")->setEnabled(true);
}

void TMainFormViews::stopSelected() {
    if (page_ != pgDownloading) return;
    // Every StopTask call runs between this single PausePoll and ResumePoll, however many rows are
    // selected.
    PausePoll();
    for (int row : selectedRows())
        if (const uint32_t task = model_->TaskIdOf(row)) dm_.StopTask(task);
    ResumePoll();
    actions_.value("actStartTask")->setEnabled(true);
    actions_.value("actStopTask")->setEnabled(false);
}

// Activating a row toggles its task. A downloading task is stopped, a task being checked is left
// alone, and a task in any other state is started. Afterwards the actions are worked out again
// from the rows' state text.
void TMainFormViews::DownloadingRowActivated(int row) {
    const uint32_t task = model_->TaskIdOf(row);
    if (task == 0) return;
    const int state = TaskStateIndex(model_->StateTextOf(row));
    if (state == TTaskListModel::tsDownloading) {
        PausePoll();
        dm_.StopTask(task);
        ResumePoll();
    } else if (state != TTaskListModel::tsChecking) {
        // A task being checked goes on by itself; starting it would only begin the check again.
        dm_.StartTask(task);
    }
    updateActions();
}

// The action is off until the dialog's callback runs. The QPointer makes the callback do nothing
// if the views were destroyed meanwhile, and in that case the action is not touched either. A
// successful add switches to the downloading page.
void TMainFormViews::newTask() {
    // The dialog, then the add with the history check; an unanswered add reopens the dialog. The
    // action waits with the add: a second one would only ask the same again.
    QAction* action = actions_.value("actNewTask");
    action->setEnabled(false);
    const QPointer<TMainFormViews> self(this);
    AddTaskWithDialog(dm_, TDownTaskParam{}, &form_, [self, action](const TNewTaskResult& result) {
        if (self.isNull()) return;
        action->setEnabled(true);
        if (result.Added) self->ShowView(pgDownloading);
    });
}

// The shared delete action (toolbar, Delete key) is routed by page. On the finished and recycle
// pages it goes to their own delete actions, which ask their own question. Here only the
// downloading page with a selection goes on.
void TMainFormViews::deleteOnPage() {
    if (page_ == pgFinished) {
        Action("actDelDownHis")->trigger();
        return;
    }
    if (page_ == pgRecycle) {
        Action("actDelFileFromRecycled")->trigger();
        return;
    }
    if (page_ != pgDownloading || selectedRows().empty()) return;
    // Holding Shift asks for the dialog with the delete-the-files checkbox. Without Shift,
    // deleteFiles stays false and only the task records go.
    const bool withFilesChoice = QApplication::keyboardModifiers().testFlag(Qt::ShiftModifier);
    bool deleteFiles = false;
    bool confirmed = false;
    // When set, OnConfirmDelete replaces both dialogs. It is given whether the files choice was
    // asked for, and fills deleteFiles itself.
    if (OnConfirmDelete) {
        confirmed = OnConfirmDelete(withFilesChoice, deleteFiles);
    } else if (withFilesChoice) {
        confirmed =
            ShowCheckBoxDialog(&form_, QStringLiteral("提示"), QStringLiteral("您确定要删除选定的记录吗？"),
                               QMessageBox::Question, QMessageBox::Ok | QMessageBox::Cancel,
                               {QStringLiteral("确定"), QStringLiteral("取消")},
                               QStringLiteral("同时删除文件(&D)"), deleteFiles) == QMessageBox::Ok;
    } else {
        confirmed = QMessageBox::question(&form_, QStringLiteral("提示"),
                                          QStringLiteral("请确定是否要删除当前下载任务？"),
                                          QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
    }
    if (confirmed) DeleteSelectedTasks(deleteFiles);
}

// Moves only a single selected task on the downloading page, and only one with a non-zero id. The
// poll and the busy cursor are taken here and given back in the reply handler, so they stay paused
// while the service works.
void TMainFormViews::MoveSelectedTask(int direction) {
    const std::vector<int> rows = selectedRows();
    if (page_ != pgDownloading || rows.size() != 1) return;
    const uint32_t task = model_->TaskIdOf(rows.front());
    if (task == 0) return;
    const int fromRow = rows.front();
    PausePoll();
    beginWaiting(lvDownloading_);
    // dm refers to dm_, so the by-reference capture in the work lambda reaches dm_ itself rather
    // than a local.
    TDM& dm = dm_;
    AskService(
        dm, this, [&dm, task, direction] { return dm.MoveTask(task, direction); }, -1,
        [this, fromRow](int32_t index) {
            // The rows in view are asked again; the selection follows the task to its new place. No
            // reply (-1) moves nothing.
            model_->BeginTick(model_->rowCount());
            lvDownloading_->viewport()->update();
            rowsInView_.start();
            if (index >= 0 && index < model_->rowCount() && index != fromRow)
                lvDownloading_->selectRow(index);
            endWaiting(lvDownloading_);
            ResumePoll();
        });
}

void TMainFormViews::openFolder() {
    // The desktop's file manager on the file's folder with the file selected: the temporary file
    // while downloading (its name asked of the service), else the record's path.
    if (page_ != pgDownloading) return openFolderOf(selectedRecordPath());
    // selectedTask gives 0 when there is no usable task, in which case nothing is asked of the
    // service.
    const uint32_t task = selectedTask();
    if (task == 0) return;
    beginWaiting(lvDownloading_);
    TDM& dm = dm_;
    AskService(
        dm, this, [&dm, task] { return dm.GetTaskInfo(task); }, std::string(),
        [this](const std::string& text) {
            endWaiting(lvDownloading_);
            openFolderOf(QStringFromUtf8(TaskTextValue(text, "TempFileName")));
        });
}

// Does nothing for an empty path or one that no longer exists. Only when the opener cannot be
// started is the person told that there is no program to open the folder.
void TMainFormViews::openFolderOf(const QString& path) {
    const QFileInfo file(path);
    if (path.isEmpty() || !file.exists()) return;
    if (!OpenFolderAndSelectFile(file.absoluteFilePath().toStdString(), FolderOpener))
        tellNoOpener(QStringLiteral("没有可以打开此文件夹的程序。"));
}

// waiting_ counts the requests still running per control. The busy cursor is set on the first one
// and cleared by the last. For example, with two imports running the count is 2: the first reply
// drops it to 1 and the cursor stays, and the second drops it to 0, removes the entry and restores
// the cursor.
void TMainFormViews::beginWaiting(QWidget* control) {
    if (waiting_[control]++ == 0) control->setCursor(Qt::BusyCursor);
}

void TMainFormViews::endWaiting(QWidget* control) {
    auto it = waiting_.find(control);
    if (it == waiting_.end()) return;
    // An endWaiting with no matching beginWaiting finds no entry and is ignored, so the count
    // never goes below zero.
    if (--it.value() > 0) return;
    waiting_.erase(it);
    control->unsetCursor();
}

void TMainFormViews::importTasks() {
    QStringList files;
    // When set, OnChooseImportFiles replaces the file dialog. Either way, an empty list, such as
    // after a cancel, imports nothing.
    if (OnChooseImportFiles) {
        files = OnChooseImportFiles();
    } else {
        QFileDialog dialog(&form_);
        // Where unfinished downloads and their index files are.
        dialog.setDirectory(QString::fromStdString(dm_.SystemParam().DownDir.Get()));
        dialog.setFileMode(QFileDialog::ExistingFiles);
        dialog.setDefaultSuffix("sdd");
        dialog.setNameFilters({QStringLiteral("Sorrel下载续传文件(*.sdd)"), QStringLiteral("所有文件(*)")});
        if (dialog.exec() == QDialog::Accepted) files = dialog.selectedFiles();
    }
    if (!files.isEmpty()) ImportTaskFiles(files);
}

// Files that are missing when this is called are dropped before the service is asked. The service
// then imports the rest one by one in the given order, and returns one result per file in that
// same order.
void TMainFormViews::ImportTaskFiles(const QStringList& files) {
    std::vector<std::string> existing;
    for (const QString& file : files)
        if (QFileInfo::exists(file)) existing.push_back(file.toStdString());
    if (existing.empty()) return;
    // Only the last file's failure is told, and only when that file was there to import.
    const bool lastExists = QFileInfo::exists(files.back());
    beginWaiting(lvDownloading_);
    TDM& dm = dm_;
    AskService(
        dm, this,
        [&dm, existing] {
            std::vector<int32_t> results;
            for (const std::string& file : existing)
                results.push_back(dm.ImportTask(file));
            return results;
        },
        std::vector<int32_t>{},
        [this, lastExists, count = existing.size()](const std::vector<int32_t>& results) {
            endWaiting(lvDownloading_);
            // No reply is -1: counted as failed, so the person knows to try again.
            const bool anyAccepted =
                std::any_of(results.begin(), results.end(), [](int32_t result) { return result >= 0; });
            // An empty results vector means no reply, and it is shorter than count, so it counts
            // as a failure. results.back() is read only when results holds at least count (one or
            // more) entries, so it is never read from an empty vector.
            const bool lastFailed = lastExists && (results.size() < count || results.back() < 0);
            if (lastFailed) {
                const QString text = QStringLiteral(
                    "任务导入失败，该任务的下载临时文件已经从本地硬盘删除或断点续传文件格式不对！");
                if (OnShowError)
                    OnShowError(text);
                else
                    QMessageBox::critical(&form_, QStringLiteral("错误"), text);
            }
            // Any accepted file switches to the downloading page, even if the last one failed.
            if (anyAccepted) ShowView(pgDownloading);
        });
}

// The title strip's double click is intercepted here. Because lblTitle_ is a child of the strip,
// its geometry is in the strip's coordinates, the same ones as the event's position. So the test
// below finds clicks that landed on the label.
bool TMainFormViews::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonDblClick && lblTitle_ != nullptr &&
        watched == lblTitle_->parentWidget()) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        const Qt::KeyboardModifiers both = Qt::ShiftModifier | Qt::ControlModifier;
        if ((mouse->modifiers() & both) == both &&
            lblTitle_->geometry().contains(mouse->position().toPoint())) {
            SetUploadView(!uploadView_);
            // Consuming the event keeps the strip's own double-click handler from maximising the
            // window.
            return true;
        }
    }
    // A resize of the downloading viewport changes which rows are visible, so rowsInView_ is
    // started again, as it is after a move.
    if (watched == lvDownloading_->viewport() && event->type() == QEvent::Resize) rowsInView_.start();
    if (watched == lvDownloading_ || watched == lvFinished_ || watched == lvRecycle_) {
        // Delete on any of the three lists goes through actDeleteTask, which deleteOnPage routes
        // by page. The key press is consumed so the list does not handle it as well.
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete) {
            Action("actDeleteTask")->trigger();
            return true;
        }
        // These keys change or extend the selection without a click. The actions are refreshed
        // when the key is released, once the list has moved its selection; releasing Shift covers
        // selections extended with it.
        if (event->type() == QEvent::KeyRelease) {
            switch (static_cast<QKeyEvent*>(event)->key()) {
                case Qt::Key_Shift:
                case Qt::Key_Up:
                case Qt::Key_Down:
                case Qt::Key_Left:
                case Qt::Key_Right:
                case Qt::Key_Home:
                case Qt::Key_End:
                case Qt::Key_PageUp:
                case Qt::Key_PageDown:
                    updateActions();
                    break;
                default:
                    break;
            }
        }
    }
    // Everything else goes on to the base filter, so the watched object still gets the events this
    // one does not consume.
    return QWidget::eventFilter(watched, event);
}

}  // namespace sorrel

namespace sorrel {

// Shows or hides the uploads tab, the file-info action and its separator together. Switching the
// view off also empties the uploads list. The share form is made only the first time the view is
// switched on and is kept for later.
void TMainFormViews::SetUploadView(bool on) {
    uploadView_ = on;
    pcDetail_->setTabVisible(tabUploads, on);
    actions_.value("actFileInfo")->setVisible(on);
    if (QAction* separator = pmDownList_.findChild<QAction*>("miFileInfoSeparator"))
        separator->setVisible(on);
    if (!on) lvUploads_->clear();
    // Switching the view on brings up the share manager, made on first use.
    if (on) {
        if (!shareForm_) shareForm_ = std::make_unique<TShareForm>(dm_);
        // Kept above the main window by the window manager (a maximised main window would cover it),
        // and given the focus: the person just asked for it.
        shareForm_->winId();
        if (QWindow* main = form_.windowHandle()) shareForm_->windowHandle()->setTransientParent(main);
        shareForm_->show();
        ForceForegroundWindow(shareForm_.get());
    }
}

}  // namespace sorrel
