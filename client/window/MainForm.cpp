/*
 * Builds the frameless main window and runs its life. It draws a title strip with menu and frame
 * buttons, keeps a tray icon and menu, resizes and drags through the platform window, and handles
 * close, hide, minimise and maximise. Messages from other instances and the service arrive through
 * HandleMessage and HandleOwnMessage; links become tasks through IClientCommands. The flags
 * maximised_, maximising_, minimising_, fitting_ and framing_ are shared by the state-change, move
 * and resize handlers. They tell a passage through the normal state, a fit made here and a frame
 * drag apart from a real choice. Closing goes through closeQuery, which may hide to the tray, ask,
 * or wait for the running count and close again.
 */
#include "client/window/MainForm.h"

#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "client/channel/MainFormMessages.h"
#include "client/ui/ClientUtilsDesktop.h"
#include "client/ui/TransferService.h"
#include "client/ui/widgets/MsgDialogs.h"
#include "client/ui/widgets/SkinButton.h"
#include "client/ui/widgets/SkinPanel.h"
#include "client/window/MainFormCloseQuestion.h"
#include "client/window/MainFormViews.h"
#include "platform/DebugLog.h"
#include "platform/IniFile.h"
#include "platform/ServiceControl.h"

namespace sorrel {
namespace {

// kEdge is the band, in pixels, along each side where a press starts a resize. It is also the body
// layout's side and bottom margin.
constexpr int kTitleHeight = 30;
constexpr int kEdge = 3;

// The tray and window icon, painted so a desktop without an icon theme still shows one.
QIcon paintedIcon() {
    // Six sizes are drawn on a 16-unit grid scaled by u. At 32 pixels u is 2, so the arrow runs
    // from y 6 down to its point at (16, 26).
    QIcon icon;
    for (int side : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x00, 0x99, 0xC5));
        p.drawEllipse(QRectF(0.5, 0.5, side - 1, side - 1));
        QPainterPath arrow;
        const qreal u = side / 16.0;
        arrow.moveTo(7 * u, 3 * u);
        arrow.lineTo(9 * u, 3 * u);
        arrow.lineTo(9 * u, 8 * u);
        arrow.lineTo(12 * u, 8 * u);
        arrow.lineTo(8 * u, 13 * u);
        arrow.lineTo(4 * u, 8 * u);
        arrow.lineTo(7 * u, 8 * u);
        arrow.closeSubpath();
        p.setBrush(Qt::white);
        p.drawPath(arrow);
        icon.addPixmap(pixmap);
    }
    return icon;
}

// Reads the bytes as native-order UTF-16 units, and the division drops a trailing odd byte.
// Example: units 'a', 0, 'b' give "a".
QString utf16Text(const std::string& bytes) {
    // The text ends at its first zero unit, or at the end of the bytes (an even count).
    const auto* units = reinterpret_cast<const char16_t*>(bytes.data());
    size_t count = bytes.size() / 2;
    for (size_t i = 0; i < count; ++i) {
        if (units[i] == 0) {
            count = i;
            break;
        }
    }
    return QString::fromUtf16(units, static_cast<qsizetype>(count));
}

TSkinButton* frameButton(QWidget* parent, const char* name, const QString& text) {
    auto* button = new TSkinButton(parent);
    button->setObjectName(name);
    button->setText(text);
    button->setFocusPolicy(Qt::NoFocus);
    button->setFixedSize(28, 22);
    return button;
}

}  // namespace

// Frame and tray are built before the saved state is applied. A saved WindowStatus of 2 sets
// maximised_ and maximising_, so normal-state reports on the way to the first maximised show count
// as passage.
TSorrelMainForm::TSorrelMainForm(IClientCommands& commands, TSystemParam& settings, TSharedTaskMemory* block,
                                 QWidget* parent)
    : QWidget(parent,
              Qt::Window | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint),
      commands_(commands),
      settings_(settings),
      block_(block) {
    setObjectName("SorrelMainForm");
    setWindowTitle(QStringLiteral("VarroSorrel"));
    setWindowIcon(QIcon::fromTheme("folder-download", paintedIcon()));
    setMinimumSize(kFirstSize);
    resize(kFirstSize);
    setMouseTracking(true);
    buildFrame();
    buildTray();
    // The saved state before the first show, so a maximised window never shows at its normal size.
    if (settings_.WindowStatus == 2) {
        maximised_ = true;
        maximising_ = true;
        setWindowState(windowState() | Qt::WindowMaximized);
        swapMaxButtons(true);
    }
    // Each move or resize during a frame drag restarts this 300 ms timer, so the position is
    // written once, after the last one.
    positionSave_.setSingleShot(true);
    positionSave_.setInterval(300);
    connect(&positionSave_, &QTimer::timeout, this, &TSorrelMainForm::saveFramePosition);
}

TSorrelMainForm::~TSorrelMainForm() {
    // The stop command reaches whoever holds the service's port: sent only when that is the service of
    // this data folder, which is otherwise ended by its pid below without waiting.
    const bool told =
        settings_.AutoStopSrv && (ServiceProgram.empty() ||
                                  OwnServiceHoldsPort(ServiceProgram, ServiceDataDir, settings_.DefaultPort));
    if (told) commands_.StopService();
    // WindowStatus is stored as 1 for minimised, 2 for maximised and 0 otherwise. maximised_ is
    // the last choice changeEvent kept, not the momentary state.
    if (isMinimized())
        settings_.WindowStatus = 1;
    else if (maximised_)
        settings_.WindowStatus = 2;
    else
        settings_.WindowStatus = 0;
    // The service was asked to end; only this user's process of the installed program that holds the
    // client's data folder is ended, and only after it had time to go by itself.
    if (settings_.AutoStopSrv && !ServiceProgram.empty())
        EndServiceOf(ServiceProgram, ServiceDataDir, told ? 5000 : 0, 3000);
}

void TSorrelMainForm::buildFrame() {
    frame_ = new TSkinPanel(this);
    frame_->setObjectName("pnlMain");
    frame_->SetPanelStyle(spsMain);
    frame_->setMouseTracking(true);
    frame_->installEventFilter(this);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(frame_);

    titleStrip_ = new QWidget(frame_);
    titleStrip_->setObjectName("pnlTitle");
    titleStrip_->setFixedHeight(kTitleHeight);
    titleStrip_->setMouseTracking(true);
    titleStrip_->installEventFilter(this);
    titleLabel_ = new QLabel(QStringLiteral("VarroSorrel"), titleStrip_);
    titleLabel_->setObjectName("lblTitle");
    titleLabel_->setToolTip(QStringLiteral("VarroSorrel 2.1测试版"));
    // The label lets presses pass to the strip, so a drag that starts on the title moves the
    // window.
    titleLabel_->setAttribute(Qt::WA_TransparentForMouseEvents);
    iconLabel_ = new QLabel(titleStrip_);
    iconLabel_->setObjectName("imgIcon");
    iconLabel_->setPixmap(windowIcon().pixmap(16, 16));
    // Through the filter, a press on the icon opens the system menu and a double click closes.
    iconLabel_->installEventFilter(this);
    auto* strip = new QHBoxLayout(titleStrip_);
    strip->setContentsMargins(8, 0, 4, 0);
    strip->setSpacing(4);
    strip->addWidget(iconLabel_);
    strip->addWidget(titleLabel_);
    strip->addSpacing(8);  // the title stands apart from the menu buttons
    for (auto [name, text] :
         {std::pair{"btnFile", "文件(&F)"}, {"btnOption", "选项(&O)"}, {"btnHelp", "帮助(&H)"}}) {
        auto* menuButton = new TSkinButton(titleStrip_);
        menuButton->setObjectName(name);
        menuButton->setText(QString::fromUtf8(text));
        menuButton->setFocusPolicy(Qt::NoFocus);
        strip->addWidget(menuButton);
    }
    strip->addStretch(1);
    btnMin_ = frameButton(titleStrip_, "btnMin", QStringLiteral("－"));
    btnMax_ = frameButton(titleStrip_, "btnMax", QStringLiteral("□"));
    btnRestore_ = frameButton(titleStrip_, "btnRestore", QStringLiteral("❐"));
    btnClose_ = frameButton(titleStrip_, "btnClose", QStringLiteral("×"));
    // Max and restore share one place, and swapMaxButtons keeps exactly one of them visible.
    btnRestore_->hide();
    for (QWidget* w : {static_cast<QWidget*>(btnMin_), static_cast<QWidget*>(btnMax_),
                       static_cast<QWidget*>(btnRestore_), static_cast<QWidget*>(btnClose_)})
        strip->addWidget(w);
    // A MinType other than 0 sends the minimise button to the tray instead of the task bar.
    // HideAppToTrayIcon itself falls back to minimising when there is no tray.
    connect(btnMin_, &QPushButton::clicked, this, [this] {
        if (settings_.MinType != 0)
            HideAppToTrayIcon();
        else
            MinimizeApp();
    });
    connect(btnMax_, &QPushButton::clicked, this, &TSorrelMainForm::MaximizeApp);
    connect(btnRestore_, &QPushButton::clicked, this, &TSorrelMainForm::RestoreApp);
    connect(btnClose_, &QPushButton::clicked, this, &QWidget::close);

    auto* version =
        new QLabel(QStringLiteral("主程序版本：%1").arg(QString::fromUtf8(kProductVersionText)), frame_);
    version->setObjectName("lblVersion");
    version->setContentsMargins(8, 2, 8, 2);
    auto* body = new QVBoxLayout(frame_);
    body->setContentsMargins(kEdge, 0, kEdge, kEdge);
    body->setSpacing(0);
    body->addWidget(titleStrip_);
    pages_ = new QWidget(frame_);
    pages_->setObjectName("pnlPages");
    body->addWidget(pages_, 1);
    userPanel_ = new QWidget(frame_);
    userPanel_->setObjectName("pnlUser");
    statusPanel_ = new QWidget(frame_);
    statusPanel_->setObjectName("pnlStatus");
    auto* foot = new QHBoxLayout;
    foot->addWidget(userPanel_);
    foot->addWidget(statusPanel_);
    foot->addStretch(1);
    foot->addWidget(version);
    body->addLayout(foot);
}

// Builds the views once; later calls return the same views. Page 3 shows the finished list, and
// any other page shows the downloading one.
TMainFormViews* TSorrelMainForm::AttachViews(TDM& dm) {
    if (views_ != nullptr) return views_;
    auto* box = new QVBoxLayout(pages_);
    box->setContentsMargins(0, 0, 0, 0);
    views_ = new TMainFormViews(dm, *this, pages_);
    box->addWidget(views_);
    connect(this, &TSorrelMainForm::ShowPage, views_, [this](int page) {
        views_->ShowView(page == 3 ? TMainFormViews::pgFinished : TMainFormViews::pgDownloading);
    });
    return views_;
}

// The menu is built and connected on first use only. Each call then re-enables its items for the
// present state. Size is always disabled, move and maximise work only when not maximised, and
// restore works only when maximised.
void TSorrelMainForm::PrepareSystemMenu() {
    if (systemMenu_.isEmpty()) {
        systemMenu_.setObjectName("pmSystem");
        const std::pair<const char*, const char*> items[] = {
            {"scRestore", "还原(&R)"},    {"scMove", "移动(&M)"},       {"scSize", "大小(&S)"},
            {"scMinimize", "最小化(&N)"}, {"scMaximize", "最大化(&X)"}, {nullptr, nullptr},
            {"scClose", "关闭(&C)"}};
        for (const auto& [name, text] : items) {
            if (name == nullptr) {
                systemMenu_.addSeparator();
                continue;
            }
            systemMenu_.addAction(QString::fromUtf8(text))->setObjectName(name);
        }
        connect(systemMenu_.findChild<QAction*>("scRestore"), &QAction::triggered, this,
                &TSorrelMainForm::RestoreApp);
        connect(systemMenu_.findChild<QAction*>("scMove"), &QAction::triggered, this, [this] {
            if (windowHandle() != nullptr) windowHandle()->startSystemMove();
        });
        connect(systemMenu_.findChild<QAction*>("scMinimize"), &QAction::triggered, this,
                &TSorrelMainForm::MinimizeApp);
        connect(systemMenu_.findChild<QAction*>("scMaximize"), &QAction::triggered, this,
                &TSorrelMainForm::MaximizeApp);
        connect(systemMenu_.findChild<QAction*>("scClose"), &QAction::triggered, this, &QWidget::close);
    }
    const bool maximised = isMaximized();
    for (QAction* action : systemMenu_.actions()) {
        if (action->isSeparator()) continue;
        const QString name = action->objectName();
        if (name == "scMove" || name == "scMaximize")
            action->setEnabled(!maximised);
        else if (name == "scRestore")
            action->setEnabled(maximised);
        else if (name == "scSize")
            action->setEnabled(false);
        else
            action->setEnabled(true);
    }
}

// The show/hide action is checkable, and updateShowHideCheck keeps its check on every show, hide
// and state change. A single click on the tray icon (Trigger) toggles the window.
void TSorrelMainForm::buildTray() {
    tray_.setIcon(windowIcon());
    tray_.setToolTip(QStringLiteral("VarroSorrel"));
    actShowHideMainForm_ = trayMenu_.addAction(QStringLiteral("显示/隐藏主窗口(&H)"));
    actShowHideMainForm_->setObjectName("actShowHideMainForm");
    actShowHideMainForm_->setCheckable(true);
    connect(actShowHideMainForm_, &QAction::triggered, this, [this] {
        ToggleMainWindow();
        updateShowHideCheck();
    });
    trayMenu_.addSeparator();
    QAction* exit = trayMenu_.addAction(QStringLiteral("退出程序(&X)"));
    exit->setObjectName("actExit");
    connect(exit, &QAction::triggered, this, &TSorrelMainForm::ExitApplication);
    trayMenu_.setObjectName("pmTray");
    tray_.setContextMenu(&trayMenu_);
    connect(&tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) ToggleMainWindow();
    });
    tray_.show();
}

// Registers with the service first. Then each argument goes through the same WM_COPYDATA path
// other instances use: UTF-16 with a terminating zero unit, which keeps copyData's even-length
// rule.
void TSorrelMainForm::FormCreate(const QStringList& args) {
    commands_.RegisterClient();
    // Each argument is handed to the window itself, as another program would.
    for (const QString& arg : args) {
        TInstanceMessage message;
        message.Msg = WM_COPYDATA;
        std::u16string units = arg.toStdU16String();
        units.push_back(u'\0');
        message.Data.assign(reinterpret_cast<const char*>(units.data()), units.size() * 2);
        HandleMessage(message);
    }
    registerSharedTaskWindow();
    if (settings_.WindowStatus == 2) swapMaxButtons(true);
}

// Writes this process's id into the shared block as the window to reach, and picks up a task that
// was already waiting there.
void TSorrelMainForm::registerSharedTaskWindow() {
    if (block_ == nullptr || !block_->Exists()) return;
    block_->SetWindowHandle(static_cast<uint32_t>(::getpid()));
    if (block_->HasWaitingTask()) sharedTask(0, nullptr);
}

int64_t TSorrelMainForm::HandleMessage(const TInstanceMessage& message) {
    switch (message.Msg) {
        case WM_CLOSE:
            // Only when both low words are 10 does the close take the quiet session-end way; any
            // other close goes through closeQuery. Either way the close is queued, so the sender's
            // call returns first.
            if ((message.WParam & 0xFFFF) == 10 && (message.LParam & 0xFFFF) == 10) {
                QMetaObject::invokeMethod(
                    this, [this] { QueryEndSession(); }, Qt::QueuedConnection);
            } else {
                QMetaObject::invokeMethod(
                    this, [this] { close(); }, Qt::QueuedConnection);
            }
            return 0;
        case WM_COPYDATA:
            return copyData(message);
        case WM_SHOW_MAIN_WINDOW:
            // A hidden window stays hidden: the tray icon has no double-click action to run.
            if (isVisible()) ForceForegroundWindow(this);
            return 0;
        case WM_RESTORE_INSTANCE:
            // Only a restore addressed to this process's id is acted on.
            if (message.WParam == static_cast<uint64_t>(::getpid())) RestoreApp();
            return 0;
        case WM_SHARED_TASK:
            // From outside only the first stage: the second stage's copy never leaves the process.
            if (message.LParam == 0) return sharedTask(0, nullptr);
            return 1;
        default:
            return 0;
    }
}

void TSorrelMainForm::HandleOwnMessage(uint32_t msg, uint32_t wParam, uint32_t lParam) {
    switch (msg) {
        case WM_SHOW_PAGE:
            if (wParam == 1 || wParam == 3) emit ShowPage(static_cast<int>(wParam));
            return;
        case WM_SESSION_STATE:
            // The service's answer to the registration, and later session changes.
            OutputDebugString("client: session state " + std::to_string(wParam) + " " +
                              std::to_string(lParam));
            break;
        case WM_LOGIN_STATE:
        case WM_LOGIN_DONE:
        case WM_NET_STATE_CHANGED:
        case WM_APPLY_SETTINGS:
            break;
        default:
            return;
    }
    emit OwnMessage(msg, wParam, lParam);
}

int64_t TSorrelMainForm::copyData(const TInstanceMessage& message) {
    // A UTF-16 text comes in whole units: an odd count is not one.
    if (message.Data.size() % 2 != 0) return 0;
    const QString text = utf16Text(message.Data).trimmed();
    if (!text.toLower().contains(QStringLiteral("sorrel://"))) return 0;
    OutputDebugString("client: copy-data " + text.toStdString());
    ShowAppWindow();
    TDownTaskParam param;
    param.MainUrl = text.toStdString();
    // The sender has its answer before the new-task dialog opens.
    QMetaObject::invokeMethod(
        this, [this, param] { addTask(param); }, Qt::QueuedConnection);
    return 1;
}

void TSorrelMainForm::AddLink(const std::string& url) {
    ShowAppWindow();
    TDownTaskParam param;
    param.MainUrl = url;
    addTask(param);
}

void TSorrelMainForm::addTask(const TDownTaskParam& param) {
    const QPointer<TSorrelMainForm> self(this);
    // The callback may come after the window is gone, so the QPointer guards the emit. Only an
    // added task switches to the downloading page (ShowPage 1).
    commands_.AddDownTask(param, [self](bool added) {
        if (added && !self.isNull()) emit self->ShowPage(1);
    });
}

// Both parameters are unused; the task is read from the shared block. Delivery 1 runs the second
// stage now, 0 queues it until after this call returns, and any other value drops the copy. In
// every case the block is reset to kind 0 and this process's id is written back.
// handOffInProgress_ stays true until the second stage ends.
int64_t TSorrelMainForm::sharedTask(uint64_t, const std::vector<uint8_t>*) {
    if (block_ == nullptr || !block_->Exists()) return 1;
    ShowAppWindow();
    if (!block_->HasWaitingTask()) return 1;
    handOffInProgress_ = true;
    const uint8_t kind = block_->Kind();
    const uint8_t delivery = block_->Delivery();
    std::vector<uint8_t> copy = block_->Copy();
    if (delivery == 1) {
        sharedTaskSecondStage(kind, copy);
    } else if (delivery == 0) {
        QMetaObject::invokeMethod(
            this, [this, kind, copy = std::move(copy)] { sharedTaskSecondStage(kind, copy); },
            Qt::QueuedConnection);
    } else {
        // No second stage will come: the copy goes and the clipboard monitor is switched on again.
        copy.clear();
        handOffInProgress_ = false;
    }
    block_->SetWindowHandle(static_cast<uint32_t>(::getpid()));
    block_->SetKind(0);
    return 1;
}

void TSorrelMainForm::sharedTaskSecondStage(uint8_t kind, const std::vector<uint8_t>& copy) {
    ShowAppWindow();
    if (kind == 1) {
        if (auto param = DecodeSharedTask(copy)) {
            const QString url = QString::fromStdString(param->MainUrl);
            // The newest URL goes first in the semicolon-separated recent list.
            RecentUrls = RecentUrls.isEmpty() ? url : url + ";" + RecentUrls;
            OutputDebugString("client: hand-off " + param->MainUrl);
            addTask(*param);
        }
    } else if (kind == 2) {
        if (auto batch = DecodeSharedBatch(copy)) {
            // The batch reaches the dialog as one flat list: the page URL, then a URL and its text
            // for each link.
            std::vector<std::string> items{batch->PageUrl};
            for (const auto& [url, text] : batch->Links) {
                items.push_back(url);
                items.push_back(text);
            }
            commands_.ShowBatchDialog(items);
        }
    }
    handOffInProgress_ = false;
}

void TSorrelMainForm::ExitApplication() {
    // exitFlag_ lets the next closeQuery skip the close-type choice. The running-task confirmation
    // still applies, and the flag is cleared there.
    exitFlag_ = true;
    close();
}

void TSorrelMainForm::QueryEndSession() {
    // quietClose_ makes closeQuery accept at once, with no question and no running count.
    quietClose_ = true;
    close();
    emit QuitRequested();
}

void TSorrelMainForm::closeEvent(QCloseEvent* event) {
    if (closeQuery()) {
        event->accept();
        emit QuitRequested();
    } else {
        event->ignore();
    }
}

bool TSorrelMainForm::trayAvailable() const {
    // TrayAvailable, when set, replaces Qt's own tray check.
    return TrayAvailable ? TrayAvailable() : QSystemTrayIcon::isSystemTrayAvailable();
}

void TSorrelMainForm::ShowAtStart(bool hidden) {
    // Started hidden, the window shows nothing when a tray exists. Without a tray it starts
    // minimised, so it can still be reached.
    if (!hidden)
        show();
    else if (!trayAvailable())
        showMinimized();
}

bool TSorrelMainForm::closeQuery() {
    if (quietClose_) return true;
    // A close already decided on waits for its answer; another one meanwhile changes nothing.
    if (closeAsking_) return false;
    // closeDecided_ is set by the running-count callback before it closes again. std::exchange
    // clears it, so it counts for that one close only.
    bool mayClose = exitFlag_ || std::exchange(closeDecided_, false);
    if (!mayClose) {
        // Without a tray a hidden window could not be brought back: closing exits.
        const int closeType = trayAvailable() ? int(settings_.CloseType) : 2;
        if (closeType == 0) {
            HideAppToTrayIcon();
        } else if (closeType == 1) {
            bool dontAsk = false;
            // Choice 1 hides to the tray, choice 2 closes and anything else cancels. With the box
            // ticked, the choice is kept as CloseType 0 or 2.
            const int choice = AskCloseAction(this, dontAsk);
            if (choice == 1) {
                ToggleMainWindow();
                if (dontAsk) {
                    settings_.CloseType = 0;
                    writeIni("NormalSet", "CloseType", "0");
                }
            } else if (choice == 2) {
                mayClose = true;
                if (dontAsk) {
                    settings_.CloseType = 2;
                    writeIni("NormalSet", "CloseType", "2");
                }
            }
        } else {
            mayClose = true;
        }
    }
    exitFlag_ = false;
    // The running-task check runs only when the window is closing and ExitDownloading is on. A
    // count kept from an earlier later-arriving answer (closeRunning_ at 0 or more) is used once
    // and reset to -1.
    if (!mayClose || !settings_.ExitDownloading) return mayClose;
    if (closeRunning_ >= 0) return confirmExitWhileRunning(std::exchange(closeRunning_, -1));

    // The count is asked off the window thread; an answer heard at once (no service to wait for) is
    // taken now, a later one closes again with the decision kept.
    auto heardNow = std::make_shared<std::optional<int>>();
    // asking is true only while AskRunningCount is inside its call. An answer given during the
    // call lands in heardNow and is used below. A later answer stores the count, sets
    // closeDecided_ and calls close() again, which takes the closeRunning_ branch.
    auto asking = std::make_shared<bool>(true);
    const QPointer<TSorrelMainForm> self(this);
    closeAsking_ = true;
    commands_.AskRunningCount([self, heardNow, asking](int running) {
        if (*asking) {
            *heardNow = running;
            return;
        }
        if (self.isNull()) return;
        self->closeAsking_ = false;
        self->btnClose_->unsetCursor();
        self->closeDecided_ = true;
        self->closeRunning_ = running;
        self->close();
    });
    *asking = false;
    if (!heardNow->has_value()) {
        // The close button shows that the close waits.
        btnClose_->setCursor(Qt::BusyCursor);
        return false;
    }
    closeAsking_ = false;
    return confirmExitWhileRunning(**heardNow);
}

bool TSorrelMainForm::confirmExitWhileRunning(int running) {
    // A count of zero or less closes without asking. A ticked box turns the question off for later
    // closes: ExitDownloading becomes false and "0" is written to the settings file.
    if (running <= 0) return true;
    bool checked = false;
    const int answer = ShowCheckBoxDialog(
        this, windowTitle(), QStringLiteral("有任务在运行，您确定要退出吗？"), QMessageBox::Question,
        QMessageBox::Ok | QMessageBox::Cancel, {QStringLiteral("确定"), QStringLiteral("取消")},
        QStringLiteral("不再提示此信息(&D)"), checked);
    settings_.ExitDownloading = !checked;
    writeIni("ConfirmSet", "ExitDownloading", checked ? "0" : "1");
    return answer == QMessageBox::Ok;
}

void TSorrelMainForm::writeIni(const char* section, const char* key, const std::string& value) {
    TIniFile(settings_.SettingsFile()).WriteString(section, key, value);
}

void TSorrelMainForm::HideAppToTrayIcon() {
    if (!trayAvailable()) {
        MinimizeApp();
        return;
    }
    hide();
    // The tip shows on the first hide of this run only, and only while MiniTip is still "1". It is
    // then set to "0", so later runs skip it.
    if (firstHide_) {
        firstHide_ = false;
        TIniFile ini(settings_.SettingsFile());
        if (ini.ReadString("AppConfig", "MiniTip", "1") == "1") {
            ShowBalloon(titleLabel_->text(), QStringLiteral("系统已最小化至系统图标栏，点击图标显示窗口．"));
            ini.WriteString("AppConfig", "MiniTip", "0");
        }
    }
    updateShowHideCheck();
}

void TSorrelMainForm::ToggleMainWindow() {
    // The window counts as showing when it is visible, enabled and not minimised; then it hides.
    // Otherwise it comes back maximised or normal according to maximised_.
    if (!isMinimized() && isVisible() && isEnabled()) {
        HideAppToTrayIcon();
    } else if (maximised_) {
        MaximizeApp();
    } else {
        RestoreApp();
    }
}

void TSorrelMainForm::ShowAppWindow() {
    if (isVisible() && isEnabled() && !isMinimized()) return;
    if (maximised_)
        MaximizeApp();
    else
        RestoreApp();
}

void TSorrelMainForm::RestoreApp() {
    maximised_ = false;
    maximising_ = false;
    minimising_ = false;
    const QRect normal = normalGeometry_;  // showNormal reports sizes of its own on the way
    // Started maximised: the normal window gets the first size a normal start gives it, every column
    // shown, measured while the columns are still laid out at the present width.
    // (Never shown yet, the first show fits it.)
    const bool firstNormal = normal.isEmpty() && centred_;
    QSize first = kFirstSize;
    // Example: the window started maximised at 1920 wide with a column shortfall of 120. The first
    // normal width becomes the larger of kFirstSize's width and 2040, then is capped to the work
    // area.
    if (firstNormal && views_ != nullptr)
        first.setWidth(std::max(first.width(), width() + views_->ColumnsShortfall()));
    swapMaxButtons(false);
    showNormal();
    if (firstNormal) {
        if (QScreen* screen = this->screen()) {
            const QRect area = screen->availableGeometry();
            resize(first.boundedTo(area.size()));
            move(area.center() - rect().center());
        }
    } else if (!normal.isEmpty() && geometry() != normal) {
        setGeometry(normal);
    }
    ForceForegroundWindow(this);
    updateShowHideCheck();
}

void TSorrelMainForm::MaximizeApp() {
    maximised_ = true;
    minimising_ = false;
    // Already shown maximised, nothing changes and nothing is reported.
    maximising_ = !isMaximized() || isMinimized() || !isVisible();
    swapMaxButtons(true);
    showMaximized();
    ForceForegroundWindow(this);
    // Where nothing else maximises it (no window manager) it is fitted here, at once.
    fitMaximisedToWorkArea();
    updateShowHideCheck();
}

void TSorrelMainForm::MinimizeApp() {
    // minimising_ marks a minimise of a shown window, so changeEvent ignores a normal-state report
    // that comes before the minimised one.
    minimising_ = !isMinimized() && isVisible();
    showMinimized();
    updateShowHideCheck();
}

void TSorrelMainForm::ShowBalloon(const QString& title, const QString& text) {
    LastBalloonTitle = title;
    LastBalloonText = text;
    // The title and text are also kept in LastBalloonTitle and LastBalloonText; the message shows
    // for 10 seconds.
    tray_.showMessage(title, text, QSystemTrayIcon::Information, 10000);
}

void TSorrelMainForm::swapMaxButtons(bool maximised) {
    btnMax_->setHidden(maximised);
    btnRestore_->setHidden(!maximised);
}

void TSorrelMainForm::updateShowHideCheck() {
    actShowHideMainForm_->setChecked(isVisible() && !isMinimized());
}

void TSorrelMainForm::changeEvent(QEvent* event) {
    if (event->type() == QEvent::WindowStateChange) {
        // Only a shown, not minimised window tells what the person chose (the window manager may
        // drop the maximised state of a window it unmaps). A window shown maximised (at start, or
        // brought back from the task bar) passes through a normal state on the way: the platform
        // takes the maximised state off and puts it back, and the window manager reports both. Until
        // the window manager has reported it maximised, a normal state it reports is that passage,
        // not a choice (a hide or an exit meanwhile remembered the window as normal).
        // Minimising a maximised window passes the same way: the platform takes the maximised state
        // off before it asks for the minimised one and puts it back after, and the window manager may
        // report the normal state in between, before it reports the window minimised.
        const bool fromWindowManager = event->spontaneous();
        if (fromWindowManager && isMinimized()) minimising_ = false;
        if (isVisible() && !isMinimized()) {
            // Example: the window started maximised, so maximising_ is true. The manager reports
            // normal (passage, maximised_ stays true), then maximised, which clears maximising_. A
            // normal report after that is the person's choice.
            if (fromWindowManager && isMaximized()) maximising_ = false;
            const bool passage = fromWindowManager && !isMaximized() && (maximising_ || minimising_);
            if (!passage) maximised_ = isMaximized();
        }
        // The buttons follow maximised_ rather than the momentary state, so a passage leaves them
        // as they were.
        swapMaxButtons(maximised_);
        updateShowHideCheck();
    }
    QWidget::changeEvent(event);
}

void TSorrelMainForm::showEvent(QShowEvent* event) {
    // First show only: fits the size to the work area unless maximised, centres the window, and
    // starts following the screen it is on.
    if (!centred_) {
        centred_ = true;
        if (QScreen* screen = this->screen()) {
            if (!isMaximized()) FitFirstSize(screen->availableGeometry());
            move(screen->availableGeometry().center() - rect().center());
        }
        if (QWindow* window = windowHandle()) {
            connect(window, &QWindow::screenChanged, this, &TSorrelMainForm::watchScreen);
            watchScreen(window->screen());
        }
    }
    updateShowHideCheck();
    QWidget::showEvent(event);
}

void TSorrelMainForm::hideEvent(QHideEvent* event) {
    updateShowHideCheck();
    QWidget::hideEvent(event);
}

void TSorrelMainForm::moveEvent(QMoveEvent* event) {
    // framing_ is set when a border resize or title drag starts. Every move or resize during it
    // restarts the save timer.
    if (framing_) positionSave_.start();
    QWidget::moveEvent(event);
    keepInsideWorkArea();
    noteNormalGeometry();
}

void TSorrelMainForm::resizeEvent(QResizeEvent* event) {
    if (framing_) positionSave_.start();
    QWidget::resizeEvent(event);
    keepInsideWorkArea();
    noteNormalGeometry();
}

void TSorrelMainForm::noteNormalGeometry() {
    // Not while the window is (or is on its way to being) maximised or minimised: a window started
    // maximised passes through its unfitted size on the way.
    if (!isVisible() || maximised_) return;
    if ((windowState() & (Qt::WindowMaximized | Qt::WindowMinimized | Qt::WindowFullScreen)) != 0) return;
    normalGeometry_ = geometry();
}

// Widens the size by the views' column shortfall, counting a negative one as 0. It lowers the
// minimum so the window can fit, then caps both to the work area.
void TSorrelMainForm::FitFirstSize(const QRect& workArea) {
    QSize wanted = size();
    if (views_ != nullptr) wanted.rwidth() += std::max(0, views_->ColumnsShortfall());
    setMinimumSize(minimumSize().boundedTo(workArea.size()));
    resize(wanted.boundedTo(workArea.size()));
}

// Only a size at least as large as the work area in both directions snaps to it. Example: 2000×900
// in a 1920×1040 area stays 2000×900.
QSize TSorrelMainForm::FitResizeToWorkArea(QSize requested, QSize workArea) {
    if (requested.width() >= workArea.width() && requested.height() >= workArea.height()) return workArea;
    return requested;
}

// Moves the top-left inside the area and caps width and height to it; the right and bottom edges
// are not pulled in. Example: (-10, 20, 2000, 900) in (0, 0, 1920, 1040) becomes (0, 20, 1920,
// 900).
QRect TSorrelMainForm::KeepInsideWorkArea(QRect rect, QRect workArea) {
    return QRect(std::max(rect.left(), workArea.left()), std::max(rect.top(), workArea.top()),
                 std::min(rect.width(), workArea.width()), std::min(rect.height(), workArea.height()));
}

void TSorrelMainForm::watchScreen(QScreen* screen) {
    // Only one screen is watched at a time; the connection to the old screen is dropped first.
    disconnect(screenWatch_);
    // The work area changes with the desktop's settings (a panel added, moved, resized).
    if (screen != nullptr)
        screenWatch_ = connect(screen, &QScreen::availableGeometryChanged, this,
                               &TSorrelMainForm::fitMaximisedToWorkArea);
    fitMaximisedToWorkArea();
}

void TSorrelMainForm::fitMaximisedToWorkArea() {
    QScreen* screen = this->screen();
    // fitting_ keeps the geometry change made below from starting another fit through moveEvent or
    // resizeEvent.
    if (!isMaximized() || screen == nullptr || fitting_) return;
    // A window manager fits its maximised windows to the work area itself, however late it answers; a
    // size asked for by hand would reach it as the window resizing itself and end the state.
    if (WindowManagerMaximises(this)) return;
    const QRect area = screen->availableGeometry();
    if (geometry() == area) return;
    setWindowGeometry(area);
}

void TSorrelMainForm::keepInsideWorkArea() {
    QScreen* screen = this->screen();
    if (screen == nullptr || fitting_ || isMinimized()) return;
    const QRect area = screen->availableGeometry();
    const QRect now = geometry();
    if (isMaximized() && WindowManagerMaximises(this)) return;  // the manager's to fit (see above)
    const QRect wanted = isMaximized() ? KeepInsideWorkArea(now, area)
                                       : QRect(now.topLeft(), FitResizeToWorkArea(now.size(), area.size()));
    if (wanted == now) return;
    setWindowGeometry(wanted);
}

void TSorrelMainForm::setWindowGeometry(const QRect& rect) {
    // Through the window, not the widget: a widget's own resize would end the maximised state.
    fitting_ = true;
    if (QWindow* window = windowHandle())
        window->setGeometry(rect);
    else
        setGeometry(rect);
    fitting_ = false;
}

void TSorrelMainForm::saveFramePosition() {
    // Clears framing_, so later moves that are not frame drags, such as a maximise, don't restart
    // the timer.
    framing_ = false;
    TIniFile ini(settings_.SettingsFile());
    const QRect g = geometry();
    ini.WriteInteger("MainForm", "Top", g.top());
    ini.WriteInteger("MainForm", "Left", g.left());
    ini.WriteInteger("MainForm", "Width", g.width());
    ini.WriteInteger("MainForm", "Height", g.height());
}

TSorrelMainForm::THitPart TSorrelMainForm::BorderHitTest(int width, int height, int edge, QPoint point) {
    // Corners are tested before sides, so a point in two bands is a corner, and a point in none is
    // the caption. Example: width 800, edge 3, point (799, 0) is htTopRight.
    const bool left = point.x() < edge, right = point.x() >= width - edge;
    const bool top = point.y() < edge, bottom = point.y() >= height - edge;
    if (top && left) return htTopLeft;
    if (bottom && right) return htBottomRight;
    if (top && right) return htTopRight;
    if (bottom && left) return htBottomLeft;
    if (top) return htTop;
    if (left) return htLeft;
    if (right) return htRight;
    if (bottom) return htBottom;
    return htCaption;
}

Qt::CursorShape TSorrelMainForm::BorderCursor(THitPart part) {
    switch (part) {
        case htLeft:
        case htRight:
            return Qt::SizeHorCursor;
        case htTop:
        case htBottom:
            return Qt::SizeVerCursor;
        case htTopLeft:
        case htBottomRight:
            return Qt::SizeFDiagCursor;
        case htTopRight:
        case htBottomLeft:
            return Qt::SizeBDiagCursor;
        default:
            return Qt::ArrowCursor;
    }
}

bool TSorrelMainForm::eventFilter(QObject* watched, QEvent* event) {
    if (watched == iconLabel_) {
        if (event->type() == QEvent::MouseButtonDblClick) {
            close();
            return true;
        }
        if (event->type() == QEvent::MouseButtonPress) {
            ForceForegroundWindow(this);
            PrepareSystemMenu();
            systemMenu_.popup(static_cast<QMouseEvent*>(event)->globalPosition().toPoint());
            return true;
        }
        return false;
    }
    // Frame and title strip share the border logic; any other watched object goes to the base
    // filter.
    if (watched != frame_ && watched != titleStrip_) return QWidget::eventFilter(watched, event);
    auto* widget = static_cast<QWidget*>(watched);
    if (event->type() == QEvent::MouseMove) {
        const QPoint p = widget->mapTo(this, static_cast<QMouseEvent*>(event)->position().toPoint());
        // There are no resize cursors while maximised or minimised, because the whole window then
        // reads as caption.
        const THitPart part =
            (isMaximized() || isMinimized()) ? htCaption : BorderHitTest(width(), height(), kEdge, p);
        widget->setCursor(BorderCursor(part));
    } else if (event->type() == QEvent::MouseButtonPress) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (isMaximized() || isMinimized() || mouse->button() != Qt::LeftButton || windowHandle() == nullptr)
            return false;
        const QPoint p = widget->mapTo(this, mouse->position().toPoint());
        static const std::pair<THitPart, Qt::Edges> edges[] = {
            {htLeft, Qt::LeftEdge},
            {htRight, Qt::RightEdge},
            {htTop, Qt::TopEdge},
            {htBottom, Qt::BottomEdge},
            {htTopLeft, Qt::TopEdge | Qt::LeftEdge},
            {htTopRight, Qt::TopEdge | Qt::RightEdge},
            {htBottomLeft, Qt::BottomEdge | Qt::LeftEdge},
            {htBottomRight, Qt::BottomEdge | Qt::RightEdge}};
        // A press in a border band starts the platform's resize on that edge. Elsewhere on the
        // title strip it starts a move; elsewhere on the frame it goes on to the base filter.
        const THitPart part = BorderHitTest(width(), height(), kEdge, p);
        for (const auto& [hit, edge] : edges) {
            if (hit == part) {
                framing_ = true;
                windowHandle()->startSystemResize(edge);
                return true;
            }
        }
        if (watched == titleStrip_) {
            framing_ = true;
            windowHandle()->startSystemMove();
            return true;
        }
    } else if (event->type() == QEvent::MouseButtonDblClick && watched == titleStrip_) {
        // A double click on the title clicks whichever of max and restore is showing.
        if (!btnMax_->isHidden())
            btnMax_->click();
        else
            btnRestore_->click();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace sorrel
