// The main window under a real X server and window manager (Xvfb and openbox, started by the test on a
// display of its own): a window a person opens from the maximised main window comes up on top of it,
// with the focus, as the window manager stacks and focuses them; a window maximised while the window
// manager is slow to answer ends up maximised in the manager's own view, filling its work area; on an
// X server without a window manager the window fills the screen by itself. The offscreen tests cannot
// see this: there the stacking, the focus and the maximised state are Qt's own.
//
// The test's process runs the offscreen platform, so it starts the X server and the window manager,
// then runs itself again on that display (SORREL_TEST_X_DISPLAY set) for the window part, where the
// clicks and keys go through the X server (xdotool), as a person's do. Without Xvfb, openbox, xprop or
// xdotool on the machine the test is skipped.
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QWindow>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/app/DMClientCommands.h"
#include "client/channel/DataModulefrm.h"
#include "client/dialogs/Optionfrm.h"
#include "client/dialogs/ProxyManagerFrm.h"
#include "client/dialogs/Sharefrm.h"
#include "client/dialogs/frmAddEditProxy.h"
#include "client/window/MainForm.h"
#include "client/window/MainFormDialogs.h"
#include "client/window/MainFormFlow.h"
#include "client/window/MainFormViews.h"
#include "client/window/frmFlowWindow.h"
#include "common/ProxyServerManagerClass.h"
#include "platform/IniFile.h"
#include "support/Deadline.h"
#include "support/EventWatch.h"
#include "support/ModalScript.h"
#include "support/TestEnv.h"
#include "support/TestServers.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kDisplayVariable = "SORREL_TEST_X_DISPLAY";
// The window manager's process, for the tests that hold it back.
constexpr const char* kManagerVariable = "SORREL_TEST_X_MANAGER";

// In the second run the platform is the X server's, chosen before the application starts.
struct TXPlatform {
    TXPlatform() {
        if (const char* display = std::getenv(kDisplayVariable)) {
            ::setenv("DISPLAY", display, 1);
            ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        }
    }
};
const TXPlatform gPlatform;

bool onPath(const std::string& program) {
    return test::RunProgram({"sh", "-c", "command -v " + program}) == 0;
}

// What `xprop -root` says of a property: the window ids it lists, in order.
std::vector<unsigned long> rootWindows(const std::string& display, const char* property,
                                       const fs::path& log) {
    fs::remove(log);
    test::RunProgram({"env", "DISPLAY=" + display, "xprop", "-root", property}, log);
    const std::string text = test::ReadFile(log);
    std::vector<unsigned long> ids;
    for (size_t at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 2))
        ids.push_back(std::strtoul(text.c_str() + at, nullptr, 16));
    return ids;
}

// Real input through the X server (XTest): the window manager sees its times, as a person's. The
// window's loop runs meanwhile, as it does while a person clicks.
void xdotool(const std::string& display, const std::vector<std::string>& args) {
    QProcess run;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", QString::fromStdString(display));
    run.setProcessEnvironment(environment);
    QStringList arguments;
    for (const std::string& arg : args)
        arguments << QString::fromStdString(arg);
    run.start("xdotool", arguments);
    ASSERT_TRUE(run.waitForStarted());
    ASSERT_TRUE(QTest::qWaitFor([&] { return run.state() == QProcess::NotRunning; }, 20000));
    ASSERT_EQ(run.exitCode(), 0) << run.readAllStandardError().toStdString();
}

// The pointer over a widget's middle, placed relative to its top-level window wherever the window
// manager put that.
std::vector<std::string> pointAt(QWidget* widget) {
    QWidget* window = widget->window();
    // The X server counts device pixels.
    const QPoint at = widget->mapTo(window, widget->rect().center()) * window->devicePixelRatio();
    return {
        "mousemove",           "--sync", "--window", std::to_string(window->winId()), std::to_string(at.x()),
        std::to_string(at.y())};
}

// What a program (`xprop`, `xdotool`) prints on the display.
std::string ask(const std::string& display, const std::vector<std::string>& args, const fs::path& log) {
    fs::remove(log);
    std::vector<std::string> argv{"env", "DISPLAY=" + display};
    argv.insert(argv.end(), args.begin(), args.end());
    test::RunProgram(argv, log);
    return test::ReadFile(log);
}

// The numbers in a text, in order.
std::vector<long> numbersIn(const std::string& text) {
    std::vector<long> numbers;
    for (size_t at = 0; at < text.size();) {
        if (std::isdigit(static_cast<unsigned char>(text[at])) != 0) {
            char* end = nullptr;
            numbers.push_back(std::strtol(text.c_str() + at, &end, 10));
            at = static_cast<size_t>(end - text.c_str());
        } else {
            ++at;
        }
    }
    return numbers;
}

// The window's place and size on the X server (left, top, width, height).
std::vector<long> xGeometry(const std::string& display, WId window, const fs::path& log) {
    const std::vector<long> shell =
        numbersIn(ask(display, {"xdotool", "getwindowgeometry", "--shell", std::to_string(window)}, log));
    // WINDOW, X, Y, WIDTH, HEIGHT, SCREEN
    return shell.size() >= 5 ? std::vector<long>(shell.begin() + 1, shell.begin() + 5) : std::vector<long>{};
}

// The window manager's own view of the window: maximised both ways, filling its work area.
bool maximisedByTheManager(const std::string& display, WId window, const fs::path& log) {
    const std::vector<long> area = numbersIn(ask(display, {"xprop", "-root", "_NET_WORKAREA"}, log));
    const std::string state = ask(display, {"xprop", "-id", std::to_string(window), "_NET_WM_STATE"}, log);
    if (area.size() < 4 || state.find("_NET_WM_STATE_MAXIMIZED_VERT") == std::string::npos ||
        state.find("_NET_WM_STATE_MAXIMIZED_HORZ") == std::string::npos)
        return false;
    return xGeometry(display, window, log) == std::vector<long>(area.begin(), area.begin() + 4);
}

// The main window with its views on the X server, shown; nothing is asked of the service (there is none).
// The window status is the saved one it starts with (2 maximised).
struct TXMainWindow {
    explicit TXMainWindow(int windowStatus = 0, bool tray = true) : dm(config()), commands(dm) {
        dm.SystemParam().AutoStopSrv = false;
        dm.SystemParam().WindowStatus = windowStatus;
        form = std::make_unique<TSorrelMainForm>(commands, dm.SystemParam(), nullptr);
        form->TrayAvailable = [tray] { return tray; };
        form->AttachViews(dm)->PausePoll();
        form->show();
    }
    TDMConfig config() const {
        TDMConfig c;
        c.DataDir = dir.path().string();
        c.StartNetWatcher = false;
        return c;
    }
    // The window's own button's click, as a person's.
    void click(const std::string& display, const char* button) {
        std::vector<std::string> args = pointAt(form->findChild<QAbstractButton*>(button));
        args.insert(args.end(), {"click", "1"});
        xdotool(display, args);
    }

    test::TempFolder dir;
    TDM dm;
    TDMClientCommands commands;
    std::unique_ptr<TSorrelMainForm> form;
};

// The window part, on the X server.
void openShareManagerOverTheMaximisedWindow() {
    const std::string display = std::getenv(kDisplayVariable);
    TXMainWindow window;
    TSorrelMainForm& form = *window.form;
    const fs::path& dir = window.dir.path();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    // Maximised as a person does it: the window manager then holds the state.
    window.click(display, "btnMax");
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.windowState().testFlag(Qt::WindowMaximized); }, 10000));
    // Used for a while: clicks in the list.
    QWidget* list = form.Views()->DownloadingList()->viewport();
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->isVisible(); }, 10000));
    std::vector<std::string> click = pointAt(list);
    click.insert(click.end(), {"click", "--repeat", "3", "--delay", "300", "1"});
    xdotool(display, click);
    QTest::qWait(100);

    // Shift+Ctrl and a double click on the title bring up the share manager.
    auto* title = form.findChild<QLabel*>("lblTitle");
    ASSERT_NE(title, nullptr);
    click = pointAt(title);
    click.insert(click.end(), {"keydown", "shift", "keydown", "ctrl", "click", "--repeat", "2", "--delay",
                               "80", "1", "keyup", "ctrl", "keyup", "shift"});
    xdotool(display, click);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.Views()->ShareForm() != nullptr; }, 10000));
    TShareForm* share = form.Views()->ShareForm();
    EXPECT_TRUE(QTest::qWaitForWindowActive(share, 10000));
    // The window manager's own view: the share manager is the active window and the top of the stack.
    const fs::path log = dir / "xprop.txt";
    const unsigned long shareId = share->winId();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            const auto active = rootWindows(display, "_NET_ACTIVE_WINDOW", log);
            const auto stacking = rootWindows(display, "_NET_CLIENT_LIST_STACKING", log);
            return !active.empty() && active.front() == shareId && !stacking.empty() &&
                   stacking.back() == shareId;
        },
        10000))
        << test::ReadFile(log);
    EXPECT_TRUE(form.windowState().testFlag(Qt::WindowMaximized));
    EXPECT_TRUE(maximisedByTheManager(display, form.winId(), log)) << test::ReadFile(log);
}

using test::TEventWatch;

// The window manager held back (stopped) while it lives, as a busy machine holds it; always let go.
class THeldManager {
public:
    explicit THeldManager(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
    ~THeldManager() { ::kill(pid_, SIGCONT); }
    THeldManager(const THeldManager&) = delete;
    THeldManager& operator=(const THeldManager&) = delete;

private:
    pid_t pid_;
};

// The window part, on the X server: the maximise button is clicked while the window manager is too
// busy to answer, and stays so for longer than a person would wait.
void maximiseWhileTheWindowManagerIsLate() {
    const std::string display = std::getenv(kDisplayVariable);
    const char* managerText = std::getenv(kManagerVariable);
    ASSERT_NE(managerText, nullptr);
    const auto manager = static_cast<pid_t>(std::atol(managerText));
    TXMainWindow window;
    TSorrelMainForm& form = *window.form;
    const fs::path log = window.dir.path() / "x.txt";
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));

    // The window manager stops the moment the window takes the click, before the window asks it to
    // maximise; the window goes on meanwhile.
    std::optional<THeldManager> held;
    TEventWatch release(form.findChild<QPushButton*>("btnMax"), QEvent::MouseButtonRelease,
                        [&] { held.emplace(manager); });
    window.click(display, "btnMax");
    ASSERT_TRUE(QTest::qWaitFor([&] { return held.has_value(); }, 10000));
    QTest::qWait(1500);
    held.reset();

    EXPECT_TRUE(QTest::qWaitFor([&] { return maximisedByTheManager(display, form.winId(), log); }, 10000))
        << test::ReadFile(log);
    // Whatever the window asked of the manager while it was held is done once the manager has answered
    // a request made after it (the number of desktops): the window is still maximised.
    xdotool(display, {"set_num_desktops", "3"});
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return numbersIn(ask(display, {"xprop", "-root", "_NET_NUMBER_OF_DESKTOPS"}, log)) ==
                   std::vector<long>{3};
        },
        10000))
        << test::ReadFile(log);
    EXPECT_TRUE(maximisedByTheManager(display, form.winId(), log)) << test::ReadFile(log);
    EXPECT_TRUE(form.isMaximized());
}

// The window part, on the X server: a window saved maximised starts maximised by the window manager,
// and its restore button gives the size a normal start gives it, every column shown.
void startMaximisedAndRestore() {
    const std::string display = std::getenv(kDisplayVariable);
    TXMainWindow window(2);
    TSorrelMainForm& form = *window.form;
    const fs::path log = window.dir.path() / "x.txt";
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    EXPECT_TRUE(QTest::qWaitFor([&] { return maximisedByTheManager(display, form.winId(), log); }, 10000))
        << test::ReadFile(log);
    window.click(display, "btnRestore");
    const auto normal = [&] {
        const std::string state =
            ask(display, {"xprop", "-id", std::to_string(form.winId()), "_NET_WM_STATE"}, log);
        const std::vector<long> g = xGeometry(display, form.winId(), log);
        return state.find("MAXIMIZED") == std::string::npos && g.size() == 4 && g[2] > 800 && g[2] < 1600 &&
               g[3] >= 600 && g[3] < 1000 && !form.isMaximized() && form.Views()->ColumnsShortfall() <= 0;
    };
    EXPECT_TRUE(QTest::qWaitFor(normal, 10000))
        << test::ReadFile(log) << form.width() << "x" << form.height();
    EXPECT_FALSE(form.findChild<QPushButton*>("btnMax")->isHidden());
}

// The window part, on an X server without a window manager: nothing but the window itself can make it
// fill the screen.
void maximiseWithoutAWindowManager() {
    const std::string display = std::getenv(kDisplayVariable);
    TXMainWindow window;
    TSorrelMainForm& form = *window.form;
    const fs::path log = window.dir.path() / "x.txt";
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    window.click(display, "btnMax");
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return xGeometry(display, form.winId(), log) == std::vector<long>{0, 0, 1600, 1000};
        },
        10000))
        << test::ReadFile(log);
    EXPECT_TRUE(form.isMaximized());
    EXPECT_FALSE(form.findChild<QPushButton*>("btnRestore")->isHidden());
}

// A menu's entry clicked as a person does, once the menu is up.
void clickEntry(const std::string& display, QMenu* menu, const char* action) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->isVisible(); }, 10000));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu, 10000));
    QAction* entry = menu->findChild<QAction*>(action);
    if (entry == nullptr)
        for (QAction* a : menu->actions())
            if (a->objectName() == action) entry = a;
    ASSERT_NE(entry, nullptr) << action;
    const QPoint at = menu->actionGeometry(entry).center();
    xdotool(display, {"mousemove", "--sync", "--window", std::to_string(menu->winId()),
                      std::to_string(at.x()), std::to_string(at.y()), "click", "1"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !menu->isVisible(); }, 10000));
}

// Whatever the window asked of the window manager is done once the manager has answered a request
// made after it (the number of desktops, changed each time).
void settle(const std::string& display, const fs::path& log) {
    static int desktops = 2;
    desktops = desktops == 2 ? 3 : 2;
    xdotool(display, {"set_num_desktops", std::to_string(desktops)});
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return numbersIn(ask(display, {"xprop", "-root", "_NET_NUMBER_OF_DESKTOPS"}, log)) ==
                   std::vector<long>{desktops};
        },
        10000));
    QTest::qWait(50);
}

// The window part, on the X server without a tray host: the maximised window is hidden and shown again,
// many times, through the File menu and the floating window's menu and double click, as a person does;
// it comes back maximised each time, and is saved so.
void hideAndShowTheMaximisedWindowWithoutATray() {
    const std::string display = std::getenv(kDisplayVariable);
    {
        // Saved maximised, as a person's window is after the first day.
        TXMainWindow window(2, false);
        TSorrelMainForm& form = *window.form;
        const fs::path log = window.dir.path() / "x.txt";
        // Owned by the form, as in the program.
        auto* flow = new TMainFormFlow(window.commands, window.dm.SystemParam(), form);
        flow->ShowFlowWindow(true);
        TFlowWindow* floating = flow->FlowWindow();
        ASSERT_NE(floating, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(floating));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
        form.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
        ASSERT_TRUE(QTest::qWaitFor([&] { return maximisedByTheManager(display, form.winId(), log); }, 10000))
            << test::ReadFile(log);
        QMenu& tray = form.TrayMenu();
        QMenu* fileMenu = &form.Views()->FileMenu();
        const auto floatingMenu = [&] {
            std::vector<std::string> args = pointAt(floating);
            args.insert(args.end(), {"click", "3"});
            xdotool(display, args);
        };
        constexpr int kRounds = 24;
        int normal = 0;
        std::string rounds;
        for (int round = 0; round < kRounds; ++round) {
            // Hidden: every other time through the File menu, else through the floating window's menu.
            if (round % 2 == 0) {
                window.click(display, "btnFile");
                clickEntry(display, fileMenu, "actShowHideMainForm");
            } else {
                floatingMenu();
                clickEntry(display, &tray, "actShowHideMainForm");
            }
            ASSERT_TRUE(QTest::qWaitFor([&] { return form.isMinimized() || !form.isVisible(); }, 10000));
            // Shown: through the floating window's menu, or its double click.
            if (round % 3 == 2) {
                std::vector<std::string> args = pointAt(floating);
                args.insert(args.end(), {"click", "--repeat", "2", "--delay", "80", "1"});
                xdotool(display, args);
            } else {
                floatingMenu();
                clickEntry(display, &tray, "actShowHideMainForm");
            }
            ASSERT_TRUE(QTest::qWaitFor([&] { return form.isVisible() && !form.isMinimized(); }, 10000));
            settle(display, log);
            QTest::qWait(100);
            const bool kept = form.isMaximized() && maximisedByTheManager(display, form.winId(), log);
            rounds += kept ? 'M' : 'n';
            if (!kept) {
                ++normal;
                // Maximised again for the next round, as a person would.
                if (!form.isMaximized()) window.click(display, "btnMax");
                ASSERT_TRUE(QTest::qWaitFor([&] { return maximisedByTheManager(display, form.winId(), log); },
                                            10000));
            }
        }
        EXPECT_EQ(normal, 0) << "rounds (M maximised, n normal): " << rounds;
        window.form.reset();
        EXPECT_EQ(window.dm.SystemParam().WindowStatus, 2);
    }
}

// The middle of a window as a person sees it on the X server (device pixels, with the frame the window
// manager put round it); none while it is not there.
std::optional<QPoint> xCentre(const std::string& display, QWidget* window, const fs::path& log) {
    const std::vector<long> place = xGeometry(display, window->winId(), log);
    if (place.size() != 4) return std::nullopt;
    // left, right, top, bottom; none for a frameless window
    std::vector<long> frame =
        numbersIn(ask(display, {"xprop", "-id", std::to_string(window->winId()), "_NET_FRAME_EXTENTS"}, log));
    if (frame.size() != 4) frame.assign(4, 0);
    return QPoint(int(place[0] - frame[0] + (place[2] + frame[0] + frame[1]) / 2),
                  int(place[1] - frame[2] + (place[3] + frame[2] + frame[3]) / 2));
}

// How far a window shown on the X server is from the middle of its parent (device pixels): waits until it
// is within `near`, as the window manager may still be placing either, and gives the last distance after
// the deadline.
int offCentre(const std::string& display, QWidget* window, QWidget* parent, int near, const fs::path& log,
              int deadlineMs) {
    int off = std::numeric_limits<int>::max();
    // The distance tells a miss.
    (void)QTest::qWaitFor(
        [&] {
            const std::optional<QPoint> child = xCentre(display, window, log);
            const std::optional<QPoint> middle = xCentre(display, parent, log);
            if (child && middle) off = (*child - *middle).manhattanLength();
            return off <= near;
        },
        deadlineMs);
    return off;
}

// A picture of the whole screen as the X server shows it (window manager's frames included), for a person
// to look at, when SORREL_TEST_X_SHOTS names a folder.
void screenPicture(QWidget* window, const QString& name) {
    const char* folder = std::getenv("SORREL_TEST_X_SHOTS");
    if (folder == nullptr) return;
    const QString file = QStringLiteral("%1/%2@%3x.png")
                             .arg(QString::fromLocal8Bit(folder), name)
                             .arg(window->devicePixelRatio());
    EXPECT_TRUE(window->screen()->grabWindow(0).save(file)) << file.toStdString();
}

// The window part, on the X server: the options opened by the tool bar's button; from them the proxy
// manager, and from that its delete question, its editor and the editor's question (the name exists); then
// the options' own message box (a port left empty, refused on 确定). Each by a click, each must open on
// the middle of the window it came from.
void openWindowsFromTheOptions() {
    const std::string display = std::getenv(kDisplayVariable);
    TXMainWindow window;
    TSorrelMainForm& form = *window.form;
    const fs::path log = window.dir.path() / "xdotool.txt";
    TIniFile& profiles = window.dm.ProxyManager().ProfileIni();
    ASSERT_TRUE(profiles.WriteString("Office", "ProxyIP", "127.0.0.1"));
    ASSERT_TRUE(profiles.WriteInteger("Office", "ProxyPort", 3128));
    TMainFormDialogs dialogs(window.dm, form, *form.Views(), {});
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));

    // A click later, from the loop, so that a modal window's own loop is not run inside a step.
    const auto clickLater = [&](QWidget* widget) {
        QTimer::singleShot(0, widget, [&display, widget] {
            std::vector<std::string> args = pointAt(widget);
            args.insert(args.end(), {"click", "1"});
            xdotool(display, args);
        });
    };
    // Near: within half the title the window manager puts on the frame (its own pixels, at any scale),
    // which is in the frame's middle but not in the inner rectangle's; placed by the window manager's
    // rules they were 40 to hundreds of pixels off.
    const int near = 24;
    // The distance from the middle of its parent, by window; after the first miss no more waiting.
    std::vector<std::pair<std::string, int>> offs;
    const auto measure = [&](const char* name, QWidget* modal, QWidget* parent) {
        const bool missed =
            std::any_of(offs.begin(), offs.end(), [&](const auto& o) { return o.second > near; });
        offs.emplace_back(name, offCentre(display, modal, parent, near, log, missed ? 0 : 30000));
    };
    const auto exposed = [](QWidget* modal) { return QTest::qWaitForWindowExposed(modal, 10000); };
    QPointer<TOptionForm> options;
    QPointer<TProxyManagerForm> manager;
    QPointer<TFormAddEditProxy> editor;
    TModalScript script({
        [&](QWidget* modal) {
            options = qobject_cast<TOptionForm*>(modal);
            if (options == nullptr || !exposed(modal)) return false;
            options->ShowPage(TOptionForm::pgProxy);
            clickLater(options->findChild<QPushButton*>("btnProxyManager"));
            return true;
        },
        [&](QWidget* modal) {
            manager = qobject_cast<TProxyManagerForm*>(modal);
            if (manager == nullptr || !exposed(modal)) return false;
            measure("proxy manager", modal, options);
            QTreeWidget* list = manager->lvProxyList;
            // The profile's row chosen by a click (no window opens on it), then 删除.
            if (list->topLevelItemCount() != 1) return true;  // the next step then waits in vain
            std::vector<std::string> args = pointAt(list->viewport());
            const QPoint row =
                list->viewport()->mapTo(manager, list->visualItemRect(list->topLevelItem(0)).center()) *
                manager->devicePixelRatio();
            args.end()[-2] = std::to_string(row.x());
            args.end()[-1] = std::to_string(row.y());
            args.insert(args.end(), {"click", "1"});
            xdotool(display, args);
            if (QTest::qWaitFor([&] { return manager->btnDelProxy->isEnabled(); }, 20000))
                clickLater(manager->btnDelProxy);
            return true;
        },
        [&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            if (box == nullptr || !exposed(modal)) return false;
            measure("delete question", modal, manager);
            screenPicture(modal, "options-proxy-manager-question");
            clickLater(box->button(QMessageBox::Cancel));
            return true;
        },
        [&](QWidget* modal) {
            if (modal != manager.data()) return false;
            clickLater(manager->btnEditProxy);
            return true;
        },
        [&](QWidget* modal) {
            editor = qobject_cast<TFormAddEditProxy*>(modal);
            if (editor == nullptr || !exposed(modal)) return false;
            measure("proxy editor", modal, manager);
            clickLater(editor->btnOK);
            return true;
        },
        [&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            if (box == nullptr || !exposed(modal)) return false;
            measure("editor's question", modal, editor);
            clickLater(box->button(QMessageBox::Cancel));
            return true;
        },
        [&](QWidget* modal) {
            if (modal != editor.data()) return false;
            clickLater(editor->btnCancel);
            return true;
        },
        [&](QWidget* modal) {
            if (modal != manager.data()) return false;
            clickLater(manager->btnClose);
            return true;
        },
        [&](QWidget* modal) {
            if (modal != options.data()) return false;
            options->ShowPage(TOptionForm::pgNetwork);
            auto* port = options->findChild<QLineEdit*>("edtUDPPort");
            port->setFocus();
            QTest::keyClick(port, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClick(port, Qt::Key_Backspace);
            clickLater(options->findChild<QPushButton*>("btnOK"));
            return true;
        },
        [&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            if (box == nullptr || !exposed(modal)) return false;
            measure("options' message", modal, options);
            screenPicture(modal, "options-message");
            clickLater(box->button(QMessageBox::Ok));
            return true;
        },
        [&](QWidget* modal) {
            if (modal != options.data()) return false;
            clickLater(options->findChild<QPushButton*>("btnCancel"));
            return true;
        },
    });
    window.click(display, "tbOptions");
    ASSERT_TRUE(QTest::qWaitFor([&] { return script.Finished() == 11 || script.TimedOut(); }, 240000));
    EXPECT_FALSE(script.TimedOut()) << script.Finished() << " steps done";
    ASSERT_EQ(offs.size(), 5u);
    for (const auto& [name, off] : offs)
        EXPECT_LE(off, near) << name;
}

// Starts Xvfb and (unless told not to) openbox on a display of their own and runs the named test of
// this program again on it; the window manager's process id goes with it, for the tests that hold the
// window manager back.
void runOnXServer(const std::string& test, bool withManager = true, const std::string& scale = "1") {
    if (!onPath("Xvfb") || !onPath("openbox") || !onPath("xprop") || !onPath("xdotool"))
        GTEST_SKIP() << "needs Xvfb, openbox, xprop and xdotool";

    test::TempFolder dir;
    // A display number nobody holds.
    int number = 100 + ::getpid() % 800;
    while (fs::exists("/tmp/.X11-unix/X" + std::to_string(number)) ||
           fs::exists("/tmp/.X" + std::to_string(number) + "-lock"))
        ++number;
    const std::string display = ":" + std::to_string(number);
    // Never reset: a server resets when its last client leaves (the probe below), and a client that
    // comes meanwhile is turned away.
    test::ChildProcess xserver(
        {"Xvfb", display, "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"},
        dir.path() / "xvfb.log");
    // Answering a client, not only its socket made: a window manager started before gives up at once.
    ASSERT_TRUE(test::PollUntil(
        [&] {
            return test::RunProgram({"env", "DISPLAY=" + display, "xprop", "-root", "-len", "0"}) == 0;
        },
        20s))
        << test::ReadFile(dir.path() / "xvfb.log");
    test::ChildProcess manager;
    if (withManager) {
        manager = test::ChildProcess({"env", "DISPLAY=" + display, "openbox", "--sm-disable"},
                                     dir.path() / "openbox.log");
        const fs::path probe = dir.path() / "wm.txt";
        ASSERT_TRUE(test::PollUntil(
            [&] { return !rootWindows(display, "_NET_SUPPORTING_WM_CHECK", probe).empty(); }, 20s))
            << test::ReadFile(dir.path() / "openbox.log") << test::ReadFile(dir.path() / "xvfb.log");
    }

    const fs::path log = dir.path() / "windows.log";
    // The X platform's session-bus library keeps a buffer to the end of the process: not ours to free.
    const fs::path suppressions = dir.path() / "lsan.supp";
    test::WriteFile(suppressions, "leak:libdbus-1.so\n");
    const int status = test::RunProgram(
        {"env", std::string(kDisplayVariable) + "=" + display, "QT_SCALE_FACTOR=" + scale,
         std::string(kManagerVariable) + "=" + std::to_string(manager.pid()),
         "LSAN_OPTIONS=suppressions=" + suppressions.string(), fs::read_symlink("/proc/self/exe").string(),
         "--gtest_filter=MainFormXServer." + test},
        log);
    EXPECT_EQ(status, 0) << test::ReadFile(log);
}

TEST(MainFormXServer, AWindowOpenedFromTheMaximisedMainWindowIsOnTopWithTheFocus) {
    if (std::getenv(kDisplayVariable) != nullptr) return openShareManagerOverTheMaximisedWindow();
    runOnXServer("AWindowOpenedFromTheMaximisedMainWindowIsOnTopWithTheFocus");
}

TEST(MainFormXServer, AWindowMaximisedWhileTheWindowManagerIsLateStaysMaximised) {
    if (std::getenv(kDisplayVariable) != nullptr) return maximiseWhileTheWindowManagerIsLate();
    runOnXServer("AWindowMaximisedWhileTheWindowManagerIsLateStaysMaximised");
}

TEST(MainFormXServer, AWindowSavedMaximisedStartsMaximisedAndRestoresToItsFirstSize) {
    if (std::getenv(kDisplayVariable) != nullptr) return startMaximisedAndRestore();
    runOnXServer("AWindowSavedMaximisedStartsMaximisedAndRestoresToItsFirstSize");
}

TEST(MainFormXServer, WithoutAWindowManagerTheMaximisedWindowFillsTheScreen) {
    if (std::getenv(kDisplayVariable) != nullptr) return maximiseWithoutAWindowManager();
    runOnXServer("WithoutAWindowManagerTheMaximisedWindowFillsTheScreen", false);
}

TEST(MainFormXServer, WithoutATrayTheMaximisedWindowHiddenAndShownComesBackMaximised) {
    if (std::getenv(kDisplayVariable) != nullptr) return hideAndShowTheMaximisedWindowWithoutATray();
    runOnXServer("WithoutATrayTheMaximisedWindowHiddenAndShownComesBackMaximised");
}

TEST(MainFormXServer, WindowsOpenedFromTheOptionsAreCentredOnThemAtOneAndTwiceTheScale) {
    if (std::getenv(kDisplayVariable) != nullptr) return openWindowsFromTheOptions();
    for (const char* scale : {"1", "2"}) {
        SCOPED_TRACE(scale);
        runOnXServer("WindowsOpenedFromTheOptionsAreCentredOnThemAtOneAndTwiceTheScale", true, scale);
    }
}

}  // namespace
}  // namespace sorrel
